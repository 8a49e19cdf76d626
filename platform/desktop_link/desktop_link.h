// The program's launcher on the user's desktop: a freedesktop entry "Veltrano.desktop" in the
// desktop folder (the XDG user-dirs DESKTOP entry), pointing at the running program. A program
// whose folder a launcher cannot name (a "%", which GLib looks the program up with before it
// reads "%%", or bytes that are not UTF-8, which an entry cannot hold) is reached through a link
// of a plain name in the application's data folder.
// Thread contract: any thread; each call reads the file system afresh.
#pragma once

#include <QByteArray>
#include <QString>

namespace vx {

inline constexpr char kDesktopLauncherName[] = "Veltrano.desktop";
// The icon the build puts next to the program.
inline constexpr char kDesktopLauncherIcon[] = "veltrano.png";
// The link to the program's folder, in the application's data folder, for a folder a launcher
// cannot name.
inline constexpr char kProgramFolderLinkName[] = "program";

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

// Whether a launcher can name the path as it is: UTF-8, and no "%".
bool launcherCanName(const QByteArray &nativePath);

class DesktopLink {
public:
    // Defaults: the user's desktop folder, the running program (its path as the system gives
    // it, byte for byte) and the application's data folder.
    DesktopLink();
    DesktopLink(QString desktopFolder, QString programPath);
    DesktopLink(QString desktopFolder, QByteArray nativeProgramPath, QString dataFolder);

    // The launcher's path; empty without a desktop folder.
    QString path() const;
    // Whether anything stands at the path (a folder or a dangling link too).
    bool exists() const;
    // Writes the launcher atomically, executable by its owner and readable by all; false when
    // there is no desktop folder or the write fails (an older launcher then stays as it was).
    // For a program folder a launcher cannot name, first (re)points the data folder's link at
    // it; false when the link cannot be made or the program's own file name, or the data
    // folder, cannot be named either.
    bool create() const;

private:
    QString _folder;
    QByteArray _program;
    QString _dataFolder;
};

} // namespace vx
