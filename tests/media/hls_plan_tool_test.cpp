// `vxdev hls-plan` end to end: a playlist of two tones split by a discontinuity, served from a
// local upstream, read directly and through the tool's own media gateway. The plan has one piece
// per group, and the written window holds each tone at its own time.
#include "tests/support/fake_upstream.h"
#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vx {
namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs vxdev while this thread's event loop keeps serving the upstream it reads from.
ToolRun runTool(const QStringList &args)
{
    const QString vxdev = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../bin/vxdev"));
    EXPECT_TRUE(QFile::exists(vxdev)) << vxdev.toStdString();
    QProcess tool;
    QEventLoop loop;
    QObject::connect(&tool, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&tool, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(100000, &loop, &QEventLoop::quit);
    tool.start(vxdev, args);
    loop.exec();
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
        ADD_FAILURE() << "vxdev did not finish";
    }
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, tool.readAllStandardOutput(),
            tool.readAllStandardError()};
}

bool ffmpeg(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error", "-y"} + args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// One group: `seconds` of a tone cut into transport-stream segments of about 2 s; its playlist's
// segment lines ("#EXTINF" and address).
QByteArray toneGroup(const QString &folder, const QString &name, int hertz, int seconds)
{
    const QString playlist = folder + QLatin1Char('/') + name + QStringLiteral(".m3u8");
    const bool made = ffmpeg(
        {"-f", "lavfi", "-i", QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=%2").arg(hertz).arg(seconds),
         "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
         "-hls_segment_filename", folder + QLatin1Char('/') + name + QStringLiteral("_%d.ts"), playlist});
    EXPECT_TRUE(made) << name.toStdString();
    QByteArray lines;
    for (const QByteArray &line : test::readFileBytes(playlist).split('\n'))
        if (line.startsWith("#EXTINF") || (!line.isEmpty() && !line.startsWith('#')))
            lines += line + '\n';
    return lines;
}

std::vector<int16_t> wavSamples(const QByteArray &file)
{
    const qsizetype data = file.indexOf("data", 12);
    if (!file.startsWith("RIFF") || data < 0 || file.size() < data + 8)
        return {};
    std::vector<int16_t> samples(size_t(file.size() - data - 8) / 2);
    std::memcpy(samples.data(), file.constData() + data + 8, samples.size() * 2);
    return samples;
}

// The tone's pitch from its zero crossings over [from, to) seconds of 16 kHz audio.
double pitch(const std::vector<int16_t> &samples, double from, double to)
{
    const auto first = size_t(from * 16000);
    const auto last = std::min(samples.size(), size_t(to * 16000));
    int crossings = 0;
    for (size_t i = first + 1; i < last; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    return last > first ? crossings / 2.0 / (double(last - first) / 16000) : 0;
}

TEST(HlsPlanTool, TwoToneGroupsBecomeTwoPiecesEachAtItsOwnTime)
{
    VX_REQUIRE_TOOL("ffmpeg");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray low = toneGroup(folder.path(), QStringLiteral("low"), 440, 6);
    const QByteArray high = toneGroup(folder.path(), QStringLiteral("high"), 1200, 6);
    ASSERT_FALSE(low.isEmpty());
    ASSERT_FALSE(high.isEmpty());
    test::writeFileBytes(folder.filePath(QStringLiteral("two.m3u8")),
                         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n" + low
                             + "#EXT-X-DISCONTINUITY\n" + high + "#EXT-X-ENDLIST\n");
    test::FakeUpstream upstream(folder.path());
    const QString playlist = upstream.url(QStringLiteral("two.m3u8")).toString();

    for (const bool viaGateway : {false, true}) {
        SCOPED_TRACE(viaGateway ? "through the gateway" : "direct");
        const QString wav = folder.filePath(viaGateway ? QStringLiteral("gateway.wav") : QStringLiteral("direct.wav"));
        QStringList args{"hls-plan", "--url", playlist, "--start", "3", "--end", "9", "--out", wav};
        if (viaGateway)
            args << QStringLiteral("--via-gateway");
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output.constData() << run.errors.constData();
        const QJsonObject result = QJsonDocument::fromJson(run.output).object();
        EXPECT_EQ(result.value("via").toString(), viaGateway ? "gateway" : "direct");

        // The low group ends and the high one starts near 6 s (where the encoder cut them).
        const QJsonArray pieces = result.value("pieces").toArray();
        ASSERT_EQ(pieces.size(), 2) << run.output.constData();
        const QJsonObject first = pieces[0].toObject();
        const QJsonObject second = pieces[1].toObject();
        EXPECT_EQ(first.value("start").toDouble(), 3);
        EXPECT_NEAR(first.value("end").toDouble(), 6, 0.1);
        EXPECT_LE(first.value("firstSegmentStart").toDouble(), 2.1);
        EXPECT_EQ(second.value("start").toDouble(), first.value("end").toDouble());
        EXPECT_EQ(second.value("end").toDouble(), 9);
        EXPECT_EQ(second.value("firstSegmentStart").toDouble(), second.value("start").toDouble());
        for (int i = 0; i < 2; ++i) {
            const QJsonArray segments = pieces[i].toObject().value("segments").toArray();
            ASSERT_FALSE(segments.isEmpty());
            for (const QJsonValue &segment : segments)
                EXPECT_EQ(segment.toObject().value("discontinuitySequence").toInt(), i);
        }

        const std::vector<int16_t> samples = wavSamples(test::readFileBytes(wav));
        EXPECT_EQ(samples.size(), 6u * 16000);
        const double boundary = first.value("end").toDouble() - 3;
        EXPECT_NEAR(pitch(samples, 0.3, boundary - 0.3), 440, 15);
        EXPECT_NEAR(pitch(samples, boundary + 0.3, 5.7), 1200, 30);
    }

    // One group alone is not read piece by piece.
    const ToolRun plain = runTool(
        {"hls-plan", "--url", upstream.url(QStringLiteral("low.m3u8")).toString(), "--start", "1", "--end", "4"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(QJsonDocument::fromJson(plain.output).object().value("error").toString(), "not_readable")
        << plain.output.constData();
}

TEST(HlsPlanTool, APieceOfTinySegmentsOverLargeFilesIsRefusedAtItsCap)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Sound segments that claim half a second each and are 3 MiB of bytes: a piece of one second
    // may take (1 + 15) s at 256 KiB/s, 4 MiB, so the second segment passes the cap.
    test::writeFileBytes(folder.filePath(QStringLiteral("big.aac")), QByteArray(3 * 1024 * 1024, 'x'));
    QByteArray group;
    for (int i = 0; i < 2; ++i)
        group += "#EXTINF:0.5,\nbig.aac\n";
    test::writeFileBytes(folder.filePath(QStringLiteral("tiny.m3u8")),
                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n" + group
                             + "#EXT-X-DISCONTINUITY\n" + group + "#EXT-X-ENDLIST\n");
    test::FakeUpstream upstream(folder.path());
    const ToolRun run = runTool({"hls-plan", "--url", upstream.url(QStringLiteral("tiny.m3u8")).toString(), "--start",
                                 "0", "--end", "2", "--out", folder.filePath(QStringLiteral("out.wav"))});
    EXPECT_EQ(run.exitCode, 1);
    const QJsonObject result = QJsonDocument::fromJson(run.output).object();
    EXPECT_EQ(result.value("error").toString(), "piece_too_large") << run.output.constData();
    EXPECT_EQ(result.value("piece").toInt(), 0);
    EXPECT_EQ(result.value("limit").toInteger(), 16 * 256 * 1024);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("out.wav"))));
}

} // namespace
} // namespace vx
