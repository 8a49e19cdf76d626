/*
 * Exercises the real libopus: the path it is loaded from, symbol lookup, and frame encoding
 * through the loaded library. Encoders take the handle from openLibopus(), and refusals are
 * checked by exception type and, for the encoder, by text.
 */
#include "opus/libopus_frame_encoder.h"
#include "opus/libopus_library.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace vx;

TEST(Libopus, PathIsAbsoluteAndLoads)
{
    const QString path = libopusPath();
    EXPECT_TRUE(QFileInfo(path).isAbsolute()) << path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    const auto library = openLibopus();
    EXPECT_NE(library->symbol("opus_encode"), nullptr);
    EXPECT_THROW(library->symbol("opus_no_such_function"), LibopusLoadError);
}

TEST(Libopus, RefusesRelativeAndMissingFiles)
{
    QTemporaryDir dir;
    // A bare file name is refused even where that library is installed, because the system loader
    // would search its own directories for it.
    for (const QString &path : {QStringLiteral("libopus.so.0"), dir.filePath("libopus_missing.so"),
                                dir.path() /* a folder, not a library */}) {
        EXPECT_THROW(LibopusLibrary::open(path), LibopusLoadError) << path.toStdString();
    }
}

TEST(LibopusFrameEncoder, EncodesTwentyMillisecondFrames)
{
    LibopusFrameEncoder encoder(openLibopus());
    // libopus at 16 kHz looks 6.5 ms ahead.
    EXPECT_EQ(encoder.lookaheadSamples(), 104);
    std::vector<int16_t> frame(kOpusFrameSamples);
    // A coarse sawtooth from -1000 to 999, so the encoder gets signal and not silence: i = 20
    // gives 940, i = 21 wraps to -963.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = int16_t((i * 97) % 2000 - 1000);
    for (int i = 0; i < 50; ++i) {
        const QByteArray packet = encoder.encodeFrame(frame);
        EXPECT_GT(packet.size(), 0);
        EXPECT_LE(packet.size(), kOpusMaxPacketBytes);
        // TOC byte: CELT or hybrid/SILK, mono, one frame of 20 ms.
        EXPECT_EQ(uint8_t(packet[0]) & 0x04, 0) << "stereo flag set";
    }
}

TEST(LibopusFrameEncoder, RefusesWrongFramesAndUseAfterDestroy)
{
    LibopusFrameEncoder encoder(openLibopus());
    // Nothing, one sample either side of 320, and two frames at once. 640 samples are a legal 40
    // ms frame for libopus itself, so that refusal has to come from the wrapper.
    for (const size_t size : {size_t(0), size_t(319), size_t(321), size_t(640)}) {
        std::vector<int16_t> frame(size);
        try {
            encoder.encodeFrame(frame);
            ADD_FAILURE() << size;
        } catch (const OpusArgumentError &error) {
            EXPECT_EQ(error.name(), "frame");
            EXPECT_STREQ(error.what(), "must be 320 samples");
            EXPECT_EQ(error.value(), static_cast<long long>(size));
        }
    }
    encoder.destroy();
    encoder.destroy(); // harmless
    EXPECT_TRUE(encoder.destroyed());
    std::vector<int16_t> frame(kOpusFrameSamples);
    // The frame has the right length, so only the destroyed state can be the reason for the throw.
    try {
        encoder.encodeFrame(frame);
        FAIL() << "encoded after destroy";
    } catch (const OpusStateError &error) {
        EXPECT_STREQ(error.what(), "encoder destroyed");
    }
}
