#include "platform/desktop_link/desktop_link.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vx {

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

DesktopLink::DesktopLink() : DesktopLink(userDesktopFolder(), QCoreApplication::applicationFilePath()) {}

DesktopLink::DesktopLink(QString desktopFolder, QString programPath)
    : _folder(std::move(desktopFolder)), _program(std::move(programPath))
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
    const QString program = QFileInfo(_program).absoluteFilePath();
    const QString icon = QFileInfo(program).dir().filePath(QString::fromLatin1(kDesktopLauncherIcon));
    QSaveFile file(at);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = desktopLauncherText(program, icon);
    if (file.write(text) != text.size())
        return false; // QSaveFile discards the temporary file on destruction
    // Set on the temporary file, so the rename brings the mode along.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                        | QFileDevice::ExeOther);
    return file.commit();
}

} // namespace vx
