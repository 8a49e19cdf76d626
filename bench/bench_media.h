// The 10-minute clip the extraction and whole-video benchmarks share, made once in the
// temporary folder with ffmpeg.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace vx::bench {

inline QString benchFile()
{
    return QDir::temp().filePath(QStringLiteral("vx-bench-10min.mp4"));
}

// A 10-minute clip: small picture, 44.1 kHz stereo AAC with a tone over noise. Made once.
inline bool ensureBenchFile()
{
    const QString file = benchFile();
    if (QFileInfo(file).size() > 0)
        return true;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-nostdin",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc2=size=160x90:rate=10:duration=600",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=frequency=440:sample_rate=44100:duration=600",
                  "-f",
                  "lavfi",
                  "-i",
                  "anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=600:seed=7",
                  "-filter_complex",
                  "[1:a][2:a]amix=inputs=2,aformat=channel_layouts=stereo[a]",
                  "-map",
                  "0:v",
                  "-map",
                  "[a]",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-crf",
                  "40",
                  "-pix_fmt",
                  "yuv420p",
                  "-c:a",
                  "aac",
                  "-b:a",
                  "128k",
                  "-movflags",
                  "+faststart",
                  "-f",
                  "mp4",
                  file + QStringLiteral(".part")});
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0)
        return false;
    return QFile::rename(file + QStringLiteral(".part"), file);
}

} // namespace vx::bench
