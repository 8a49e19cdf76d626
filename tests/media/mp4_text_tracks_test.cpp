/*
 * Builds small MP4 files in memory with the iso writer, runs the MP4 text track reader over them,
 * and compares either the cues found or the short failure code. A test normally describes samples
 * as an iso::Track, wraps it in an iso::Movie, turns that into bytes with iso::build, and passes
 * the bytes to one of the read helpers. Tests that look at how the reader fetched its data keep
 * their own MemorySource and inspect its counters afterwards. The last two tests go through
 * readLocalTextTracks instead, using files on disk.
 */
#include "src/media/mp4_text_tracks.h"
#include "tests/media/media_test_util.h"
#include "tests/media/writers/iso_writer.h"
#include "tests/media/writers/memory_source.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

namespace iso = test::iso;
using test::failureCode;
using test::MemorySource;

// The source stays with the caller, so a test can look at its recorded ranges and byte count after
// the read has ended or failed.
std::vector<EmbeddedTextTrack> read(MemorySource &source, std::optional<int64_t> maxSampleReads = std::nullopt)
{
    return test::runTask(readMp4TextTracks(source, maxSampleReads));
}

// The source lives on this stack frame; that is enough because runTask hands back the finished
// result before the frame ends.
std::vector<EmbeddedTextTrack> read(const QByteArray &file, std::optional<int64_t> maxSampleReads = std::nullopt)
{
    MemorySource source(file);
    return read(source, maxSampleReads);
}

std::string readCode(const QByteArray &file, std::optional<int64_t> maxSampleReads = std::nullopt)
{
    // The tracks are dropped and the failure code is kept. A read that succeeds gives "(no
    // failure)", so comparing with an expected code also catches input that was wrongly accepted.
    return failureCode([&] { read(file, maxSampleReads); });
}

// Samples lie end to end, so a cue starts at the sum of the durations before it, and an empty text
// makes a gap. With the writer's default timescale one unit is one millisecond: {"", 1000}, {"x",
// 500} gives a cue from 1000 to 1500.
iso::Track tx3gTrack(std::initializer_list<std::pair<const char *, uint32_t>> samples)
{
    iso::Track t;
    for (const auto &[text, duration] : samples)
        t.samples.push_back({iso::tx3g(QString::fromUtf8(text)), duration});
    return t;
}

iso::Movie movieOf(std::vector<iso::Track> tracks)
{
    iso::Movie m;
    m.tracks = std::move(tracks);
    return m;
}

TEST(Mp4TextTracks, ReadsTimedTextWithTheMovieBoxBeforeOrAfterTheMedia)
{
    // The samples cover 0-1000, 1000-2500, 2500-3000 and 3000-4000 ms. The first and third are
    // empty and leave gaps, and the other two check that tags are removed and entities decoded.
    iso::Track t = tx3gTrack({{"", 1000}, {"Hello <i>world</i>", 1500}, {"", 500}, {"Fish &amp; chips", 1000}});
    t.language = iso::packLanguage("jpn");
    for (bool moovFirst : {false, true}) {
        iso::Movie m = movieOf({t});
        m.moovFirst = moovFirst;
        const auto tracks = read(iso::build(m));
        // An ASSERT, because the lines below index tracks[0] and must not run on an empty vector.
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].id, 1);
        EXPECT_TRUE(tracks[0].isDefault);
        EXPECT_EQ(tracks[0].language, QStringLiteral("jpn"));
        EXPECT_FALSE(tracks[0].name);
        const std::vector<TimedText> expected{{1000, 2500, "Hello world"}, {3000, 4000, "Fish & chips"}};
        EXPECT_EQ(tracks[0].cues, expected) << "moov first: " << moovFirst;
    }
}

TEST(Mp4TextTracks, ReadsWebVttSamples)
{
    iso::Track t;
    t.entryType = "wvtt";
    // Durations are now in 1/90000 s: 90000 units are 1000 ms and 45000 are 500 ms. The third
    // sample therefore runs from 135000 to 180000 units, which is 1500 to 2000 ms.
    t.timescale = 90000;
    // The last sample holds two cue boxes shown at the same time. Their payloads are joined into
    // one cue with a space, while the identifier and settings boxes add nothing to the text.
    t.samples = {{iso::vttc("one"), 90000},
                 {iso::vtte(), 45000},
                 {iso::box("vttc", iso::box("iden", "x") + iso::box("sttg", "align:start") + iso::box("payl", "two"))
                      + iso::vttc("<b>three</b>"),
                  45000}};
    const auto tracks = read(iso::build(movieOf({t})));
    ASSERT_EQ(tracks.size(), 1u);
    const std::vector<TimedText> expected{{0, 1000, "one"}, {1500, 2000, "two three"}};
    EXPECT_EQ(tracks[0].cues, expected);
    // A track whose samples yield no cue is left out of the result altogether.
    t.samples = {{iso::vtte(), 1000}};
    EXPECT_TRUE(read(iso::build(movieOf({t}))).empty());
    // Three bytes after the last box are too few for another box header, so the sample is refused
    // rather than its tail ignored.
    t.samples = {{iso::vttc("x") + QByteArray(3, '\0'), 1000}};
    EXPECT_EQ(readCode(iso::build(movieOf({t}))), "mp4_index_invalid");
}

TEST(Mp4TextTracks, NumbersTextTracksAndMarksOnlyTheFirstDefault)
{
    // The first track has nothing but a gap and is dropped, yet it still uses up number 1 and the
    // default mark. The second keeps id 2 and does not become the default in its place.
    iso::Movie m = movieOf({tx3gTrack({{"", 1000}}), tx3gTrack({{"second", 1000}})});
    m.otherTraks.push_back(iso::box("trak", iso::box("tkhd", {}))); // no media: passed over
    const auto tracks = read(iso::build(m));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 2);
    EXPECT_FALSE(tracks[0].isDefault);

    // Seventeen text tracks are one too many; after pop_back the sixteen left are accepted.
    std::vector<iso::Track> many(17, tx3gTrack({{"x", 1000}}));
    EXPECT_EQ(readCode(iso::build(movieOf(many))), "mp4_budget");
    many.pop_back();
    EXPECT_EQ(read(iso::build(movieOf(many))).size(), 16u);
}

TEST(Mp4TextTracks, AppliesTheEditList)
{
    // In media time the samples cover 0-800, 800-1500 and 1500-2500 ms. Starting at 1000 moves
    // them all back by 1000: "gone" would end at -200 and is dropped, "clipped" would start at
    // -200 and is cut to 0-500, and "kept" becomes 500-1500.
    iso::Track t = tx3gTrack({{"gone", 800}, {"clipped", 700}, {"kept", 1000}});
    t.edits = {{3000, 1000}}; // one edit: media from 1 s on
    auto cues = read(iso::build(movieOf({t})))[0].cues;
    const std::vector<TimedText> shifted{{0, 500, "clipped"}, {500, 1500, "kept"}};
    EXPECT_EQ(cues, shifted);

    // A media time of -1 marks an empty edit, which delays what follows: "gone" moves from 0-800
    // to 2000-2800 ms. Version 1 of the list has 64-bit fields, so the -1 must be recognised at
    // that width too.
    t.edits = {{2000, -1}, {3000, 0}}; // 2 s of nothing first
    t.elstVersion = 1;
    cues = read(iso::build(movieOf({t})))[0].cues;
    EXPECT_EQ(cues.front(), (TimedText{2000, 2800, "gone"}));

    iso::Movie slow = movieOf({t});
    // The movie now counts 600 units per second and the track still 1000. The empty edit of 1200
    // units must come out as 1200 / 600 = 2 s; read in track units it would be 1200 ms.
    slow.timescale = 600;
    slow.tracks[0].edits = {{1200, -1}, {3000, 0}};
    EXPECT_EQ(read(iso::build(slow))[0].cues.front().startMs, 2000) << "the empty edit is in movie time";

    // In order: three edits, a playback rate of 2, a rate with a fractional part, a negative media
    // time other than -1, two edits that both show media, and a movie timescale of zero, which
    // cannot turn edit lengths into time. Each is refused rather than approximated, since cues at
    // wrong times would go unnoticed.
    const struct {
        std::vector<iso::Edit> edits;
        uint32_t movieTimescale;
    } unsupported[] = {
        {{{1000, 0}, {1000, 0}, {1000, 0}}, 1000},
        {{{1000, 0, 2}}, 1000},
        {{{1000, 0, 1, 0x8000}}, 1000},
        {{{1000, -5}}, 1000},
        {{{1000, 0}, {1000, 0}}, 1000},
        {{{1000, 0}}, 0},
    };
    for (const auto &c : unsupported) {
        iso::Movie m = movieOf({tx3gTrack({{"x", 1000}})});
        m.timescale = c.movieTimescale;
        m.tracks[0].edits = c.edits;
        EXPECT_EQ(readCode(iso::build(m)), "mp4_edit_unsupported") << c.edits.size();
    }
}

TEST(Mp4TextTracks, SampleTextRules)
{
    iso::Track t;
    QStringEncoder utf16(QStringEncoder::Utf16BE, QStringEncoder::Flag::WriteBom);
    // The declared type matters: the encoder returns a lazy object, and converting it to
    // QByteArray is what produces the bytes. With auto, wide.size() and the concatenation below
    // would not work on finished bytes.
    const QByteArray wide = utf16(QStringLiteral("wide \u00e9"));
    // A sample starts with a 16-bit byte count for its text. The second declares 100 bytes but has
    // 9, and the text is cut to what is there. Boxes after the text, such as the style box, are
    // ignored. The samples without text or without duration give no cue, which leaves three cues
    // between 1000 and 4000 ms.
    t.samples = {{QByteArray("\x00\x00", 2), 1000}, // no text
                 {iso::be16(100) + "cut short", 1000}, // length larger than the sample
                 {iso::tx3g("styled", iso::box("styl", QByteArray(12, '\0'))), 1000},
                 {iso::be16(uint16_t(wide.size())) + wide, 1000}, // UTF-16 with its byte order mark
                 {iso::tx3g("{\\an8}<i></i>"), 1000}, // markup alone
                 {iso::tx3g("last"), 0}}; // no length
    const auto tracks = read(iso::build(movieOf({t})));
    ASSERT_EQ(tracks.size(), 1u);
    const std::vector<TimedText> expected{
        {1000, 2000, "cut short"}, {2000, 3000, "styled"}, {3000, 4000, QStringLiteral("wide \u00e9")}};
    EXPECT_EQ(tracks[0].cues, expected);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The bad text fails the
    // whole read instead of being replaced or skipped.
    t.samples = {{iso::be16(2) + "\xC3\x28", 1000}};
    EXPECT_EQ(readCode(iso::build(movieOf({t}))), "utf8_invalid");
}

TEST(Mp4TextTracks, SampleTableVariants)
{
    // With two samples per chunk the five samples fill chunks of 2, 2 and 1, so the last chunk is
    // a partial one. Each sample lasts 24000 / 48000 s = 500 ms, which puts the fifth at 2000-2500
    // ms.
    iso::Track t = tx3gTrack({{"a", 500}, {"b", 500}, {"c", 500}, {"d", 500}, {"e", 500}});
    t.co64 = true;
    t.samplesPerChunk = 2;
    t.mdhdVersion = 1;
    t.timescale = 48000;
    for (auto &s : t.samples)
        s.duration = 24000;
    iso::Movie m = movieOf({t});
    m.mvhdVersion = 1;
    const auto tracks = read(iso::build(m));
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].cues.size(), 5u);
    EXPECT_EQ(tracks[0].cues[4], (TimedText{2000, 2500, "e"}));

    // Two chunk groups: one sample per chunk, then three.
    t.stscEntries = iso::be32(1) + iso::be32(1) + iso::be32(1) + iso::be32(2) + iso::be32(3) + iso::be32(1);
    t.samplesPerChunk = 1; // offsets per sample; the walk only takes the first of each chunk it needs
    t.co64 = false;
    EXPECT_EQ(read(iso::build(movieOf({t})))[0].cues.size(), 5u);
}

TEST(Mp4TextTracks, RefusesBrokenSampleTables)
{
    // Every case starts from a fresh, valid two-sample track and alters it through the reference,
    // so a failure comes from that one change.
    const auto code = [](auto &&change) {
        iso::Track t = tx3gTrack({{"a", 1000}, {"b", 1000}});
        change(t);
        return readCode(iso::build(movieOf({t})));
    };
    // The first entry starts at chunk 2, which leaves chunk 1 without a sample count.
    EXPECT_EQ(code([](iso::Track &t) { t.stscEntries = iso::be32(2) + iso::be32(1) + iso::be32(1); }),
              "mp4_index_invalid");
    // Chunks of zero samples could never place the two samples.
    EXPECT_EQ(code([](iso::Track &t) { t.stscEntries = iso::be32(1) + iso::be32(0) + iso::be32(1); }),
              "mp4_index_invalid");
    EXPECT_EQ(code([](iso::Track &t) { t.stscEntries = QByteArray(); }), "mp4_index_invalid");
    EXPECT_EQ(code([](iso::Track &t) {
                  t.stscEntries = iso::be32(1) + iso::be32(1) + iso::be32(1);
                  // The claimed count is far beyond the single entry present. The answer is the
                  // budget code and not the invalid one, so the count is judged before the table
                  // is checked against it.
                  t.stscCount = 200001;
              }),
              "mp4_budget");
    // One byte over 1 MiB is refused. The next case is exactly 1 MiB of zero bytes, which is
    // accepted and reads as a text of length zero.
    EXPECT_EQ(code([](iso::Track &t) { t.samples[1].bytes = QByteArray(1048577, 'x'); }), "mp4_index_invalid");
    EXPECT_EQ(code([](iso::Track &t) { t.samples[1].bytes = QByteArray(1048576, '\0'); }), "(no failure)");
    EXPECT_EQ(code([](iso::Track &t) {
                  t.samplesPerChunk = 2;
                  t.stscEntries = iso::be32(1) + iso::be32(1) + iso::be32(1);
              }),
              "mp4_index_invalid")
        << "one chunk of one sample cannot place two";
    // A timescale of zero leaves no way to turn durations into milliseconds.
    EXPECT_EQ(code([](iso::Track &t) { t.timescale = 0; }), "mp4_index_invalid");
}

TEST(Mp4TextTracks, ReadBudgets)
{
    iso::Track t;
    for (int i = 0; i < 145; ++i)
        t.samples.push_back({iso::tx3g("s"), 100});
    const QByteArray file = iso::build(movieOf({t}));
    MemorySource source(file);
    // The number of samples is compared with the limit before the first one is fetched, so a file
    // with 145 samples fails without spending any sample reads.
    EXPECT_EQ(failureCode([&] { read(source, 144); }), "mp4_budget");
    EXPECT_EQ(source.ranges.size(), 4u) << "three top-level headers and the movie box; no sample";
    EXPECT_EQ(read(file, 145)[0].cues.size(), 145u);

    // Each sample is 2 + 1048574 bytes, exactly the largest size accepted for one, so it is their
    // sum that is refused. Their declared text length is zero, which shows that bytes count even
    // when they yield no cue.
    iso::Track big;
    for (int i = 0; i < 9; ++i)
        big.samples.push_back({iso::be16(0) + QByteArray(1048574, ' '), 1000});
    EXPECT_EQ(readCode(iso::build(movieOf({big}))), "mp4_budget");
}

TEST(Mp4TextTracks, SamplesOfAllTracksShareOneBudget)
{
    // Each track well within its own tables' limit; together past what one file may hold.
    iso::Track t;
    // Large chunks keep the table of chunk offsets short for this many samples.
    t.samplesPerChunk = 1000;
    // Two such tracks reach the file limit exactly, provided the limit is even. With an odd one,
    // say 7, the halves would be 3 and 3, and the extra sample below would reach the limit without
    // passing it.
    t.samples.assign(size_t(Mp4Limits::maxSamplesPerFile / 2), iso::Sample{QByteArray(), 1});
    // One real cue per track, since a track without cues would be missing from the result and the
    // size check would fail.
    t.samples.front().bytes = iso::tx3g("a");
    EXPECT_EQ(read(iso::build(movieOf({t, t}))).size(), 2u);
    iso::Track more = t;
    more.samples.push_back({QByteArray(), 1});
    EXPECT_EQ(readCode(iso::build(movieOf({t, more}))), "mp4_budget");
}

TEST(Mp4TextTracks, FindsOrRefusesTheMovieBox)
{
    // Two codes are told apart here: the metadata code when no usable movie box is found, and the
    // index code when the chain of boxes itself is broken.
    const QByteArray ftyp = iso::box("ftyp", "isom");
    EXPECT_EQ(readCode(ftyp + iso::box("mdat", "x")), "mp4_metadata_invalid");
    EXPECT_EQ(readCode(QByteArray()), "mp4_metadata_invalid");
    EXPECT_EQ(readCode(ftyp + iso::be32(4) + "free"), "mp4_index_invalid") << "size below the header";
    EXPECT_EQ(readCode(ftyp + iso::be32(100) + "free"), "mp4_index_invalid") << "past the end";
    // A 32-bit size of 1 means that a 64-bit size follows. All bits set would turn into -1 in a
    // signed type, so it has to be refused before any arithmetic on offsets.
    EXPECT_EQ(readCode(ftyp + iso::be32(1) + "free" + iso::be64(~uint64_t(0))), "mp4_index_invalid") << "2^64 bytes";
    EXPECT_EQ(readCode(ftyp + iso::be32(1) + "free" + iso::be64(uint64_t(1) << 53)), "mp4_index_invalid");
    EXPECT_EQ(readCode(ftyp + iso::be32(1) + "free" + iso::be32(0)), "mp4_index_invalid") << "64-bit size cut short";
    const QByteArray good = iso::build(movieOf({tx3gTrack({{"x", 1000}})}));
    // The padding box uses the 64-bit size form, so finding the movie box depends on skipping by
    // that size.
    iso::Movie padded = movieOf({tx3gTrack({{"x", 1000}})});
    padded.beforeMedia = iso::largeBox("free", "pad");
    EXPECT_EQ(read(iso::build(padded)).size(), 1u);
    // A size of 0 means the box reaches the end of the file, which is legal for the last one.
    EXPECT_EQ(read(good + iso::be32(0) + "free" + "rest runs to the end").size(), 1u);

    // A movie box of 64 MiB + 1 byte is refused before it is read.
    MemorySource huge(ftyp + iso::be32(67108865) + "moov", ftyp.size() + 67108865);
    EXPECT_EQ(failureCode([&] { read(huge); }), "mp4_metadata_invalid");
    // One 16-byte read for each of the two box headers; the body is not asked for.
    EXPECT_EQ(huge.bytesRead, 16 + 16);
    // A source that ends before its size: the movie box comes back short.
    const QByteArray moovFirst = [] {
        iso::Movie m = movieOf({tx3gTrack({{"x", 1000}})});
        m.moovFirst = true;
        return iso::build(m);
    }();
    // The claimed full size lets the movie box pass the bounds check, so the shortage shows when
    // its body is read.
    MemorySource cut(moovFirst.left(60), moovFirst.size());
    EXPECT_EQ(failureCode([&] { read(cut); }), "mp4_short_read");
    // Children that do not end where their parent does.
    EXPECT_EQ(readCode(ftyp + iso::box("moov", iso::box("free", {}) + "xyz")), "mp4_index_invalid");
    EXPECT_TRUE(read(ftyp + iso::box("moov", {})).empty());
}

TEST(Mp4TextTracks, StopsLookingAfterOneHundredThousandBoxes)
{
    // ftyp, the free boxes, mdat, then moov as the 100001st box.
    iso::Movie m = movieOf({tx3gTrack({{"x", 1000}})});
    for (int i = 0; i < 99998; ++i)
        m.beforeMedia += iso::box("free", {});
    EXPECT_EQ(readCode(iso::build(m)), "mp4_metadata_invalid");
    // An empty free box is just its 8-byte header, so this removes one box and the movie box
    // becomes the 100000th, the last place where it is still found.
    m.beforeMedia.chop(8);
    EXPECT_EQ(read(iso::build(m)).size(), 1u);
}

TEST(Mp4TextTracks, EveryTruncationFailsCleanly)
{
    iso::Track t = tx3gTrack({{"a", 1000}, {"b", 1000}});
    // An edit list is included so that the cuts also fall inside that box.
    t.edits = {{2000, 0}};
    iso::Movie m = movieOf({t});
    m.moovFirst = true;
    const QByteArray good = iso::build(m);
    // The loop stops short of the full size. The last byte belongs to the last sample, so every
    // shorter prefix has to fail.
    for (qsizetype n = 0; n < good.size(); ++n) {
        const std::string code = readCode(good.left(n));
        EXPECT_TRUE(code.rfind("mp4_", 0) == 0) << n << ": " << code;
        // The same prefix, but claiming the full length: box sizes now look valid and the reader
        // meets short reads instead. A result of "(no failure)" does not start with "mp4_" either,
        // so a silent success fails the check too.
        MemorySource lying(good.left(n), good.size());
        const std::string lyingCode = failureCode([&] { read(lying); });
        EXPECT_TRUE(lyingCode.rfind("mp4_", 0) == 0) << n << ": " << lyingCode;
    }
    MemorySource broken(good);
    // An error raised by the source must reach the caller with its own type, not be turned into
    // one of the reader's codes.
    broken.failOnRead = 3;
    EXPECT_THROW(read(broken), test::SourceBroke);
}

TEST(ReadLocalTextTracks, ChoosesTheReaderByExtension)
{
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("/x/Movie.MKV")), TextTrackContainer::matroska);
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("a.webm")), TextTrackContainer::matroska);
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("a.M4V")), TextTrackContainer::mp4);
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("a.mov")), TextTrackContainer::mp4);
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("a.mkv.ts")), TextTrackContainer::none);
    EXPECT_EQ(textTrackContainerOf(QStringLiteral("mkv")), TextTrackContainer::none);
    // Never opened: a missing file with another extension gives no tracks and no failure.
    EXPECT_TRUE(test::runTask(readLocalTextTracks(QStringLiteral("/nonexistent/clip.ts"))).empty());
    EXPECT_THROW(test::runTask(readLocalTextTracks(QStringLiteral("/nonexistent/clip.mp4"))), FileSystemError);

    QTemporaryDir dir;
    QFile f(dir.filePath("Written.MOV"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(iso::build(movieOf({tx3gTrack({{"x", 1000}})})));
    // Closing flushes the buffered bytes; the reader opens the file by name and would otherwise
    // risk finding it incomplete.
    f.close();
    EXPECT_EQ(test::runTask(readLocalTextTracks(f.fileName())).size(), 1u);
    // For local files the extension decides, so MP4 bytes named .mkv go to the Matroska reader,
    // which fails on them. The remote reader looks at the content instead.
    const QString mislabelled = dir.filePath("really-mp4.mkv");
    ASSERT_TRUE(QFile::copy(f.fileName(), mislabelled));
    EXPECT_EQ(failureCode([&] { test::runTask(readLocalTextTracks(mislabelled)); }), "mkv_vint");
}

TEST(ReadLocalTextTracks, ReadsMuxedFiles)
{
    VX_REQUIRE_FIXTURE("tracks_text.mp4");
    const std::vector<TimedText> expected{
        {1000, 2500, "Hello world"}, {3000, 4000, "Fish & chips"}, {5500, 7000, "Last line one more"}};
    // The same three cues are expected from every file, whatever the container or the place of the
    // movie box.
    for (const char *name : {"tracks_text.mp4", "tracks_text_faststart.mp4", "tracks_srt.mkv", "tracks_vtt.webm"}) {
        const auto tracks = test::runTask(readLocalTextTracks(test::fixturePath(QString::fromLatin1(name))));
        ASSERT_EQ(tracks.size(), 1u) << name;
        EXPECT_EQ(tracks[0].cues, expected) << name;
    }
    const auto mp4 = test::runTask(readLocalTextTracks(test::fixturePath("tracks_text.mp4")));
    EXPECT_EQ(mp4[0].language, QStringLiteral("eng"));
    EXPECT_TRUE(mp4[0].isDefault);
    // A file without text tracks gives an empty list, not a failure.
    EXPECT_TRUE(test::runTask(readLocalTextTracks(test::fixturePath("speech.mp4"))).empty());
}

} // namespace
} // namespace vx
