#include "host/launch_arguments.h"

#include "base/local_path.h"
#include "engine/message_codec.h"

#include <QRegularExpression>

#include <cstring>

namespace vx {

QByteArray WideToUtf8(const char *text)
{
    if (!text)
        return {};
    const QByteArrayView bytes(text, qsizetype(std::strlen(text)));
    // Walk whole characters until the next one would pass the cap; four-byte sequences are
    // the ones that take two UTF-16 units. Bytes past the cap are never looked at.
    qsizetype end = 0;
    qsizetype units = 0;
    while (end < bytes.size()) {
        const auto lead = std::uint8_t(bytes[end]);
        const int length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const int width = length == 4 ? 2 : 1;
        if (units + width > kMaxArgumentUnits)
            break;
        units += width;
        end = std::min(end + length, bytes.size());
    }
    const QByteArrayView kept = bytes.first(end);
    return isWellFormedUtf8(kept) ? kept.toByteArray() : QByteArray();
}

LaunchArguments ReadLaunchArguments(int argc, const char *const *argv)
{
    LaunchArguments arguments;
    for (int i = 1; i < argc && argv; ++i) {
        const QByteArray converted = WideToUtf8(argv[i]);
        const QByteArray raw(argv[i] ? argv[i] : "");
        // A file name here is bytes, and need not be UTF-8: such an argument is kept as it is
        // (at most kMaxArgumentUnits bytes), so the file it names can still be opened.
        arguments.append(converted.isEmpty() && !raw.isEmpty() && !isWellFormedUtf8(raw.left(kMaxArgumentUnits))
                             ? raw.left(kMaxArgumentUnits)
                             : converted);
    }
    return arguments;
}

namespace {

// "https://…" and the like: an address, not a name in the caller's folder.
bool isAddress(const QString &text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text).hasMatch();
}

} // namespace

LaunchArguments AbsoluteFileArguments(const LaunchArguments &arguments)
{
    LaunchArguments result;
    result.reserve(arguments.size());
    for (const QByteArray &argument : arguments) {
        // Exactly the names the launch file's rule could take; whether a file is there is asked
        // only of the resolved path, and only by the process that opens it.
        const QString name = localPathText(argument).trimmed();
        std::optional<QString> path;
        if (!name.isEmpty() && !name.startsWith(QLatin1Char('-')) && !isAddress(name))
            path = resolveLocalPath(name);
        result.append(path ? localPathBytes(*path) : argument);
    }
    return result;
}

QByteArray JoinLaunchArguments(const LaunchArguments &arguments)
{
    QByteArray payload;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            payload.append('\0');
        payload.append(arguments[i]);
    }
    return payload;
}

LaunchArguments SplitLaunchPayload(QByteArrayView payload)
{
    if (payload.isEmpty())
        return {};
    LaunchArguments arguments;
    const char *at = payload.data();
    const char *const end = at + payload.size();
    // Bytes past the last kept argument are never scanned.
    while (arguments.size() < kMaxForwardedArguments) {
        const auto *nul = static_cast<const char *>(std::memchr(at, '\0', std::size_t(end - at)));
        const char *const stop = nul ? nul : end;
        const qsizetype length = stop - at;
        arguments.append(length > kMaxForwardedArgumentBytes ? QByteArray() : QByteArray(at, length));
        if (!nul)
            break;
        at = nul + 1;
    }
    return arguments;
}

QStringList LaunchArgumentTexts(const LaunchArguments &arguments)
{
    QStringList texts;
    texts.reserve(arguments.size());
    for (const auto &argument : arguments)
        texts.append(isWellFormedUtf8(argument) ? fromWellFormedUtf8(argument) : localPathText(argument));
    return texts;
}

} // namespace vx
