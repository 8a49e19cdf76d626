/*
 * Small Matroska files are put together in memory from EBML elements, read with readMkvTextTracks,
 * and compared by tracks and cues or by failure code. Tests that look at success call read; those
 * that expect a refusal call readCode, which turns the exception into a string. Where the amount
 * of reading or a faulty source matters, the test builds its own MemorySource and inspects it
 * afterwards. Many limits are tried on both sides, at the last value allowed and one past it. The
 * final test reads muxed fixture files from disk.
 */
#include "src/media/mkv_text_tracks.h"
#include "tests/media/media_test_util.h"
#include "tests/media/writers/ebml_writer.h"
#include "tests/media/writers/memory_source.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

namespace ebml = test::ebml;
using test::failureCode;
using test::MemorySource;

// The source stays with the caller, so its recorded ranges and byte count can be checked once the
// task has finished.
std::vector<EmbeddedTextTrack> read(MemorySource &source, std::optional<int64_t> maxClusters = std::nullopt)
{
    return test::runTask(readMkvTextTracks(source, maxClusters));
}

std::vector<EmbeddedTextTrack> read(const QByteArray &file, std::optional<int64_t> maxClusters = std::nullopt)
{
    MemorySource source(file);
    return read(source, maxClusters);
}

std::string readCode(const QByteArray &file, std::optional<int64_t> maxClusters = std::nullopt)
{
    // The tracks are thrown away. A read that succeeds gives "(no failure)" and a foreign
    // exception gives "(other: …)", so neither can be mistaken for an expected code.
    return failureCode([&] { read(file, maxClusters); });
}

// The braces of a track hold number, type, codec id, language, name and default flag. Type 17 is
// subtitles and 1 is video in Matroska. All entries go into one Tracks element in the order given.
QByteArray textTracks(std::initializer_list<ebml::Track> tracks)
{
    QByteArray body;
    for (const auto &t : tracks)
        body += ebml::trackEntry(t);
    return ebml::element(ebml::ids::tracks, body);
}

const QByteArray kOneTextTrack = textTracks({{1, 17, QStringLiteral("S_TEXT/UTF8"), {}, {}, {}}});
// Times count from the first cluster, as players count them; this one puts that start at 0.
const QByteArray kStartCluster = ebml::cluster(0, {});

TEST(MkvTextTracks, ReadsBlockGroupsSimpleBlocksAndTrackHeaders)
{
    // The headers are spread over two Tracks elements, and both must count. kStartCluster fixes
    // the origin at 0; without it the cluster at 1000 would itself be the start and every cue
    // would come 1000 ms earlier. The first cue then runs 1000 + 1500 = 2500, and its italic tags
    // are gone from the text.
    const QByteArray file = ebml::file(ebml::info(60000.0) + textTracks({{2, 17, "S_TEXT/UTF8", "ger", "Deutsch", 1}})
                                       + ebml::element(ebml::ids::tracks, ebml::videoTrack(1)) + kStartCluster
                                       + ebml::cluster(1000,
                                                       ebml::blockGroup(2, 0, "<i>Hallo</i>", 1500)
                                                           + ebml::simpleBlock(1, 0, QByteArray(5000, 'v'))
                                                           + ebml::simpleBlock(2, 2000, "Welt")));
    const auto tracks = read(file);
    ASSERT_EQ(tracks.size(), 1u);
    const EmbeddedTextTrack &t = tracks[0];
    EXPECT_EQ(t.id, 2);
    EXPECT_EQ(t.language, QStringLiteral("ger"));
    EXPECT_EQ(t.name, QStringLiteral("Deutsch"));
    EXPECT_TRUE(t.isDefault);
    ASSERT_EQ(t.cues.size(), 2u);
    EXPECT_EQ(t.cues[0], (TimedText{1000, 2500, "Hallo"}));
    EXPECT_EQ(t.cues[1], (TimedText{3000, 7000, "Welt"})); // last cue, no duration: 4 s at most
}

TEST(MkvTextTracks, EndsCuesAtTheNextLaterStartWithinLimits)
{
    // "a" and "b" share a start, "c" is followed by a long gap, "d" and "e" by very short ones.
    // The block at 20150 holds nothing but a style override, so it has no text to show.
    const QByteArray blocks = ebml::simpleBlock(1, 0, "a") + ebml::simpleBlock(1, 0, "b")
        + ebml::simpleBlock(1, 3000, "c") + ebml::simpleBlock(1, 20000, "d") + ebml::simpleBlock(1, 20100, "e")
        + ebml::simpleBlock(1, 20150, "{\\an8}") + ebml::simpleBlock(1, 21000, "f");
    const auto withDuration = read(ebml::file(ebml::info(22000.0) + kOneTextTrack + ebml::cluster(0, blocks)));
    ASSERT_EQ(withDuration.size(), 1u);
    // "a" and "b" both end at 3000 because an equal start does not end a cue. "c" is cut to 10 s
    // although the next start is 20000. "d" would last 100 ms and gets the 200 ms minimum, so it
    // overlaps "e". "e" ends at 20300, not 21000: the block without text yields no cue but its
    // start still counts. "f" stops at the file's duration.
    const std::vector<TimedText> expected{{0, 3000, "a"},      {0, 3000, "b"},      {3000, 13000, "c"},
                                          {20000, 20200, "d"}, {20100, 20300, "e"}, {21000, 22000, "f"}};
    EXPECT_EQ(withDuration[0].cues, expected);
    // Without a duration the last cue lasts 4 s; with a far duration it is cut to 4 s.
    EXPECT_EQ(read(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 10, "x"))))[0].cues[0].endMs, 4010);
    EXPECT_EQ(read(ebml::file(ebml::info(99999.0) + kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 10, "x"))))[0]
                  .cues[0]
                  .endMs,
              4010);
    // A block duration under 200 ms still shows for 200 ms.
    EXPECT_EQ(read(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::blockGroup(1, 0, "x", 50))))[0].cues[0].endMs,
              200);
}

TEST(MkvTextTracks, ScalesTimesByTheTimecodeScale)
{
    // 100 µs ticks; a 4-byte float duration of 12345 ticks = 1234.5 ms, rounded half away from zero.
    QByteArray info = ebml::element(ebml::ids::info,
                                    ebml::uintElement(ebml::ids::timecodeScale, 100000)
                                        + ebml::floatElement(ebml::ids::duration, 12345.0, true));
    // The start is 5 + 10 = 15 ticks, which is 1.5 ms and rounds to 2. The end is the file's
    // duration, 1235, as it comes before the 4 s limit for a last cue.
    const auto tracks
        = read(ebml::file(info + kOneTextTrack + kStartCluster + ebml::cluster(5, ebml::simpleBlock(1, 10, "x"))));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].cues[0], (TimedText{2, 1235, "x"}));
    // An EBML float is 4 or 8 bytes long when it holds a value, so five bytes cannot be decoded.
    QByteArray badDuration = ebml::element(ebml::ids::info, ebml::element(ebml::ids::duration, QByteArray(5, '\0')));
    EXPECT_EQ(readCode(ebml::file(badDuration + kOneTextTrack)), "mkv_index_invalid");
}

TEST(MkvTextTracks, KeepsStartsFromZeroToOneDay)
{
    // Exactly one day, 86400000 ms, is kept and one millisecond more is dropped. A block's time is
    // a signed offset from its cluster, so -1 in a cluster at 0 falls before the start and is
    // dropped as well.
    const QByteArray file
        = ebml::file(kOneTextTrack + kStartCluster
                     + ebml::cluster(86400000, ebml::simpleBlock(1, 0, "day") + ebml::simpleBlock(1, 1, "late"))
                     + ebml::cluster(0, ebml::simpleBlock(1, -1, "early")));
    const auto tracks = read(file);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].cues.size(), 1u);
    EXPECT_EQ(tracks[0].cues[0].startMs, 86400000);
}

TEST(MkvTextTracks, TakesTheTextFieldsOfAssBlocks)
{
    // In Matroska form the text follows the eighth comma; a full Dialogue line has start and end
    // times in it, so there the text follows the ninth. Commas after that point belong to the
    // text, as in "Well, hello". The last block has two commas, too few to hold a text field, and
    // yields no cue.
    const QByteArray file
        = ebml::file(textTracks({{1, 17, "S_TEXT/ASS", {}, {}, {}}})
                     + ebml::cluster(0,
                                     ebml::simpleBlock(1, 0, "0,0,Default,,0,0,0,,Well, hello")
                                         + ebml::simpleBlock(
                                             1, 1000, "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Ten, fields")
                                         + ebml::simpleBlock(1, 2000, "too,few,fields")));
    const auto tracks = read(file);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].cues.size(), 2u);
    EXPECT_EQ(tracks[0].cues[0].text, "Well, hello");
    EXPECT_EQ(tracks[0].cues[1].text, "Ten, fields");
}

TEST(MkvTextTracks, TrackEntryRules)
{
    // No FlagDefault: default, as the format defines it. A repeated number replaces the
    // earlier entry in its place.
    const QByteArray file
        = ebml::file(textTracks({{3, 17, "S_TEXT/UTF8", "eng", "first", {}},
                                 {5, 17, "D_WEBVTT/SUBTITLES", {}, {}, 0},
                                 {3, 17, "S_TEXT/WEBVTT", "fre", "again", {}},
                                 {6, 17, "S_HDMV/PGS", {}, {}, {}},
                                 {7, 1, "S_TEXT/UTF8", {}, {}, {}}})
                     + ebml::cluster(0,
                                     ebml::simpleBlock(5, 0, "five") + ebml::simpleBlock(3, 0, "three")
                                         + ebml::simpleBlock(6, 0, "six") + ebml::simpleBlock(7, 0, "seven")));
    // Tracks 6 and 7 drop out: one has a picture codec, the other a text codec but the video type.
    // The result follows the order of the headers, 3 before 5, although the first block belongs to
    // 5.
    const auto tracks = read(file);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].id, 3);
    EXPECT_EQ(tracks[0].name, QStringLiteral("again"));
    EXPECT_EQ(tracks[0].language, QStringLiteral("fre"));
    EXPECT_TRUE(tracks[0].isDefault);
    EXPECT_EQ(tracks[1].id, 5);
    EXPECT_FALSE(tracks[1].isDefault);

    // Of Language and LanguageBCP47 the first one met wins.
    const QByteArray bcp = ebml::element(ebml::ids::tracks,
                                         ebml::element(ebml::ids::trackEntry,
                                                       ebml::uintElement(ebml::ids::trackNumber, 1)
                                                           + ebml::uintElement(ebml::ids::trackType, 17)
                                                           + ebml::stringElement(ebml::ids::codecId, "S_TEXT/UTF8")
                                                           + ebml::stringElement(ebml::ids::languageBcp47, "pt-BR")
                                                           + ebml::stringElement(ebml::ids::language, "por")));
    EXPECT_EQ(read(ebml::file(bcp + ebml::cluster(0, ebml::simpleBlock(1, 0, "x"))))[0].language,
              QStringLiteral("pt-BR"));
}

TEST(MkvTextTracks, TracksAfterClustersAreReadOnceTheWalkEnds)
{
    // Both clusters come before the header that says track 1 is text, so their blocks cannot be
    // discarded for lack of a known track.
    const QByteArray file = ebml::file(ebml::cluster(0, ebml::simpleBlock(1, 0, "one"))
                                       + ebml::cluster(5000, ebml::simpleBlock(1, 0, "two")) + kOneTextTrack);
    const auto tracks = read(file);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].cues.size(), 2u);
    EXPECT_EQ(tracks[0].cues[1].text, "two");
}

TEST(MkvTextTracks, NoTextTrackStopsAtTheFirstClusterWithoutReadingIt)
{
    const QByteArray video = QByteArray(3 * 65536, 'v');
    // The cluster has an unknown size, which is refused once its contents are needed. An empty
    // result without an error therefore shows that the reader stopped at its header.
    const QByteArray file
        = ebml::file(ebml::element(ebml::ids::tracks, ebml::videoTrack(1))
                     + ebml::unknownCluster(0, ebml::simpleBlock(1, 0, video) + ebml::simpleBlock(1, 40, video)));
    MemorySource source(file);
    EXPECT_TRUE(read(source).empty());
    EXPECT_EQ(source.ranges.size(), 1u) << "header, tracks and the cluster header fit the first window";
    // With a text track the unknown-size cluster is refused.
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::unknownCluster(0, ebml::simpleBlock(1, 0, "x")))),
              "mkv_unknown_size");
}

TEST(MkvTextTracks, WalksBlockHeadersNotPayloads)
{
    // Video makes up 10 * 2 * 400000 = 8,000,000 bytes, and each cluster has its text block
    // between two video blocks. To find it the reader must step over the first payload by its
    // size.
    const QByteArray frame(400000, 'v');
    QByteArray clusters;
    for (int c = 0; c < 10; ++c)
        clusters += ebml::cluster(
            c * 1000, ebml::simpleBlock(2, 0, frame) + ebml::simpleBlock(1, 0, "t") + ebml::simpleBlock(2, 500, frame));
    const QByteArray file
        = ebml::file(textTracks({ebml::Track{}}) + ebml::element(ebml::ids::tracks, ebml::videoTrack(2)) + clusters);
    MemorySource source(file);
    const auto tracks = read(source);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].cues.size(), 10u);
    // Half the file is a loose bound: it leaves room for read windows that run into a payload, but
    // not for reading the payloads through.
    EXPECT_LT(source.bytesRead, file.size() / 2);
}

TEST(MkvTextTracks, TopLevelRules)
{
    // Void and CRC-32 elements alternate, with 0, 1 or 2 bytes of content, so skipping them has to
    // follow each one's own size.
    const QByteArray voids63 = [] {
        QByteArray v;
        for (int i = 0; i < 63; ++i)
            v += ebml::element(i % 2 ? ebml::ids::void_ : ebml::ids::crc32, QByteArray(i % 3, '\0'));
        return v;
    }();
    const QByteArray segment = ebml::segment(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "x")));
    // 63 fillers between the header and the Segment are accepted and a 64th is refused, so the
    // search for the Segment is bounded.
    EXPECT_EQ(read(ebml::header() + voids63 + segment).size(), 1u);
    EXPECT_EQ(readCode(ebml::header() + voids63 + ebml::element(ebml::ids::void_, {}) + segment),
              "mkv_metadata_invalid");
    // Before the Segment other elements than fillers are not skipped: an Info there is an error,
    // as are a missing header and a missing Segment. An empty source fails earlier, on bounds,
    // because there is no element to read.
    EXPECT_EQ(readCode(ebml::header() + ebml::element(ebml::ids::info, {}) + segment), "mkv_metadata_invalid");
    EXPECT_EQ(readCode(segment), "mkv_metadata_invalid");
    EXPECT_EQ(readCode(ebml::header()), "mkv_metadata_invalid");
    EXPECT_EQ(readCode(QByteArray()), "mkv_bounds");
    // A Segment of unknown size runs to the end of the source.
    EXPECT_EQ(
        read(ebml::header() + ebml::unknownSegment(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "x"))))
            .size(),
        1u);
}

TEST(MkvTextTracks, LacingOfTextBlocksIsRefused)
{
    const QByteArray tracks = kOneTextTrack + ebml::element(ebml::ids::tracks, ebml::videoTrack(2));
    // Bits 0x06 of the block flags choose the lacing: 0x82 is a key frame with Xiph lacing, 0x86
    // one with EBML lacing. The leading byte 1 is the frame count less one. On the video track the
    // same kind of block does no harm, as its frames are not wanted.
    EXPECT_EQ(readCode(ebml::file(tracks + ebml::cluster(0, ebml::simpleBlock(1, 0, "\x01xy", 0x82)))),
              "mkv_text_lacing_unsupported");
    EXPECT_EQ(
        read(ebml::file(tracks
                        + ebml::cluster(0, ebml::simpleBlock(2, 0, "\x01xy", 0x86) + ebml::simpleBlock(1, 0, "ok"))))
            .size(),
        1u);
}

TEST(MkvTextTracks, BudgetsFailTheRead)
{
    QByteArray nine;
    for (uint64_t n = 1; n <= 9; ++n)
        nine += ebml::trackEntry({n, 17, "S_TEXT/UTF8", {}, {}, {}});
    // There is no cluster here, so the ninth text track is refused on the headers alone.
    EXPECT_EQ(readCode(ebml::file(ebml::element(ebml::ids::tracks, nine))), "mkv_budget");
    // The codec id limit is 1024 characters. At the limit the read passes even though no such
    // codec exists: an unknown codec leaves its track out and is not an error.
    EXPECT_EQ(readCode(ebml::file(textTracks({{1, 17, QString(1025, u'S'), {}, {}, {}}}))), "mkv_budget");
    EXPECT_EQ(readCode(ebml::file(textTracks({{1, 17, QString(1024, u'S'), {}, {}, {}}}))), "(no failure)");

    QByteArray clusters;
    // Clusters count whether or not they hold blocks; here 40 of the 41 are empty. The limit
    // passed in is inclusive, so 41 clusters pass with 41 and fail with 40.
    for (int i = 0; i < 41; ++i)
        clusters += ebml::cluster(i * 1000, i == 0 ? ebml::simpleBlock(1, 0, "x") : QByteArray());
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + clusters), 40), "mkv_budget");
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + clusters), 41), "(no failure)");

    // Two limits meet here. One block may carry 1048576 bytes of text and not one more. All
    // together may carry eight times that, so after eight full blocks even a ninth of a single
    // byte fails, though it is small by itself.
    const QByteArray mebibyte(1048576, 'a');
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, mebibyte)))),
              "(no failure)");
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, mebibyte + 'a')))),
              "mkv_budget");
    QByteArray eight;
    for (int i = 0; i < 8; ++i)
        eight += ebml::simpleBlock(1, int16_t(i), mebibyte);
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, eight))), "(no failure)");
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, eight + ebml::simpleBlock(1, 9, "a")))),
              "mkv_budget");
}

TEST(MkvTextTracks, EventAndElementBudgets)
{
    QByteArray blocks;
    // Each block takes 7 bytes: id, size, track number, two for the time, flags and one letter.
    // chop(7) below relies on this to remove exactly one block, going from 200001 events to the
    // 200000 allowed. A longer payload here would need the same change there.
    blocks.reserve(200001 * 7);
    for (int i = 0; i < 200001; ++i)
        blocks += ebml::simpleBlock(1, 0, "e");
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, blocks))), "mkv_budget");
    blocks.chop(7);
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, blocks))), "(no failure)");

    // Five million empty elements anywhere, here inside one block group, exhaust the walk.
    QByteArray empties(2 * 5000001, '\0');
    // 0xEC is the id of a Void element and 0x80 a one-byte size of zero, so every pair of bytes is
    // a complete element. The walk has to count elements, since the 10,000,002 bytes alone are not
    // remarkable.
    for (qsizetype i = 0; i < empties.size(); i += 2)
        empties[i] = char(0xEC), empties[i + 1] = char(0x80);
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::element(ebml::ids::blockGroup, empties)))),
              "mkv_budget");
}

TEST(MkvTextTracks, MalformedInputFailsWithTypedCodes)
{
    const QByteArray good = ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "x")));
    // The number of leading zero bits in the first byte gives the length of an id. 0x00 has no
    // marker bit at all, and 0x08 has four zeros before it, which means five bytes.
    EXPECT_EQ(readCode(QByteArray("\x00\x00\x00\x00", 4)), "mkv_vint");
    EXPECT_EQ(readCode(QByteArray("\x08\x45\xDF\xA3\xA3\x80", 6)), "mkv_vint") << "ids are at most 4 bytes";
    // A Segment claiming 2^56 - 2 bytes with an 8-byte size field.
    EXPECT_EQ(readCode(ebml::header() + ebml::id(ebml::ids::segment) + ebml::size((uint64_t(1) << 56) - 2, 8)),
              "mkv_bounds");
    // A child larger than its parent.
    EXPECT_EQ(readCode(ebml::file(ebml::id(ebml::ids::tracks) + ebml::size(1000) + kOneTextTrack)), "mkv_bounds");
    // A block header that runs past the block.
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::element(ebml::ids::simpleBlock, "\x81\x00")))),
              "mkv_bounds");
    // A block header takes four bytes with a one-byte track number, more than this Block holds.
    // The Void after it makes sure the missing bytes exist within the group, so the reader has to
    // measure against the Block's own end and not against the bytes at hand.
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack
                                  + ebml::cluster(0,
                                                  ebml::element(ebml::ids::blockGroup,
                                                                ebml::element(ebml::ids::block, "\x81\x00")
                                                                    + QByteArray("\xEC\x81\x00", 3))))),
              "mkv_index_invalid");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    EXPECT_EQ(readCode(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "\xC3\x28")))),
              "utf8_invalid");
    // The source says it is longer than the bytes it gives.
    const QByteArray open
        = ebml::header() + ebml::unknownSegment(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "x")));
    // A Segment of unknown size runs to the end the source declares, so the reader goes on to ask
    // for the ten bytes that never come.
    MemorySource shortSource(open, open.size() + 10);
    EXPECT_EQ(failureCode([&] { read(shortSource); }), "mkv_short_read");
    // The source's own failures pass through.
    MemorySource broken(good);
    broken.failOnRead = 1;
    // The source's own exception type is expected here; wrapping it in a MediaFormatError would
    // break this.
    EXPECT_THROW(read(broken), test::SourceBroke);
}

TEST(MkvTextTracks, EveryTruncationFailsCleanly)
{
    const QByteArray good
        = ebml::file(ebml::info(9000.0) + kOneTextTrack
                     + ebml::cluster(0, ebml::blockGroup(1, 0, "one", 500) + ebml::simpleBlock(1, 700, "two")));
    // Each prefix must fail, including those cut exactly between two elements: the Segment's
    // stated size still shows that something is missing. A result of "(no failure)" or "(other:
    // …)" does not begin with "mkv_" and fails the check.
    for (qsizetype n = 0; n < good.size(); ++n) {
        const std::string code = readCode(good.left(n));
        EXPECT_TRUE(code.rfind("mkv_", 0) == 0) << n << ": " << code;
        // The same prefix is now declared at full length, so the loss shows up when bytes are
        // requested and not when sizes are compared.
        MemorySource lying(good.left(n), good.size());
        const std::string lyingCode = failureCode([&] { read(lying); });
        EXPECT_TRUE(lyingCode.rfind("mkv_", 0) == 0) << n << ": " << lyingCode;
    }
}

// With a list passed in, a track that cannot be decoded is noted there with its number and code,
// and the others are still returned.
std::vector<EmbeddedTextTrack> readSkipping(const QByteArray &file, std::vector<SkippedTextTrack> &skipped)
{
    MemorySource source(file);
    return test::runTask(readMkvTextTracks(source, std::nullopt, &skipped));
}

QByteArray zlibStream(const QByteArray &text)
{
    // qCompress puts four bytes with the uncompressed length before the zlib stream. Matroska
    // frames hold the bare stream, so these are cut off.
    return qCompress(text).mid(4);
}

TEST(MkvTextTracks, CompressedTracksAreDecodedAndOthersSkippedAlone)
{
    using E = ebml::Encoding;
    const QByteArray plain = ebml::trackEntry({9, 17, "S_TEXT/UTF8", "fre", {}, {}});
    struct Case {
        const char *name;
        QByteArray encodings;
        QByteArray frame;
        QString expected; // the first track's cue text; empty when the track is skipped
        QString skipped;
    };
    const QByteArray bomb = zlibStream(QByteArray(2 * 1048576, 'a'));
    // Algorithm 0 is zlib, 1 bzlib, 2 lzo and 3 header stripping, where the stripped bytes are
    // kept in the track header. In the stacked case the frame is inflated to "llo both" first and
    // then gets "He" back in front. Scope 2 covers the codec's private data alone, so those frames
    // are already plain. The broken stream lacks the last three bytes of its checksum.
    const Case cases[] = {
        {"zlib", ebml::contentEncodings({E{0, {}}}), zlibStream("Hello zlib"), "Hello zlib", {}},
        {"header stripping", ebml::contentEncodings({E{3, "He"}}), "llo stripped", "Hello stripped", {}},
        // Applied in order 0 then 1: undone from 1 down.
        {"stripped, then compressed",
         ebml::contentEncodings({E{3, "He", 0}, E{0, {}, 1}}),
         zlibStream("llo both"),
         "Hello both",
         {}},
        {"codec data only", ebml::contentEncodings({E{0, {}, {}, 2}}), "As written", "As written", {}},
        {"encrypted", ebml::contentEncodings({E{0, {}, {}, {}, true}}), "x", {}, "mkv_encrypted"},
        {"bzlib", ebml::contentEncodings({E{1, {}}}), "x", {}, "mkv_encoding_unsupported"},
        {"lzo", ebml::contentEncodings({E{2, {}}}), "x", {}, "mkv_encoding_unsupported"},
        {"broken zlib", ebml::contentEncodings({E{0, {}}}), zlibStream("Hello").chopped(3), {}, "mkv_encoding_invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ebml::Track track{1, 17, "S_TEXT/UTF8", "ger", {}, {}};
        track.extra = c.encodings;
        // The plain track 9 comes second in the headers and in the cluster, so a reader that gave
        // up at the faulty track would lose it.
        const QByteArray file
            = ebml::file(ebml::element(ebml::ids::tracks, ebml::trackEntry(track) + plain)
                         + ebml::cluster(0, ebml::simpleBlock(1, 0, c.frame) + ebml::simpleBlock(9, 0, "Bonjour")));
        std::vector<SkippedTextTrack> skipped;
        const auto tracks = readSkipping(file, skipped);
        ASSERT_FALSE(tracks.empty());
        EXPECT_EQ(tracks.back().id, 9);
        EXPECT_EQ(tracks.back().cues.at(0).text, "Bonjour") << "the plain track is read whatever the other holds";
        if (c.skipped.isEmpty()) {
            ASSERT_EQ(tracks.size(), 2u);
            EXPECT_EQ(tracks[0].cues.at(0).text, c.expected);
            EXPECT_TRUE(skipped.empty());
        } else {
            EXPECT_EQ(tracks.size(), 1u);
            EXPECT_EQ(skipped, (std::vector<SkippedTextTrack>{{1, c.skipped}}));
        }
    }
    // Inflating past one frame's limit is a budget failure, not a memory spike.
    ebml::Track track{1, 17, "S_TEXT/UTF8", {}, {}, {}};
    track.extra = ebml::contentEncodings({E{0, {}}});
    EXPECT_EQ(readCode(ebml::file(ebml::element(ebml::ids::tracks, ebml::trackEntry(track))
                                  + ebml::cluster(0, ebml::simpleBlock(1, 0, bomb)))),
              "mkv_budget");
}

TEST(MkvTextTracks, StackedCompressionIsLimitedInLayersAndInWhatItInflates)
{
    using E = ebml::Encoding;
    // The layers describe how the track claims to be encoded; the frame must already be wrapped to
    // match. Frames are one tick apart, so the count has to fit a signed 16-bit offset.
    auto fileWith = [](const std::vector<E> &layers, const QByteArray &frame, int frames) {
        ebml::Track track{1, 17, "S_TEXT/UTF8", {}, {}, {}};
        track.extra = ebml::contentEncodings(layers);
        QByteArray blocks;
        for (int i = 0; i < frames; ++i)
            blocks += ebml::simpleBlock(1, int16_t(i), frame);
        return ebml::file(ebml::element(ebml::ids::tracks, ebml::trackEntry(track)) + ebml::cluster(0, blocks));
    };
    auto wrapped = [](QByteArray text, int layers) {
        for (int i = 0; i < layers; ++i)
            text = zlibStream(text);
        return text;
    };
    // Each layer gets its own order number, counted from 0, because the order decides which one is
    // undone first.
    auto zlibLayers = [](int count) {
        std::vector<E> layers;
        for (int i = 0; i < count; ++i)
            layers.push_back(E{0, {}, uint64_t(i)});
        return layers;
    };
    // Up to a handful of layers reads; past it, however small the frames, the read fails.
    const auto four = read(fileWith(zlibLayers(4), wrapped("Four deep", 4), 1));
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].cues.at(0).text, "Four deep");
    // The text is a few bytes long at each stage, so it is the fifth layer that is refused and not
    // the amount of data.
    EXPECT_EQ(readCode(fileWith(zlibLayers(5), wrapped("Five deep", 5), 1)), "mkv_budget");

    // Each frame keeps one letter, but its outer layer inflates to almost a megabyte: the
    // inflating is the cost, so it counts against the text budget.
    const QByteArray inner = zlibStream("x") + QByteArray(900 * 1024, '\0');
    const QByteArray frame = zlibStream(inner);
    EXPECT_EQ(read(fileWith(zlibLayers(2), frame, 2)).at(0).cues.at(0).text, "x");
    // Twelve frames inflate to about 11 million bytes, past the 8388608 that text may total,
    // although just twelve letters are kept. Two frames stay well below it.
    EXPECT_EQ(readCode(fileWith(zlibLayers(2), frame, 12)), "mkv_budget");
}

TEST(MkvTextTracks, HugeUnsignedValuesDoNotTurnNegative)
{
    // A BlockDuration of 2^64 - 1 ticks ends the cue far past any media, not 200 ms later.
    const auto tracks = read(
        ebml::file(kOneTextTrack + kStartCluster + ebml::cluster(1000, ebml::blockGroup(1, 0, "x", ~uint64_t(0)))));
    ASSERT_EQ(tracks.size(), 1u);
    // Taken as signed, 2^64 - 1 would be -1, and the 200 ms minimum would then end the cue at
    // 1200.
    EXPECT_GT(tracks[0].cues[0].endMs, int64_t(1) << 60);
    EXPECT_EQ(test::failureCode([&] { checkedTrackCues(tracks[0].cues, 60.0); }), "track_unavailable");
    // A cluster time above 2^63 is far beyond a day, so its frames are dropped.
    EXPECT_TRUE(
        read(ebml::file(kOneTextTrack + kStartCluster + ebml::cluster(~uint64_t(0) - 5, ebml::simpleBlock(1, 0, "x"))))
            .empty());
}

TEST(MkvTextTracks, ALanguageLeftOutIsEnglish)
{
    // kOneTextTrack carries no language element. Matroska defines "eng" as the value in that case,
    // so the reader fills it in.
    const auto tracks = read(ebml::file(kOneTextTrack + ebml::cluster(0, ebml::simpleBlock(1, 0, "x"))));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].language, QStringLiteral("eng"));
}

TEST(MkvTextTracks, EventsOfAllTracksShareOneBudget)
{
    // Two tracks, each well within its own limit, together past what one file may hold.
    const qsizetype half = MkvLimits::maxEventsPerFile / 2;
    QByteArray blocks;
    blocks.reserve((half + 1) * 14);
    for (qsizetype i = 0; i < half; ++i)
        blocks += ebml::simpleBlock(1, 0, "e") + ebml::simpleBlock(2, 0, "f");
    const QByteArray two = textTracks({{1, 17, "S_TEXT/UTF8", {}, {}, {}}, {2, 17, "S_TEXT/UTF8", {}, {}, {}}});
    EXPECT_EQ(readCode(ebml::file(two + ebml::cluster(0, blocks))), "(no failure)");
    EXPECT_EQ(readCode(ebml::file(two + ebml::cluster(0, blocks + ebml::simpleBlock(2, 0, "g")))), "mkv_budget");
}

TEST(MkvTextTracks, ReadsMuxedFiles)
{
    VX_REQUIRE_FIXTURE("tracks_srt.mkv");
    // The SRT, ASS and WebVTT files must come out as the same cues, free of anything particular to
    // their format. The zlib fixture below is held to this list too.
    const std::vector<TimedText> expected{
        {1000, 2500, "Hello world"}, {3000, 4000, "Fish & chips"}, {5500, 7000, "Last line one more"}};
    for (const char *name : {"tracks_srt.mkv", "tracks_ass.mkv", "tracks_vtt.webm"}) {
        auto source = FileByteRangeSource::open(test::fixturePath(QString::fromLatin1(name)));
        const auto tracks = test::runTask(readMkvTextTracks(*source));
        ASSERT_EQ(tracks.size(), 1u) << name;
        EXPECT_EQ(tracks[0].cues, expected) << name;
    }
    auto srt = FileByteRangeSource::open(test::fixturePath("tracks_srt.mkv"));
    EXPECT_EQ(test::runTask(readMkvTextTracks(*srt))[0].language, QStringLiteral("eng"));

    VX_REQUIRE_FIXTURE("tracks_two.mkv");
    auto two = FileByteRangeSource::open(test::fixturePath("tracks_two.mkv"));
    const auto tracks = test::runTask(readMkvTextTracks(*two));
    ASSERT_EQ(tracks.size(), 2u);
    // Ids are the track numbers written in the file, not positions in the result.
    EXPECT_EQ(tracks[0].id, 3);
    EXPECT_EQ(tracks[0].name, QStringLiteral("English"));
    EXPECT_EQ(tracks[0].language, QStringLiteral("en"));
    EXPECT_TRUE(tracks[0].isDefault) << "mkvmerge writes no flag for a default track";
    EXPECT_EQ(tracks[1].id, 4);
    EXPECT_EQ(tracks[1].name, QStringLiteral("Japanese"));
    EXPECT_EQ(tracks[1].language, QStringLiteral("jpn"));
    EXPECT_FALSE(tracks[1].isDefault);
    ASSERT_EQ(tracks[1].cues.size(), 2u);
    EXPECT_EQ(tracks[1].cues[0], (TimedText{1000, 2000, QStringLiteral("こんにちは")}));

    VX_REQUIRE_FIXTURE("tracks_zlib.mkv");
    auto zlib = FileByteRangeSource::open(test::fixturePath("tracks_zlib.mkv"));
    const auto unpacked = test::runTask(readMkvTextTracks(*zlib));
    ASSERT_EQ(unpacked.size(), 2u);
    EXPECT_EQ(unpacked[0].cues, expected);
    EXPECT_EQ(unpacked[1].cues.at(0).text, QStringLiteral("こんにちは"));

    // A file without text tracks gives an empty list and no error.
    auto none = FileByteRangeSource::open(test::fixturePath("twoaudio.mkv"));
    EXPECT_TRUE(test::runTask(readMkvTextTracks(*none)).empty());
}

} // namespace
} // namespace vx
