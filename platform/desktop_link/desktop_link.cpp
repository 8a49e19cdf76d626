#include "platform/desktop_link/desktop_link.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <climits>

#include <stdio.h>
#include <unistd.h>

namespace vx {
namespace {

// The running program's path byte for byte: Qt's own answer is decoded as UTF-8, and for a
// folder whose name is not UTF-8 it names a file that does not exist.
QByteArray runningProgram()
{
    QByteArray buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), size_t(buffer.size()));
    if (length > 0 && length < buffer.size())
        return buffer.left(length);
    return QFile::encodeName(QCoreApplication::applicationFilePath());
}

// Points `link` at `target`, replacing what link was there in one step (a new link beside it,
// renamed over it), so a launcher never meets a missing link.
bool pointLink(const QByteArray &link, const QByteArray &target)
{
    const QByteArray fresh = link + ".new-" + QByteArray::number(qint64(::getpid()));
    ::unlink(fresh.constData());
    if (::symlink(target.constData(), fresh.constData()) != 0)
        return false;
    if (::rename(fresh.constData(), link.constData()) != 0) {
        ::unlink(fresh.constData());
        return false;
    }
    return true;
}

} // namespace

bool launcherCanName(const QByteArray &nativePath)
{
    return QByteArrayView(nativePath).isValidUtf8() && !nativePath.contains('%');
}

QString userDesktopFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return {};
    return folder;
}

QString desktopStringValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': out += u"\\\\"; break;
        case '\n': out += u"\\n"; break;
        case '\t': out += u"\\t"; break;
        case '\r': out += u"\\r"; break;
        default: out += c;
        }
    }
    return out;
}

QString desktopExecArgument(const QString &argument)
{
    // Always quoted: inside quotes only these four need a backslash, and a literal "%" is
    // doubled so no launcher reads it as a field code.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // The string escapes apply before the quoting rule when the file is read.
    return desktopStringValue(quoted);
}

QByteArray desktopLauncherText(const QString &programPath, const QString &iconPath)
{
    const QString folder = QFileInfo(programPath).absolutePath();
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n"
                                  "Name=Veltrano\n"
                                  "Comment=Play local videos with translated captions\n");
    text += QStringLiteral("Exec=") + desktopExecArgument(programPath) + QStringLiteral(" %F\n");
    text += QStringLiteral("Path=") + desktopStringValue(folder) + u'\n';
    text += QStringLiteral("Icon=") + desktopStringValue(iconPath) + u'\n';
    text += QStringLiteral("Terminal=false\n"
                           "Categories=AudioVideo;Video;Player;\n");
    return text.toUtf8();
}

DesktopLink::DesktopLink()
    : DesktopLink(userDesktopFolder(), runningProgram(),
                  QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
{}

DesktopLink::DesktopLink(QString desktopFolder, QString programPath)
    : DesktopLink(std::move(desktopFolder), QFile::encodeName(programPath),
                  QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
{}

DesktopLink::DesktopLink(QString desktopFolder, QByteArray nativeProgramPath, QString dataFolder)
    : _folder(std::move(desktopFolder)), _program(std::move(nativeProgramPath)), _dataFolder(std::move(dataFolder))
{
}

QString DesktopLink::path() const
{
    if (_folder.isEmpty())
        return {};
    return QDir(_folder).filePath(QString::fromLatin1(kDesktopLauncherName));
}

bool DesktopLink::exists() const
{
    const QString at = path();
    if (at.isEmpty())
        return false;
    const QFileInfo info(at);
    return info.exists() || info.isSymLink();
}

bool DesktopLink::create() const
{
    const QString at = path();
    if (at.isEmpty() || _program.isEmpty() || QFileInfo(at).isDir())
        return false;
    const QByteArray program
        = _program.startsWith('/') ? _program : QFile::encodeName(QDir::currentPath()) + '/' + _program;
    const qsizetype slash = program.lastIndexOf('/');
    QByteArray folder = program.left(slash);
    const QByteArray name = program.mid(slash + 1);
    if (!launcherCanName(name))
        return false;
    if (!launcherCanName(folder)) {
        // The launcher names the data folder's link instead; the program, its working folder
        // and its icon are all reached through it.
        const QByteArray data = QFile::encodeName(_dataFolder);
        if (_dataFolder.isEmpty() || !launcherCanName(data) || !QDir().mkpath(_dataFolder))
            return false;
        const QByteArray link = data + '/' + kProgramFolderLinkName;
        if (!pointLink(link, folder.isEmpty() ? QByteArray("/") : folder))
            return false;
        folder = link;
    }
    const QString launched = QString::fromUtf8(folder + '/' + name);
    const QString icon = QString::fromUtf8(folder + '/' + kDesktopLauncherIcon);
    QSaveFile file(at);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = desktopLauncherText(launched, icon);
    if (file.write(text) != text.size())
        return false; // QSaveFile discards the temporary file on destruction
    // Set on the temporary file, so the rename brings the mode along.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                        | QFileDevice::ExeOther);
    return file.commit();
}

} // namespace vx
