// The fragmented MP4 cursor and its window plans: layouts it refuses, the read cache, plans
// decoded for real with ffmpeg, jumps and islands over a 20-minute file, and the read budget.
#include "src/media/fmp4_cursor.h"

#include "base/clock.h"
#include "tests/media/writers/iso_writer.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace vx {
namespace {

using test::runTask;
using namespace test::iso;

struct Recorded {
    QByteArray bytes;
    std::vector<std::pair<int64_t, int64_t>> reads;
    int64_t fetched = 0;
};

// A reader over bytes in memory that records every call; the bytes may change between plans.
Fmp4Reader recordingReader(std::shared_ptr<Recorded> source)
{
    return [source](int64_t start, int64_t end) -> QCoro::Task<QByteArray> {
        source->reads.emplace_back(start, end);
        source->fetched += end - start;
        QByteArray out = source->bytes.mid(qsizetype(start), qsizetype(end - start));
        if (out.size() < end - start)
            out.append(QByteArray(qsizetype(end - start) - out.size(), '\0'));
        co_return out;
    };
}

// ---- a small synthetic fragmented file, laid out exactly as a case needs -------------------

constexpr uint32_t kTimescale = 10000;
constexpr uint32_t kAudioTrack = 1;

struct SynthFragment {
    int64_t baseTime = 0;
    bool tfdt = true;
    int samples = 10;
    uint32_t duration = 1000; // per sample: 10 samples are one second
    uint32_t size = 200;
    uint32_t composition = 0; // a per-sample composition offset when not 0
    int64_t moofPadding = 0; // a free box inside the moof, to make it as large as a case needs
    bool videoFirst = false; // a video traf before the audio one
    bool audioIsMoofBase = true;
};

QByteArray trak(uint32_t id, const char *handler, uint32_t timescale, std::optional<QByteArray> elst = {})
{
    const QByteArray tkhd = fullBox("tkhd", 0, be32(0) + be32(0) + be32(id) + QByteArray(68, '\0'));
    const QByteArray mdhd = fullBox("mdhd", 0, be32(0) + be32(0) + be32(timescale) + be32(0) + be32(0));
    const QByteArray hdlr = fullBox("hdlr", 0, be32(0) + QByteArray(handler, 4) + QByteArray(13, '\0'));
    QByteArray payload = tkhd;
    if (elst)
        payload += box("edts", *elst);
    payload += box("mdia", mdhd + hdlr);
    return box("trak", payload);
}

QByteArray elst(const std::vector<int32_t> &mediaTimes, int declared = -1)
{
    QByteArray entries;
    for (int32_t t : mediaTimes)
        entries += be32(1000) + be32(uint32_t(t)) + be32(0x00010000);
    return fullBox("elst", 0, be32(uint32_t(declared >= 0 ? declared : int(mediaTimes.size()))) + entries);
}

QByteArray moovBox(std::optional<QByteArray> audioEdit = {}, bool withVideo = false, int audioTracks = 1,
                   bool mvex = true)
{
    QByteArray payload = fullBox("mvhd", 0, QByteArray(96, '\0'));
    if (withVideo)
        payload += trak(2, "vide", 90000);
    for (int i = 0; i < audioTracks; ++i)
        payload += trak(kAudioTrack + (i ? 2 : 0), "soun", kTimescale, i == 0 ? audioEdit : std::nullopt);
    if (mvex)
        payload += box("mvex", fullBox("trex", 0, be32(kAudioTrack) + be32(1) + be32(0) + be32(0) + be32(0)));
    return box("moov", payload);
}

QByteArray traf(uint32_t track, uint32_t flags, const SynthFragment &f, uint32_t dataOffset)
{
    const QByteArray tfhd = fullBox("tfhd", 0, be32(track) + be32(f.duration) + be32(f.size));
    QByteArray tfhdFlagged = tfhd;
    tfhdFlagged[9] = char((flags >> 16) & 0xFF);
    tfhdFlagged[11] = char(0x18); // default duration and size present
    QByteArray trunPayload = be32(uint32_t(f.samples)) + be32(dataOffset);
    uint32_t trunFlags = 0x000001;
    if (f.composition) {
        trunFlags |= 0x000800;
        for (int i = 0; i < f.samples; ++i)
            trunPayload += be32(f.composition);
    }
    QByteArray trun = fullBox("trun", 0, trunPayload);
    trun[9] = char((trunFlags >> 16) & 0xFF);
    trun[10] = char((trunFlags >> 8) & 0xFF);
    trun[11] = char(trunFlags & 0xFF);
    QByteArray payload = tfhdFlagged;
    if (f.tfdt)
        payload += fullBox("tfdt", 1, be64(uint64_t(f.baseTime)));
    return box("traf", payload + trun);
}

QByteArray fragment(uint32_t sequence, const SynthFragment &f)
{
    const int64_t audioBytes = int64_t(f.samples) * f.size;
    const int64_t videoBytes = f.videoFirst ? 300 : 0;
    auto build = [&](uint32_t audioOffset, uint32_t videoOffset) {
        QByteArray payload = fullBox("mfhd", 0, be32(sequence));
        if (f.videoFirst) {
            SynthFragment video = f;
            video.samples = 1;
            video.size = 300;
            video.composition = 0;
            payload += traf(2, 0x020000, video, videoOffset);
        }
        payload += traf(kAudioTrack, f.audioIsMoofBase ? 0x020000 : 0, f, audioOffset);
        if (f.moofPadding > 0)
            payload += box("free", QByteArray(qsizetype(f.moofPadding), '\0'));
        return box("moof", payload);
    };
    const int64_t moofSize = build(0, 0).size();
    const QByteArray moof = build(uint32_t(moofSize + 8 + videoBytes), uint32_t(moofSize + 8));
    return moof + box("mdat", QByteArray(qsizetype(videoBytes), 'v') + QByteArray(qsizetype(audioBytes), 'a'));
}

QByteArray synthFile(const std::vector<SynthFragment> &fragments, QByteArray moov = moovBox())
{
    QByteArray out = box("ftyp", QByteArray("iso6") + be32(0) + QByteArray("iso6mp41"));
    out += moov;
    uint32_t sequence = 1;
    for (const SynthFragment &f : fragments)
        out += fragment(sequence++, f);
    return out;
}

std::vector<SynthFragment> seconds(int count, int64_t firstBase = 0)
{
    std::vector<SynthFragment> out;
    for (int i = 0; i < count; ++i) {
        SynthFragment f;
        f.baseTime = firstBase + int64_t(i) * kTimescale;
        out.push_back(f);
    }
    return out;
}

// The check a plan of the first seconds fails with, or "" when it plans.
QString planCheck(const QByteArray &file, double start = 0, double end = 3)
{
    auto source = std::make_shared<Recorded>();
    source->bytes = file;
    Fmp4Cursor cursor(file.size());
    try {
        runTask(cursor.plan(recordingReader(source), start, end, 0));
        return QString();
    } catch (const Fmp4Unusable &error) {
        return error.check();
    }
}

TEST(Fmp4CursorLayout, RefusesWhatItCannotPlanFor)
{
    const QByteArray ftyp = box("ftyp", QByteArray("iso6") + be32(0));
    const QByteArray usable = synthFile(seconds(5));
    struct Case {
        const char *name;
        QByteArray file;
        QString check;
    };
    std::vector<Case> cases = {
        {"usable", usable, ""},
        {"not ftyp first", box("free", QByteArray(8, 0)) + usable, "layout"},
        {"moof before moov", ftyp + fragment(1, {}) + moovBox(), "layout"},
        {"moov without mvex then mdat", ftyp + moovBox({}, false, 1, false) + box("mdat", QByteArray(10, 0)),
         "progressive"},
        {"sidx before the fragments", ftyp + moovBox() + box("sidx", QByteArray(24, 0)) + fragment(1, {}), "sidx"},
        {"64 boxes without a moof", ftyp + moovBox() + QByteArray(box("free", {})).repeated(62) + fragment(1, {}),
         "layout"},
        {"two audio tracks", synthFile(seconds(2), moovBox({}, false, 2)), "tracks"},
        {"audio and video", synthFile(seconds(2), moovBox({}, true)), ""},
        {"edit media time within a second", synthFile(seconds(2), moovBox(elst({1024}))), ""},
        {"edit media time past a second", synthFile(seconds(2), moovBox(elst({int32_t(kTimescale) + 1}))), "start"},
        {"empty edit", synthFile(seconds(2), moovBox(elst({-1}))), "start"},
        {"three edits", synthFile(seconds(2), moovBox(elst({0, 0, 0}))), "start"},
        // The walk once stepped on the same cut header for ever.
        {"a 64-bit size cut by the file's end", synthFile(seconds(2)) + be32(1) + QByteArray("mdat") + be32(0),
         "boxes"},
    };
    auto composition = seconds(3);
    composition[1].composition = 5;
    cases.push_back({"composition offset", synthFile(composition), "composition"});
    auto noTfdt = seconds(3);
    noTfdt[1].tfdt = false;
    cases.push_back({"missing tfdt", synthFile(noTfdt), "tfdt"});
    cases.push_back({"first decode time 0.6 s", synthFile(seconds(3, kTimescale * 6 / 10)), "start"});
    auto order = seconds(3);
    order[2].baseTime = order[1].baseTime + 500;
    cases.push_back({"out of order", synthFile(order), "order"});
    auto huge = seconds(2);
    const int64_t plainMoof = fragment(2, huge[1]).indexOf("mdat") - 4;
    huge[1].moofPadding = 4194305 - plainMoof - 8;
    cases.push_back({"moof of 4 MiB + 1", synthFile(huge), "boxes"});
    QByteArray baseOffset = synthFile(seconds(2));
    const qsizetype tfhd = baseOffset.indexOf("tfhd");
    baseOffset[tfhd + 7] = char(baseOffset[tfhd + 7] | 0x01);
    cases.push_back({"base data offset", baseOffset, "layout"});
    for (const Case &c : cases)
        EXPECT_EQ(planCheck(c.file), c.check) << c.name;

    // Exactly at the limit the moof is walked.
    auto limit = seconds(2);
    limit[1].moofPadding = huge[1].moofPadding - 1;
    EXPECT_EQ(fragment(2, limit[1]).indexOf("mdat") - 4, 4194304);
    const QByteArray atLimit = synthFile(limit);
    EXPECT_EQ(planCheck(atLimit, 0, 10), "");
}

// A fragment whose one audio traf holds `runs` plain runs of 2^20 samples, each sample of the
// given default duration and size: sums past the 64-bit limit from a moof of a few dozen KiB.
QByteArray manyRunsFragment(uint32_t sequence, int runs, uint32_t duration, uint32_t size)
{
    QByteArray tfhd = fullBox("tfhd", 0, be32(kAudioTrack) + be32(duration) + be32(size));
    tfhd[9] = char(0x02); // the moof is the data base
    tfhd[11] = char(0x18); // default duration and size present
    QByteArray first = fullBox("trun", 0, be32(1u << 20) + be32(0));
    first[11] = char(0x01); // a data offset; the runs after it follow on from there
    QByteArray payload = tfhd + fullBox("tfdt", 1, be64(kTimescale)) + first;
    for (int i = 1; i < runs; ++i)
        payload += fullBox("trun", 0, be32(1u << 20));
    return box("moof", fullBox("mfhd", 0, be32(sequence)) + box("traf", payload)) + box("mdat", QByteArray(16, 'a'));
}

TEST(Fmp4CursorLayout, RefusesTimesAndSizesPastTheSixtyFourBitLimit)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *name;
        QByteArray file;
        QString check;
    };
    std::vector<Case> cases;
    auto nearLimit = seconds(3);
    nearLimit[1].baseTime = kMax - 500;
    cases.push_back({"decode time near the limit plus a duration", synthFile(nearLimit), "boxes"});
    auto pastLimit = seconds(3);
    pastLimit[1].baseTime = -1; // all 64 bits set
    cases.push_back({"decode time past the limit", synthFile(pastLimit), "boxes"});
    cases.push_back({"first decode time above half the limit", synthFile(seconds(1, kMax / 2 + 1)), "start"});
    const QByteArray head = synthFile(seconds(1));
    const QByteArray tail = fragment(3, seconds(3)[2]);
    cases.push_back({"durations summing past the limit", head + manyRunsFragment(2, 2100, 0xFFFFFFFF, 0) + tail,
                     "boxes"});
    cases.push_back({"sample sizes summing past the limit", head + manyRunsFragment(2, 2100, 0, 0xFFFFFFFF) + tail,
                     "boxes"});
    for (const Case &c : cases)
        EXPECT_EQ(planCheck(c.file), c.check) << c.name;
    // Just below the limit the sums are still counted (the fragment then ends past any later one).
    EXPECT_EQ(planCheck(head + manyRunsFragment(2, 2000, 0xFFFFFFFF, 0)), "");
}

TEST(Fmp4CursorLayout, RealFilesFromTheMuxer)
{
    VX_REQUIRE_FIXTURE("fmp4/audio.mp4");
    struct Case {
        const char *file;
        QString check;
    };
    for (const Case &c : std::vector<Case>{{"fmp4/audio.mp4", ""},
                                           {"fmp4/video_audio.mp4", ""},
                                           {"fmp4/no_default_base.mp4", "layout"},
                                           {"fmp4/global_sidx.mp4", "sidx"},
                                           {"fmp4/progressive.mp4", "progressive"},
                                           {"fmp4/two_audio.mp4", "tracks"}}) {
        EXPECT_EQ(planCheck(test::readFileBytes(test::fixturePath(c.file))), c.check) << c.file;
    }
}

TEST(Fmp4CursorCache, ServesExactAndPartialHitsAndSkipsHugeBlocks)
{
    auto source = std::make_shared<Recorded>();
    source->bytes = QByteArray(20 * 1024 * 1024, 'x');
    const Fmp4Reader reader = recordingReader(source);
    Fmp4Cursor cursor(source->bytes.size());

    runTask(cursor._read(reader, 0, 100 * 1024, true));
    EXPECT_EQ(source->reads.size(), 1u);
    EXPECT_EQ(cursor.cacheBytes(), 100 * 1024);

    // 100 KiB held from 10 bytes before: more than 64 KiB of the 1 MiB asked, so it answers.
    const Fmp4Bytes partial = runTask(cursor._read(reader, 10, 10 + 1024 * 1024));
    EXPECT_EQ(partial.size(), 100 * 1024 - 10);
    EXPECT_EQ(source->reads.size(), 1u);
    const Fmp4Bytes whole = runTask(cursor._read(reader, 50, 1000, true));
    EXPECT_EQ(whole.size(), 950);
    EXPECT_EQ(source->reads.size(), 1u);

    // An exact read of the same range goes to the reader.
    const Fmp4Bytes exact = runTask(cursor._read(reader, 10, 10 + 1024 * 1024, true));
    EXPECT_EQ(exact.size(), 1024 * 1024);
    ASSERT_EQ(source->reads.size(), 2u);
    EXPECT_EQ(source->reads.back(), (std::pair<int64_t, int64_t>(10, 10 + 1024 * 1024)));

    // Too little held for a partial hit: min(asked / 2, 64 KiB) bytes must be there.
    runTask(cursor._read(reader, 5 * 1024 * 1024, 5 * 1024 * 1024 + 1000, true));
    runTask(cursor._read(reader, 5 * 1024 * 1024 + 10, 5 * 1024 * 1024 + 10 + 4096));
    EXPECT_EQ(source->reads.size(), 4u);

    // A block above 8 MiB is returned but not cached; the cache stays within 8 MiB.
    const int64_t before = cursor.cacheBytes();
    const Fmp4Bytes big = runTask(cursor._read(reader, 0, 9 * 1024 * 1024, true));
    EXPECT_EQ(big.size(), 9 * 1024 * 1024);
    EXPECT_EQ(cursor.cacheBytes(), before);
    for (int i = 0; i < 10; ++i)
        runTask(cursor._read(reader, int64_t(i) * 1024 * 1024, int64_t(i + 1) * 1024 * 1024, true));
    EXPECT_LE(cursor.cacheBytes(), kFmp4CacheBytes);
}

std::vector<Fmp4Part> expectedParts(const QByteArray &file, int fragmentIndex, bool audioKnown)
{
    // The fragment's offsets, found by walking the top-level boxes.
    qsizetype at = 0;
    int seen = -1;
    while (at < file.size()) {
        const int64_t size = (uint8_t(file[at]) << 24) | (uint8_t(file[at + 1]) << 16) | (uint8_t(file[at + 2]) << 8)
            | uint8_t(file[at + 3]);
        if (file.mid(at + 4, 4) == "moof" && ++seen == fragmentIndex) {
            const qsizetype mdat = qsizetype(at + size);
            const int64_t mdatSize = (uint8_t(file[mdat]) << 24) | (uint8_t(file[mdat + 1]) << 16)
                | (uint8_t(file[mdat + 2]) << 8) | uint8_t(file[mdat + 3]);
            if (!audioKnown)
                return {{at, mdat + mdatSize, true}};
            return {{at, mdat + 8, true}, {mdat + 8, mdat + 8 + 300, false}, {mdat + 8 + 300, mdat + mdatSize, true}};
        }
        at += size;
    }
    return {};
}

TEST(Fmp4Plan, CopiesHeadersAndAudioAndKeepsTheLengthOfTheRest)
{
    auto fragments = seconds(6);
    for (auto &f : fragments)
        f.videoFirst = true;
    auto source = std::make_shared<Recorded>();
    source->bytes = synthFile(fragments, moovBox({}, true));
    Fmp4Cursor cursor(source->bytes.size());
    const Fmp4WindowPlan plan = runTask(cursor.plan(recordingReader(source), 2, 3, 60));
    EXPECT_EQ(plan.route, "cursor");
    EXPECT_FALSE(plan.readJump);
    // The first audio fragment, then those overlapping 1 .. 4 s.
    EXPECT_EQ(plan.fragments, 4);
    std::vector<Fmp4Part> expected;
    for (int i : {0, 1, 2, 3})
        for (const Fmp4Part &p : expectedParts(source->bytes, i, true))
            expected.push_back(p);
    EXPECT_EQ(plan.parts, expected);
    EXPECT_EQ(plan.init, source->bytes.left(plan.init.size()));
    EXPECT_TRUE(plan.init.startsWith(box("ftyp", QByteArray("iso6") + be32(0) + QByteArray("iso6mp41"))));
    int64_t total = plan.init.size();
    int64_t copied = 0;
    for (const Fmp4Part &p : plan.parts) {
        total += p.end - p.start;
        copied += p.copy ? p.end - p.start : 0;
    }
    EXPECT_EQ(plan.bytes(), total);
    EXPECT_EQ(plan.copyBytes(), copied);
    EXPECT_LT(plan.copyBytes(), plan.bytes() - plan.init.size());

    // The same window again is planned from what the chain holds, without a read.
    const size_t reads = source->reads.size();
    const Fmp4WindowPlan again = runTask(cursor.plan(recordingReader(source), 2, 3, 60));
    EXPECT_EQ(again.parts, plan.parts);
    EXPECT_EQ(source->reads.size(), reads);
    EXPECT_EQ(cursor.bytesRead(), 0);
}

TEST(Fmp4Plan, AnAudioTrafWithoutAKnownBaseIsCopiedWhole)
{
    auto fragments = seconds(4);
    for (auto &f : fragments) {
        f.videoFirst = true;
        f.audioIsMoofBase = false;
    }
    auto source = std::make_shared<Recorded>();
    source->bytes = synthFile(fragments, moovBox({}, true));
    Fmp4Cursor cursor(source->bytes.size());
    const Fmp4WindowPlan plan = runTask(cursor.plan(recordingReader(source), 1, 1.5, 0));
    std::vector<Fmp4Part> expected;
    for (int i : {0, 1, 2})
        for (const Fmp4Part &p : expectedParts(source->bytes, i, false))
            expected.push_back(p);
    EXPECT_EQ(plan.parts, expected);
    for (const Fmp4Fragment &f : cursor.chainFragments())
        EXPECT_FALSE(f.audioRange);
}

TEST(Fmp4Plan, RefusesAWindowThatIsNotANumberAndASecondCallAtOnce)
{
    auto source = std::make_shared<Recorded>();
    source->bytes = synthFile(seconds(3));
    Fmp4Cursor cursor(source->bytes.size());
    EXPECT_THROW(runTask(cursor.plan(recordingReader(source), std::nan(""), 2, 0)), std::invalid_argument);

    // A reader that never answers on its own keeps the first plan waiting.
    auto gate = std::make_shared<bool>(false);
    const Fmp4Reader slow = [source, gate](int64_t start, int64_t end) -> QCoro::Task<QByteArray> {
        while (!*gate) {
            auto pause = systemClock().sleep(5);
            co_await std::move(pause);
        }
        co_return source->bytes.mid(qsizetype(start), qsizetype(end - start));
    };
    auto first = cursor.plan(slow, 0, 1, 0);
    EXPECT_THROW(runTask(cursor.copy(recordingReader(source), 0, 8)), std::logic_error);
    *gate = true;
    EXPECT_EQ(runTask(std::move(first)).route, "cursor");
    EXPECT_EQ(runTask(cursor.copy(recordingReader(source), 0, 8)), source->bytes.left(8));
}

// ---- real files from the muxer, decoded by ffmpeg -----------------------------------------

struct Decoded {
    int64_t samples = 0;
    double rms = 0;
};

// Writes init and parts (the parts not copied as zeros, the copied ones fetched through the
// cursor) and decodes `seconds` from `at` to 16 kHz mono.
Decoded decodePlan(Fmp4Cursor &cursor, const Fmp4Reader &reader, const Fmp4WindowPlan &plan, double at,
                   double length)
{
    QByteArray file = plan.init;
    for (const Fmp4Part &part : plan.parts) {
        if (part.copy)
            file += runTask(cursor.copy(reader, part.start, part.end));
        else
            file += QByteArray(qsizetype(part.end - part.start), '\0');
    }
    EXPECT_EQ(file.size(), plan.bytes());
    QTemporaryDir dir;
    const QString path = dir.filePath("plan.mp4");
    test::writeFileBytes(path, file);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-ss", QString::number(at), "-t", QString::number(length), "-i",
                            path, "-ar", "16000", "-ac", "1", "-f", "s16le", "-"});
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    const QByteArray pcm = ffmpeg.readAllStandardOutput();
    Decoded out;
    out.samples = pcm.size() / 2;
    double sum = 0;
    const auto *samples = reinterpret_cast<const int16_t *>(pcm.constData());
    for (int64_t i = 0; i < out.samples; ++i)
        sum += double(samples[i]) * samples[i];
    out.rms = out.samples ? std::sqrt(sum / double(out.samples)) : 0;
    return out;
}

TEST(Fmp4PlanDecoded, AWindowOfTheShortFileDecodesToItsLength)
{
    VX_REQUIRE_TOOL("ffmpeg");
    VX_REQUIRE_FIXTURE("fmp4/audio.mp4");
    for (const char *name : {"fmp4/audio.mp4", "fmp4/video_audio.mp4"}) {
        auto source = std::make_shared<Recorded>();
        source->bytes = test::readFileBytes(test::fixturePath(name));
        const Fmp4Reader reader = recordingReader(source);
        Fmp4Cursor cursor(source->bytes.size());
        const Fmp4WindowPlan plan = runTask(cursor.plan(reader, 10, 20, 0));
        EXPECT_EQ(plan.route, "cursor") << name;
        EXPECT_LT(plan.fragments, 16) << name;
        const Decoded decoded = decodePlan(cursor, reader, plan, 10, 10);
        EXPECT_NEAR(double(decoded.samples), 160000, 1600) << name;
        EXPECT_GT(decoded.rms, 1000) << name;
    }
}

TEST(Fmp4PlanDecoded, AWindowTwentyMinutesInIsFoundByAJumpAndItsIslandReused)
{
    VX_REQUIRE_TOOL("ffmpeg");
    VX_REQUIRE_FIXTURE("fmp4/long64k.mp4");
    auto source = std::make_shared<Recorded>();
    source->bytes = test::readFileBytes(test::fixturePath("fmp4/long64k.mp4"));
    const Fmp4Reader reader = recordingReader(source);
    Fmp4Cursor cursor(source->bytes.size());

    const Fmp4WindowPlan head = runTask(cursor.plan(reader, 0, 28, 60));
    EXPECT_EQ(head.route, "cursor");
    EXPECT_FALSE(head.readJump);

    const Fmp4WindowPlan far = runTask(cursor.plan(reader, 1140, 1170, 60));
    EXPECT_EQ(far.route, "jump");
    EXPECT_EQ(far.readJump, "hit");
    EXPECT_EQ(cursor.islandCount(), 1);
    // Far less than the walk to it: the chain's head, three searches at most and the island.
    EXPECT_LT(cursor.bytesRead(), int64_t(source->bytes.size()) / 4);
    // The planned file begins with the chain's first audio fragment.
    EXPECT_EQ(far.parts.front().start, cursor.chainFragments().front().start);
    const Decoded decoded = decodePlan(cursor, reader, far, 1140, 30);
    EXPECT_NEAR(double(decoded.samples), 480000, 4800);
    EXPECT_GT(decoded.rms, 1000);

    // The next window starts inside the island, which ran on to the index after the last
    // fragment: reused, no new island.
    const Fmp4WindowPlan next = runTask(cursor.plan(reader, 1165, 1190, 60));
    EXPECT_EQ(next.route, "jump");
    EXPECT_EQ(next.readJump, "hit");
    EXPECT_EQ(cursor.islandCount(), 1);

    // With jumping off the chain walks there.
    Fmp4Cursor walker(source->bytes.size());
    const Fmp4WindowPlan walked = runTask(walker.plan(reader, 600, 630, 0));
    EXPECT_EQ(walked.route, "cursor");
    EXPECT_FALSE(walked.readJump);
}

TEST(Fmp4PlanDecoded, ABrokenIslandIsDroppedNotReported)
{
    VX_REQUIRE_FIXTURE("fmp4/long64k.mp4");
    auto source = std::make_shared<Recorded>();
    source->bytes = test::readFileBytes(test::fixturePath("fmp4/long64k.mp4"));
    const QByteArray original = source->bytes;
    const Fmp4Reader reader = recordingReader(source);
    Fmp4Cursor cursor(source->bytes.size());
    runTask(cursor.plan(reader, 0, 28, 60));
    ASSERT_EQ(runTask(cursor.plan(reader, 900, 910, 60)).route, "jump");
    ASSERT_EQ(cursor.islandCount(), 1);

    // Two minutes on, every moof turns into a box an island may not cross.
    const qsizetype from = original.size() * 1000 / 1200;
    for (qsizetype at = source->bytes.indexOf("moof", from); at >= 0; at = source->bytes.indexOf("moof", at + 4))
        source->bytes.replace(at, 4, "junk");
    Fmp4WindowPlan plan;
    EXPECT_NO_THROW(plan = runTask(cursor.plan(reader, 905, 1100, 60)));
    EXPECT_EQ(cursor.islandCount(), 0);
    EXPECT_EQ(plan.route, "cursor");
}

TEST(Fmp4Plan, AJumpSkipsFragmentsWhoseEndTimeDoesNotFit)
{
    // 1200 one-second fragments; those from 700 to 950 s decode just below the 64-bit limit.
    auto fragments = seconds(1200);
    for (int i = 700; i <= 950; ++i)
        fragments[size_t(i)].baseTime = std::numeric_limits<int64_t>::max() - 500;
    auto source = std::make_shared<Recorded>();
    source->bytes = synthFile(fragments);
    Fmp4Cursor cursor(source->bytes.size());
    // The search before 1002 s meets the broken fragments first and lands on the first sound one.
    const Fmp4WindowPlan plan = runTask(cursor.plan(recordingReader(source), 1003, 1008, 60));
    EXPECT_EQ(plan.route, "jump");
    EXPECT_EQ(plan.readJump, "hit");
    // Walked to, the same fragments refuse the file.
    EXPECT_EQ(planCheck(source->bytes, 1003, 1008), "boxes");
}

TEST(Fmp4PlanDecoded, AWalkPastSixteenMebibytesExceedsTheBudget)
{
    VX_REQUIRE_FIXTURE("fmp4/long128k.mp4");
    auto source = std::make_shared<Recorded>();
    source->bytes = test::readFileBytes(test::fixturePath("fmp4/long128k.mp4"));
    ASSERT_GT(source->bytes.size(), kFmp4PlanBudget);
    const Fmp4Reader reader = recordingReader(source);
    Fmp4Cursor cursor(source->bytes.size());
    EXPECT_THROW(runTask(cursor.plan(reader, 1150, 1180, 0)), Fmp4BudgetExceeded);
    // The chain kept what it walked: the next plan carries on from there.
    const Fmp4WindowPlan plan = runTask(cursor.plan(reader, 1150, 1180, 0));
    EXPECT_EQ(plan.route, "cursor");
}

} // namespace
} // namespace vx
