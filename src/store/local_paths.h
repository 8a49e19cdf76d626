// Small pure functions on local file-system paths (both "\" and "/" separate). Any thread.
#pragma once

#include <QString>

namespace vx {

// The text after the last separator; the whole path when it has none.
QString localFileName(const QString &path);
// The name telemetry shows for a local source: its file name.
QString localDisplayName(const QString &path);
// The parent folder's name, or "" for a bare name, a UUID-named folder or a picker's
// numbered cache folder.
QString localFolderName(const QString &path);
// The text before the last separator when that separator is at index 1 or later, else "".
QString localDirectory(const QString &path);
// Whether the file's extension names a document, picture, archive, subtitle or program.
bool isKnownNonMediaFile(const QString &path);
// Whether the text is a "content://" source (never a file-system path).
bool isContentSource(const QString &path);
// The address the host is asked for: the path itself for file-system paths, a content
// source without its "#vx-name=" display-name fragment.
QString contentUriOf(const QString &path);

} // namespace vx
