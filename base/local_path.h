// Local file paths as the system holds them: bytes. A name need not be valid UTF-8, and Qt's
// own conversion (QFile::encodeName/decodeName) puts U+FFFD in place of bytes it cannot read,
// so such a file could never be found again. These keep every byte: a byte that is not part of
// valid UTF-8 becomes one lone surrogate U+DC80..U+DCFF in the text and that byte again on the
// way back; everything else is plain UTF-8 both ways.
// Wherever a path meets the system (open, stat, libmpv) it goes through localPathBytes; paths
// that come from the system (arguments, directory listings) through localPathText.
// Thread contract: pure functions, any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace vx {

QString localPathText(const QByteArray &bytes);
QByteArray localPathBytes(const QString &path);

// The program's arguments after the program name, each read with localPathText.
QStringList localArguments(int argc, const char *const *argv);

// The path made absolute against the current folder, by text alone (QFileInfo would ask the
// file system through the lossy conversion). Where the current folder cannot be read, a relative
// path stays relative, behind "./": still the name the system means, and never read as a protocol.
QString absoluteLocalPath(const QString &path);

// The path as the system walks it from the current folder, made absolute: ".." steps up from
// where a linked folder leads, not from the link's own folder, and "." and repeated slashes go.
// A trailing slash stays, so a name that means a folder never comes to mean a file. Nothing when
// the current folder cannot be read (its path is longer than the system takes, or it is gone):
// the name then has no absolute form that means the same. Touches the file system.
std::optional<QString> resolveLocalPath(const QString &path);

// stat() of the path: a regular file (not a folder) is there.
bool isLocalFile(const QString &path);

} // namespace vx
