// The program's launcher on the user's desktop: a freedesktop entry "Veltrano.desktop" in the
// desktop folder (the XDG user-dirs DESKTOP entry), pointing at the running program.
// Thread contract: any thread; each call reads the file system afresh.
#pragma once

#include <QByteArray>
#include <QString>

namespace vx {

inline constexpr char kDesktopLauncherName[] = "Veltrano.desktop";
// The icon the build puts next to the program.
inline constexpr char kDesktopLauncherIcon[] = "veltrano.png";

// The user's desktop folder as the session names it; empty when there is none on disk (the
// launcher is never a reason to make one).
QString userDesktopFolder();

// One argument of an Exec line, quoted by the Desktop Entry rules and then escaped as a string
// value of the file, so that any path reads back unchanged.
QString desktopExecArgument(const QString &argument);
// A string value of the file (Path=, Icon=): backslash, newline, tab and return escaped.
QString desktopStringValue(const QString &value);

// The launcher's text for the program at `programPath` with the icon at `iconPath`.
QByteArray desktopLauncherText(const QString &programPath, const QString &iconPath);

class DesktopLink {
public:
    // Defaults: the user's desktop folder and the running program.
    DesktopLink();
    DesktopLink(QString desktopFolder, QString programPath);

    // The launcher's path; empty without a desktop folder.
    QString path() const;
    // Whether anything stands at the path (a folder or a dangling link too).
    bool exists() const;
    // Writes the launcher atomically, executable by its owner and readable by all; false when
    // there is no desktop folder or the write fails (an older launcher then stays as it was).
    bool create() const;

private:
    QString _folder;
    QString _program;
};

} // namespace vx
