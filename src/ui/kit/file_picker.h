// Picking a file to open and a place to save, through the toolkit's file dialogs. A dialog is
// opened with open() and awaited through its signal: never a nested event loop.
// Thread contract: UI thread only.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <stdexcept>
#include <utility>

class QWidget;

namespace vx {

enum class FileType { any, custom };

// A refused request (reserved characters in a name, custom without extensions, an empty path).
class FilePickerArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct PlatformFile {
    QString path;
    QString name() const;
    QUrl uri() const { return QUrl::fromLocalFile(path); }
    friend bool operator==(const PlatformFile &, const PlatformFile &) = default;
};

// One entry of the filter: the label the user reads and the patterns (";"-separated).
struct FileFilterSpec {
    QString label;
    QString pattern;
    friend bool operator==(const FileFilterSpec &, const FileFilterSpec &) = default;
};

class FilePicker {
public:
    // any: "All Files (*.*)" / "*.*"; custom: "Files (*.srt,*.vtt)" / "*.srt;*.vtt".
    static QList<FileFilterSpec> fileTypeFilterSpecs(FileType type, const std::optional<QStringList> &extensions);
    // The filter as the dialog takes it: the label's words, then the patterns in parentheses
    // separated by blanks. "*.*" becomes "*": here a file needs no dot to be a file.
    static QString dialogNameFilter(const FileFilterSpec &spec);
    // Refuses < > : / \ | ? * and the double quote.
    static void validateFileName(const QString &name);
    // The first allowed extension; else the suggested name's own; else none.
    static std::optional<QString> resolveDefaultExtension(const std::optional<QStringList> &extensions,
                                                          const std::optional<QString> &suggestedName);

    // None when cancelled or nothing was chosen.
    static QCoro::Task<std::optional<PlatformFile>>
    pickFile(QWidget *parent, FileType type, std::optional<QStringList> allowedExtensions = std::nullopt);
    // Writes `bytes` to the chosen place (created or replaced) and gives its file address; none
    // when cancelled. A failed write fails the call. An absolute `suggestedName` also names the
    // folder the dialog opens in.
    static QCoro::Task<std::optional<QUrl>> saveFile(QWidget *parent, QByteArray bytes, QString title,
                                                     QString suggestedName);
};

} // namespace vx
