/*
 * Takes path strings apart by text alone, without touching the disk. The name, folder and
 * directory functions accept both separators on every platform, and the extension check builds on
 * the file name. Content sources are recognised by their prefix and may carry a display name as a
 * fragment, which is cut off to get the address.
 */
#include "src/store/local_paths.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <string_view>

namespace vx {

namespace {

// Entries are lower case and without the dot, because the lookup compares them with a lower-cased
// extension. The array size must follow the number of names.
constexpr std::array<std::string_view, 69> kNonMediaExtensions = {
    "log", "txt",  "md",  "json", "xml",  "yaml", "yml",  "ini",  "cfg", "conf", "csv",   "tsv",     "html",  "htm",
    "css", "js",   "rtf", "pdf",  "doc",  "docx", "xls",  "xlsx", "ppt", "pptx", "pages", "numbers", "key",   "epub",
    "jpg", "jpeg", "png", "gif",  "webp", "bmp",  "heic", "heif", "svg", "ico",  "tiff",  "tif",     "raw",   "psd",
    "zip", "rar",  "7z",  "tar",  "gz",   "bz2",  "xz",   "tgz",  "cab", "srt",  "vtt",   "ass",     "ssa",   "sub",
    "idx", "lrc",  "apk", "ipa",  "exe",  "msi",  "dmg",  "pkg",  "deb", "rpm",  "dll",   "so",      "dylib",
};

constexpr QLatin1StringView kContentScheme{"content://"};
constexpr QLatin1StringView kDisplayNameFragment{"#vx-name="};

qsizetype lastSeparator(const QString &path)
{
    // lastIndexOf gives -1 when nothing is found, so a path without separators yields -1 and
    // localFileName starts at index 0.
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}

bool isDecimalDigits(const QString &text)
{
    // An empty text passes too; the caller checks the length first. Only ASCII digits count, which
    // is narrower than QChar::isDigit.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

QString localFileName(const QString &path)
{
    return path.mid(lastSeparator(path) + 1);
}

QString localDisplayName(const QString &path)
{
    return localFileName(path);
}

QString localFolderName(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    // "/a/b/c.mp4" splits into "", "a", "b" and "c.mp4", so the folder is "b" and the grandparent
    // "a".
    const QStringList parts = path.split(separators);
    const QString folder = parts.size() >= 2 ? parts.at(parts.size() - 2) : QString();
    const QString grandparent = parts.size() >= 3 ? parts.at(parts.size() - 3) : QString();
    if (uuid.match(folder).hasMatch())
        return {};
    if (grandparent == QLatin1String("file_picker") && folder.size() >= 12 && isDecimalDigits(folder))
        return {};
    return folder;
}

QString localDirectory(const QString &path)
{
    const qsizetype at = lastSeparator(path);
    // A separator at index 0 gives "", so "/clip.mp4" has no directory here, while "C:\clip.mp4"
    // gives "C:".
    return at >= 1 ? path.left(at) : QString();
}

bool isKnownNonMediaFile(const QString &path)
{
    const QString name = localFileName(path).trimmed().toLower();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot marks a hidden file, not an extension, so ".json" is not matched, and neither
    // is a name ending in a dot. Only the last part counts: "a.tar.gz" is looked up as "gz".
    if (dot <= 0 || dot == name.size() - 1)
        return false;
    const QByteArray extension = name.mid(dot + 1).toUtf8();
    // The view points into `extension`, which must outlive it.
    const std::string_view ext(extension.constData(), size_t(extension.size()));
    return std::find(kNonMediaExtensions.begin(), kNonMediaExtensions.end(), ext) != kNonMediaExtensions.end();
}

bool isContentSource(const QString &path)
{
    return path.startsWith(kContentScheme);
}

QString contentUriOf(const QString &path)
{
    if (!isContentSource(path))
        return path;
    const qsizetype at = path.indexOf(kDisplayNameFragment);
    return at >= 0 ? path.left(at) : path;
}

} // namespace vx
