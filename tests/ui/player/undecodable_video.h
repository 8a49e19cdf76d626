// A Matroska file whose video the player cannot decode: the H.264 codec id is patched to one no
// decoder knows, so the player fails to start its video decoder while the sound plays.
#pragma once

#include "tests/support/fixtures.h"

#include <QByteArray>
#include <QString>

namespace vx::test {

// Writes the patched copy of the Matroska file `source` to `path`; false (with the test failed)
// when the file holds no H.264 codec id.
inline bool writeUndecodableVideo(const QString &source, const QString &path)
{
    QByteArray bytes = readFileBytes(source);
    const QByteArray codec = "V_MPEG4/ISO/AVC";
    const qsizetype at = bytes.indexOf(codec);
    EXPECT_GE(at, 0) << "no H.264 track in " << source.toStdString();
    if (at < 0)
        return false;
    bytes.replace(at, codec.size(), QByteArray("V_VELTRANO/NONE"));
    writeFileBytes(path, bytes);
    return true;
}

} // namespace vx::test
