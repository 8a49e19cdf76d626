/*
 * Checks the Ogg Opus stream that encodeOggOpus() builds from 16 kHz mono samples and a
 * FrameEncoder. A scripted encoder supplies packets of chosen sizes and keeps the frames it was
 * given, so paging, granules and padding can be checked exactly. The real encoder then shows that
 * the stream decodes to the input's length and signal, first with the test decoder and then with
 * opusinfo, opusdec and ffmpeg. Granules and pre-skip count at 48 kHz, three for each input
 * sample, whatever the input rate.
 */
#include "opus/ogg_opus.h"

#include "opus/libopus_frame_encoder.h"
#include "opus/libopus_library.h"
#include "tests/support/fake_window_jobs.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace vx;
using vx::test::OggPage;

namespace {

// Packets of scripted sizes, so page layout can be checked without a codec.
class ScriptedEncoder final : public FrameEncoder {
public:
    ScriptedEncoder(int lookahead, std::function<int(int frame)> size) : _lookahead(lookahead), _size(std::move(size))
    {}
    int lookaheadSamples() const override { return _lookahead; }
    QByteArray encodeFrame(std::span<const int16_t> frame) override
    {
        EXPECT_EQ(frame.size(), 320u);
        // Copied, since the span is only a view of the caller's samples and the tests read the
        // frames after encoding has ended.
        frames.emplace_back(frame.begin(), frame.end());
        // The frame is already stored, so the size function gets a zero-based index: 0 for the
        // first packet.
        const int n = _size(int(frames.size()) - 1);
        return QByteArray(n, char('a' + frames.size() % 26));
    }
    std::vector<std::vector<int16_t>> frames;

private:
    int _lookahead;
    std::function<int(int)> _size;
};

std::vector<int16_t> sine(size_t n, double hz = 440, double amplitude = 8000)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 16000.0)));
    return v;
}

// Counts the audio packets from page 2 up to and including `upTo`, which must be a valid index.
// Pages 0 and 1 hold the headers and carry no audio, so they add nothing.
int64_t pagePackets(const std::vector<OggPage> &pages, size_t upTo)
{
    int64_t count = 0;
    for (size_t i = 2; i <= upTo; ++i)
        count += int64_t(pages[i].packets.size());
    return count;
}

} // namespace

TEST(OggOpus, CrcCheckValue)
{
    EXPECT_EQ(oggCrc32("123456789"), 0x89A1897Fu);
    // The register starts at zero and is not inverted at the end, so no input leaves zero.
    EXPECT_EQ(oggCrc32(""), 0u);
    const QByteArray bytes = QByteArray("some bytes of a page").repeated(13);
    EXPECT_EQ(oggCrc32(bytes), vx::test::referenceOggCrc(bytes));
}

TEST(OggOpus, HeaderPages)
{
    ScriptedEncoder encoder(104, [](int) { return 10; });
    // No samples still make one audio page: the 104 samples of look-ahead need one frame, (104 + 0
    // + 319) / 320 = 1.
    const QByteArray stream = encodeOggOpus({}, encoder);
    const auto pages = vx::test::parseOggPages(stream);
    ASSERT_EQ(pages.size(), 3u);

    // Page 0: OpusHead alone, beginning of stream, pre-skip 3 × 104.
    EXPECT_EQ(pages[0].flags, 0x02);
    EXPECT_EQ(pages[0].granule, 0);
    const QByteArray head = pages[0].packets.at(0);
    ASSERT_EQ(head.size(), 19);
    // After the magic come version 1, one channel, pre-skip 38 01 (little-endian 0x0138 = 312),
    // rate 80 3e 00 00 (16000), gain 0 and mapping family 0.
    EXPECT_EQ(head,
              QByteArray::fromHex("4f707573486561640101380180"
                                  "3e0000"
                                  "000000"));

    // Page 1 is the same 56 bytes in every stream.
    const QByteArray page1 = stream.mid(pages[1].offset, pages[1].size);
    EXPECT_EQ(page1.size(), 56);
    // The serial, sequence number 1 and the checksum are stored little-endian, and the last byte
    // says one lacing value follows. The checksum covers the whole page, so a change to the serial
    // or the tags changes these bytes too.
    EXPECT_EQ(page1.left(27),
              QByteArray::fromHex("4f676753"
                                  "00"
                                  "00"
                                  "0000000000000000"
                                  "01005856"
                                  "01000000"
                                  "0390f47f"
                                  "01"));
    EXPECT_EQ(uint8_t(page1[27]), 28);
    // The length is given because the literal holds zero bytes: 8 of magic, 4 of length, 12 of
    // vendor and 4 for a comment count of zero make 28.
    EXPECT_EQ(page1.mid(28), QByteArray("OpusTags\x0c\0\0\0veltrano-app\0\0\0\0", 28));
}

TEST(OggOpus, PageLayoutTable)
{
    struct Case {
        const char *name;
        int lookahead;
        size_t samples;
        std::function<int(int)> packetSize;
        size_t pages;
    };
    // A page takes at most 255 lacing values, and a packet uses size / 255 + 1 of them. At 4000
    // bytes that is 16, so 15 packets fit; 41 frames fill pages of 15, 15 and 11, which with two
    // header pages makes 5. The 39 s window has 1951 one-value packets, so 8 audio pages.
    const Case cases[] = {
        {"empty pcm", 104, 0, [](int) { return 3; }, 3},
        {"multiple of 320", 104, 3200, [](int) { return 80; }, 3},
        {"one short of a frame", 104, 319, [](int) { return 80; }, 3},
        {"no look-ahead", 0, 640, [](int) { return 80; }, 3},
        {"packets of 255 bytes take two values", 104, 320 * 200, [](int) { return 255; }, 4},
        {"largest packets", 104, 320 * 40, [](int) { return 4000; }, 5},
        {"empty packets", 104, 320 * 300, [](int) { return 0; }, 4},
        {"39 s window", 104, 624000, [](int i) { return 60 + (i * 37) % 70; }, 10},
    };
    for (const Case &c : cases) {
        ScriptedEncoder encoder(c.lookahead, c.packetSize);
        std::vector<int16_t> pcm(c.samples, 7);
        const QByteArray stream = encodeOggOpus(pcm, encoder);
        const auto pages = vx::test::parseOggPages(stream);
        // Rounds up, with the look-ahead counted in, so the last real samples get out of the
        // encoder: 319 samples need (104 + 319 + 319) / 320 = 2 frames, not 1.
        const int64_t frames = (c.lookahead + int64_t(c.samples) + 319) / 320;
        EXPECT_EQ(int64_t(encoder.frames.size()), frames) << c.name;
        EXPECT_EQ(pages.size(), c.pages) << c.name;
        const int64_t preSkip = 3 * c.lookahead;
        for (size_t i = 0; i < pages.size(); ++i) {
            const OggPage &page = pages[i];
            EXPECT_EQ(page.version, 0) << c.name;
            EXPECT_EQ(page.serial, 0x56580001u) << c.name;
            EXPECT_EQ(page.sequence, i) << c.name;
            EXPECT_EQ(page.storedCrc, page.computedCrc) << c.name << " page " << i;
            // Packets never run over into the next page. One of exactly 255 bytes needs a closing
            // zero value, or it would read as unfinished.
            EXPECT_FALSE(page.endsWithContinuation) << c.name << " page " << i;
            EXPECT_EQ(page.flags & 0x01, 0) << c.name;
            EXPECT_LE(page.lacing.size(), 255u) << c.name;
            if (i < 2)
                continue;
            EXPECT_FALSE(page.packets.empty() && frames > 0) << c.name << " page " << i;
            if (i + 1 < pages.size()) {
                EXPECT_EQ(page.flags, 0) << c.name << " page " << i;
                // A frame is 320 samples, 960 at 48 kHz. Before the last page the granule counts
                // all audio encoded so far, pre-skip included: 255 packets give 244800.
                EXPECT_EQ(page.granule, 960 * pagePackets(pages, i)) << c.name << " page " << i;
                // The page was closed only because the next packet would not fit.
                const int nextLacing = int(pages[i + 1].packets.front().size() / 255 + 1);
                // In the 255-byte case 127 packets use 254 values and the next needs 2, which
                // makes 256.
                EXPECT_GT(int(page.lacing.size()) + nextLacing, 255) << c.name << " page " << i;
            } else {
                EXPECT_EQ(page.flags, 0x04) << c.name;
                // The last granule stops at the end of the real input, which tells a decoder to
                // drop the padding. With no samples it is 312 of the 960 in the frame.
                EXPECT_EQ(page.granule, preSkip + 3 * int64_t(c.samples)) << c.name;
                EXPECT_LE(page.granule, 960 * frames) << c.name;
            }
        }
        EXPECT_EQ(pagePackets(pages, pages.size() - 1), frames) << c.name;
    }
}

TEST(OggOpus, FramesCarryTheSamplesThenSilence)
{
    ScriptedEncoder encoder(104, [](int) { return 5; });
    std::vector<int16_t> pcm(700);
    // Each sample holds its position counted from 1, so a value shows where it came from. Two
    // frames take 640 samples, and the last 60 fill indexes 0 to 59 of the third.
    std::iota(pcm.begin(), pcm.end(), int16_t(1));
    encodeOggOpus(pcm, encoder);
    ASSERT_EQ(encoder.frames.size(), 3u); // ceil((104 + 700) / 320)
    EXPECT_EQ(encoder.frames[0][0], 1);
    EXPECT_EQ(encoder.frames[1][0], 321);
    EXPECT_EQ(encoder.frames[2][59], 700);
    EXPECT_EQ(encoder.frames[2][60], 0);
    EXPECT_EQ(encoder.frames[2][319], 0);
}

TEST(OggOpus, TwoStreamsStartAlike)
{
    // Serial and sequence must not carry over from one call to the next, even when the streams
    // differ in length.
    ScriptedEncoder a(104, [](int) { return 50; });
    ScriptedEncoder b(104, [](int) { return 50; });
    const auto first = vx::test::parseOggPages(encodeOggOpus(sine(16000), a));
    const auto second = vx::test::parseOggPages(encodeOggOpus(sine(32000), b));
    EXPECT_EQ(first[0].sequence, 0u);
    EXPECT_EQ(second[0].sequence, 0u);
    EXPECT_EQ(first[0].serial, second[0].serial);
}

TEST(OggOpus, RealEncoderDecodesToTheSameLengthAndSignal)
{
    for (const size_t n : {size_t(0), size_t(320 * 50), size_t(16000 + 37), size_t(624000)}) {
        LibopusFrameEncoder encoder(openLibopus());
        const std::vector<int16_t> pcm = sine(n);
        const QByteArray stream = encodeOggOpus(pcm, encoder);
        const auto decoded = vx::test::decodeOggOpus(stream);
        EXPECT_EQ(decoded.channels, 1);
        EXPECT_EQ(decoded.inputRate, 16000u);
        EXPECT_EQ(decoded.preSkip48k, 3 * encoder.lookaheadSamples());
        // Fatal, because the loop below indexes the decoded samples by the input's length.
        ASSERT_EQ(decoded.samples.size(), n);
        if (n < 3200)
            continue;
        // Pre-skip lines the output up with the input: the sine correlates almost perfectly.
        double dot = 0, a2 = 0, b2 = 0;
        // Leaves out 100 ms at each end, where the codec starts and stops. The skip above also
        // keeps n - 1600 from wrapping round for the empty input.
        for (size_t i = 1600; i < n - 1600; ++i) {
            dot += double(pcm[i]) * decoded.samples[i];
            a2 += double(pcm[i]) * pcm[i];
            b2 += double(decoded.samples[i]) * decoded.samples[i];
        }
        // Normalized, so a change in level does not count but a shift does: 104 samples are 2.86
        // periods of 440 Hz, which would bring this down to about 0.64.
        EXPECT_GT(dot / std::sqrt(a2 * b2), 0.95) << n;
    }
}

TEST(OggOpus, AcceptedByStandardTools)
{
    VX_REQUIRE_TOOL("opusinfo");
    VX_REQUIRE_TOOL("opusdec");
    VX_REQUIRE_TOOL("ffmpeg");
    int exitCode = 0;
    // Each call overwrites exitCode, so it has to be checked before the next program runs. Merged
    // channels put warnings from stderr into the returned text.
    const auto run = [&exitCode](const QString &program, const QStringList &args) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
        exitCode = process.exitCode();
        return QString::fromUtf8(process.readAll());
    };
    QTemporaryDir dir;
    // A one-page stream, and a whole 39 s window (several pages, the last one partly filled).
    for (const size_t n : {size_t(16000 * 3 + 123), size_t(624000 + 77)}) {
        LibopusFrameEncoder encoder(openLibopus());
        const QByteArray stream = encodeOggOpus(sine(n), encoder);
        const QString ogg = dir.filePath(QStringLiteral("window-%1.ogg").arg(n));
        {
            // The inner scope closes the file, which flushes it before the tools read it.
            QFile file(ogg);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(stream);
        }

        const QString info = run("opusinfo", {ogg});
        EXPECT_TRUE(info.contains("Channels: 1")) << info.toStdString();
        EXPECT_TRUE(info.contains("Original sample rate: 16000 Hz")) << info.toStdString();
        EXPECT_TRUE(info.contains("Pre-skip: 312")) << info.toStdString();
        // A full page of 255 packets holds 5.1 s, which opusinfo remarks on as "high muxing delay"
        // (and then exits with 1); the upload is sent whole, never streamed, so that is harmless.
        // Any other remark is a fault.
        QString remarks = info;
        // remove() edits `remarks` in place, so a difference from `info` means the remark was
        // there, and what is left can be searched for other warnings.
        const bool muxingRemark = remarks.remove(QStringLiteral("WARNING: stream 1 has high muxing delay")) != info;
        EXPECT_FALSE(remarks.contains("WARNING")) << info.toStdString();
        EXPECT_FALSE(remarks.contains("ERROR", Qt::CaseInsensitive)) << info.toStdString();
        EXPECT_EQ(exitCode, muxingRemark ? 1 : 0) << info.toStdString();
        EXPECT_EQ(muxingRemark, n > 255 * 320) << info.toStdString();

        // opusdec at the original rate applies pre-skip and end trimming: exactly n samples.
        const QString raw = dir.filePath(QStringLiteral("opusdec-%1.raw").arg(n));
        run("opusdec", {"--quiet", "--rate", "16000", ogg, raw});
        EXPECT_EQ(exitCode, 0);
        // Two bytes a sample: 48123 samples make 96246 bytes, with neither look-ahead nor padding
        // left in.
        EXPECT_EQ(QFile(raw).size(), qint64(2 * n));

        // ffmpeg decodes at 48 kHz: three output samples for each input sample.
        const QString pcm48 = dir.filePath(QStringLiteral("ffmpeg-%1.raw").arg(n));
        const QString ffmpegOutput = run("ffmpeg", {"-v", "error", "-y", "-i", ogg, "-f", "s16le", "-ac", "1", pcm48});
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(ffmpegOutput.trimmed().isEmpty()) << ffmpegOutput.toStdString();
        EXPECT_EQ(QFile(pcm48).size(), qint64(2 * 3 * n));
    }
}
