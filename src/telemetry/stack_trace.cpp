// The one place that includes the stack-trace library.
#include "src/telemetry/stack_trace.h"

#include "base/traced_error.h"

#include <boost/stacktrace.hpp>

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <execinfo.h>

namespace vx {

namespace {

constexpr int kMaxFrames = 48;

// Files whose frames belong to the capturing and reporting itself: never where a failure was.
bool isMachineryFile(const QString &name)
{
    static const QStringList files = {
        QStringLiteral("traced_error.cpp"),   QStringLiteral("traced_error.h"), QStringLiteral("stack_trace.cpp"),
        QStringLiteral("error_reporter.cpp"), QStringLiteral("spawn.cpp"),      QStringLiteral("spawn.h"),
    };
    return files.contains(name);
}

// The application's hooks that hand an uncaught error to the reporter: above the place that
// caught it, so they are passed over while nothing else came first.
bool isHookFile(const QString &name)
{
    static const QStringList files = {
        QStringLiteral("error_hooks.cpp"),
        QStringLiteral("app_services.cpp"),
        QStringLiteral("app_root.cpp"),
    };
    return files.contains(name);
}

// "vx::VxApiException::VxApiException(long, QString)": a constructor, which runs inside the throw.
bool isConstructor(const QString &function)
{
    static const QRegularExpression pattern(QStringLiteral("(?:^|::)(\\w+)::\\1\\("));
    return pattern.match(function).hasMatch();
}

// The C++ library's own frames (std::function calls, exception machinery) above the first
// frame of interest.
bool isStandardLibraryFile(const QString &path)
{
    return path.startsWith(QLatin1String("/usr/include/c++/"));
}

} // namespace

RawStack captureStackHere()
{
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Frame 0 is this function.
    return count > 1 ? RawStack(frames + 1, frames + count) : RawStack();
}

RawStack throwSiteStack(const std::exception_ptr &error)
{
    return throwSiteOf(error);
}

QString resolveStack(const RawStack &stack)
{
    QStringList lines;
    bool leading = true;
    int index = 0;
    for (void *address : stack) {
        // A return address points after the call; the call itself is one byte before.
        const boost::stacktrace::frame frame(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(address) - 1));
        const QString function = QString::fromStdString(frame.name());
        const QString file = QString::fromStdString(frame.source_file());
        const std::size_t line = frame.source_line();
        const QString name = file.section(QLatin1Char('/'), -1);
        if (isMachineryFile(name))
            continue;
        if (leading && (isConstructor(function) || isStandardLibraryFile(file) || isHookFile(name)))
            continue;
        leading = false;
        QString text = QStringLiteral("#%1 %2").arg(index++).arg(function.isEmpty() ? QStringLiteral("??") : function);
        if (!file.isEmpty() && line > 0)
            text += QStringLiteral(" at %1:%2").arg(QDir::cleanPath(file)).arg(line);
        lines.append(text);
    }
    return lines.join(QLatin1Char('\n'));
}

bool isOwnSourcePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (path.startsWith(QLatin1Char('/'))) {
        const QString root = QDir::cleanPath(QStringLiteral(VX_SOURCE_ROOT)) + QLatin1Char('/');
        return path.startsWith(root);
    }
    // Objects built through the compiler cache name our files relative to the build folder
    // ("../../src/..."); the C library's own relative names ("../sysdeps/...") are not ours.
    static const QStringList ownFolders = {
        QStringLiteral("src"),     QStringLiteral("base"), QStringLiteral("protocol"), QStringLiteral("opus"),
        QStringLiteral("gateway"), QStringLiteral("net"),  QStringLiteral("player"),   QStringLiteral("platform"),
        QStringLiteral("engine"),  QStringLiteral("host"), QStringLiteral("tests"),    QStringLiteral("tools"),
    };
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    while (!parts.isEmpty() && (parts.first() == QLatin1String("..") || parts.first() == QLatin1String(".")))
        parts.removeFirst();
    return parts.size() > 1 && ownFolders.contains(parts.first());
}

std::optional<QString> errorFrame(const QString &stack)
{
    static const QRegularExpression entry(QStringLiteral(" at (.+?):(\\d+)(?::(\\d+))?\\z"));
    static const QRegularExpression fileName(
        QStringLiteral("^[A-Za-z0-9_$-]{1,64}\\.(?:cpp|cc|cxx|c|h|hpp|hh|hxx|ipp|tcc|inl)\\z"));
    static const QRegularExpression number(QStringLiteral("^\\d{1,5}\\z"));

    std::optional<QString> firstAny;
    const QStringList lines = stack.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        const auto match = entry.match(line);
        if (!match.hasMatch())
            continue;
        const QString path = match.captured(1);
        const QString name = path.section(QLatin1Char('/'), -1);
        const QString lineNumber = match.captured(2);
        const QString column = match.captured(3);
        if (!fileName.match(name).hasMatch() || !number.match(lineNumber).hasMatch()
            || (!column.isEmpty() && !number.match(column).hasMatch()))
            continue;
        QString frame = name + QLatin1Char(':') + lineNumber;
        if (!column.isEmpty())
            frame += QLatin1Char(':') + column;
        if (isOwnSourcePath(path))
            return frame;
        if (!firstAny)
            firstAny = frame;
    }
    return firstAny;
}

} // namespace vx
