#include "base/local_path.h"

#include <QDir>

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vx {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
int sequenceLength(const unsigned char *at, qsizetype left)
{
    const unsigned char lead = at[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || at[1] < low || at[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (at[i] < 0x80 || at[i] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

QString localPathText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    qsizetype at = 0;
    while (at < bytes.size()) {
        const int length = sequenceLength(data + at, bytes.size() - at);
        if (length == 0) {
            text.append(QChar(char16_t(kEscapeBase + data[at])));
            ++at;
            continue;
        }
        text.append(QString::fromUtf8(bytes.constData() + at, length));
        at += length;
    }
    return text;
}

QByteArray localPathBytes(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t unit = path.at(i).unicode();
        if (unit < kEscapeBase + 0x80 || unit > kEscapeBase + 0xFF)
            continue;
        // A lone low surrogate of the escape range (a high surrogate before it would make it
        // half of a real character).
        if (i > 0 && QChar::isHighSurrogate(path.at(i - 1).unicode()))
            continue;
        bytes.append(QStringView(path).mid(start, i - start).toUtf8());
        bytes.append(char(unit - kEscapeBase));
        start = i + 1;
    }
    bytes.append(QStringView(path).mid(start).toUtf8());
    return bytes;
}

QStringList localArguments(int argc, const char *const *argv)
{
    QStringList arguments;
    for (int i = 1; i < argc && argv; ++i)
        arguments.append(localPathText(QByteArray(argv[i])));
    return arguments;
}

namespace {

// The current folder as the system holds it (no links in it), or nothing when it cannot be read.
// A folder whose path is longer than PATH_MAX has no absolute path the system would open.
std::optional<QByteArray> currentFolder()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer) || buffer[0] != '/')
        return std::nullopt;
    return QByteArray(buffer);
}

} // namespace

QString absoluteLocalPath(const QString &path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    const std::optional<QByteArray> folder = currentFolder();
    if (!folder)
        return QStringLiteral("./") + path;
    return QDir::cleanPath(localPathText(*folder) + QLatin1Char('/') + path);
}

std::optional<QString> resolveLocalPath(const QString &path)
{
    QByteArray bytes = localPathBytes(path);
    if (bytes.isEmpty())
        return std::nullopt;
    if (!bytes.startsWith('/')) {
        const std::optional<QByteArray> folder = currentFolder();
        if (!folder)
            return std::nullopt;
        bytes = *folder + '/' + bytes;
    }
    const QList<QByteArray> parts = bytes.split('/');
    qsizetype rest = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..")
            rest = i + 1;
    }
    QByteArray resolved;
    if (rest > 0) {
        // Up to the last "..", walked as the system walks it: through every link on the way.
        const QByteArray head = parts.first(rest).join('/');
        char *real = ::realpath(head.constData(), nullptr);
        // No such folder: nothing is there, and the name as typed says so as well.
        if (!real)
            return localPathText(bytes);
        resolved = real;
        std::free(real);
        if (resolved == "/")
            resolved.clear();
    }
    for (qsizetype i = rest; i < parts.size(); ++i) {
        if (!parts[i].isEmpty() && parts[i] != ".")
            resolved += '/' + parts[i];
    }
    // "clip.mp4/" names no file; "clip.mp4" may.
    const QByteArray &last = parts.last();
    if (resolved.isEmpty() || last.isEmpty() || last == "." || last == "..")
        resolved += '/';
    return localPathText(resolved);
}

bool isLocalFile(const QString &path)
{
    struct stat st {};
    return !path.isEmpty() && ::stat(localPathBytes(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace vx
