/*
 * Runs the open and save dialogs as coroutines. Both build a QFileDialog that deletes itself on
 * close and wait for it through one helper, which turns accepting into a list of paths and
 * cancelling or destruction into an empty one. Filters are kept as pairs of label and pattern and
 * rewritten into Qt's form for the dialog. Saving then writes the bytes and gives back a local
 * file address.
 */
#include "src/ui/kit/file_picker.h"

#include "base/completer.h"
#include "src/ui/kit/focus_ring.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

namespace vx {

namespace {

// The files chosen when the dialog is accepted; empty when it is cancelled or destroyed from
// outside first. Read inside the signal: the dialog deletes itself once closed.
QCoro::Task<QStringList> chosenFiles(QFileDialog *dialog)
{
    Completer<QStringList> done;
    // The window the dialog stands over gets the keyboard back when it closes: with no window
    // manager to do it, no window would be active and every key would go nowhere.
    const QPointer<QWidget> over = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QObject::connect(dialog, &QDialog::finished, dialog, [done, dialog, over](int result) mutable {
        if (over && over->isVisible() && QApplication::activeWindow() != over)
            over->activateWindow();
        done.complete(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    // Covers a dialog destroyed without finishing, which would leave the caller waiting forever.
    // It also runs after a normal close, since the dialog deletes itself, so the answer given by
    // finished must be the one that stands.
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.complete(QStringList()); });
    // Whatever is beneath as it closes (a second start may have opened another video meanwhile)
    // gives the keys back to the control it was opened from.
    noteDialogOpener(dialog, over ? over->focusWidget() : nullptr);
    dialog->open();
    co_return co_await done.future();
}

QString lastPathPart(const QString &path)
{
    // Both separators count and the later one wins: "C:\a/b.srt" gives "b.srt". A path that ends
    // in a separator gives an empty string.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

} // namespace

QString PlatformFile::name() const
{
    return lastPathPart(path);
}

QList<FileFilterSpec> FilePicker::fileTypeFilterSpecs(FileType type, const std::optional<QStringList> &extensions)
{
    // Extensions are ignored for this type; only custom needs them.
    if (type == FileType::any)
        return {{QStringLiteral("All Files (*.*)"), QStringLiteral("*.*")}};
    if (!extensions || extensions->isEmpty())
        throw FilePickerArgumentError("If type is set to FileType.custom, allowedExtensions cannot be null or empty.");
    return {{QStringLiteral("Files (*.") + extensions->join(QStringLiteral(",*.")) + QLatin1Char(')'),
             QStringLiteral("*.") + extensions->join(QStringLiteral(";*."))}};
}

// "Files (*.srt,*.vtt)" with "*.srt;*.vtt" becomes "Files (*.srt *.vtt)". The label's own
// parentheses are cut first, because QFileDialog reads the patterns from parentheses in the filter
// text.
QString FilePicker::dialogNameFilter(const FileFilterSpec &spec)
{
    QString label = spec.label;
    // A label that starts with a parenthesis is kept whole, as cutting there would leave it empty.
    if (const qsizetype open = label.indexOf(QLatin1Char('(')); open > 0)
        label = label.left(open).trimmed();
    QStringList patterns = spec.pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString &pattern : patterns) {
        if (pattern == QLatin1String("*.*"))
            pattern = QStringLiteral("*");
    }
    return label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

void FilePicker::validateFileName(const QString &name)
{
    static const QString reserved = QStringLiteral("<>:/\\|?*\"");
    for (QChar c : name) {
        if (reserved.contains(c))
            throw FilePickerArgumentError("Reserved characters may not be used in file names. "
                                          "See the system's rules for naming files.");
    }
}

std::optional<QString> FilePicker::resolveDefaultExtension(const std::optional<QStringList> &extensions,
                                                           const std::optional<QString> &suggestedName)
{
    if (extensions && !extensions->isEmpty())
        return extensions->first();
    if (suggestedName) {
        // Reduced to the last part first, so a dot in a folder's name is not taken for the start
        // of an extension.
        const QString name = lastPathPart(*suggestedName);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // "a.tar.gz" gives "gz" and ".srt" gives "srt", while a name that ends in a dot gives
        // none.
        if (dot >= 0 && dot + 1 < name.size())
            return name.mid(dot + 1);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<PlatformFile>> FilePicker::pickFile(QWidget *parent, FileType type,
                                                              std::optional<QStringList> allowedExtensions)
{
    // Comes before the dialog is made, so custom without extensions throws and nothing is shown.
    const QList<FileFilterSpec> specs = fileTypeFilterSpecs(type, allowedExtensions);
    auto *dialog = new QFileDialog(parent, QStringLiteral("Select File"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(dialogNameFilter(specs.first()));
    // The helper runs up to its first suspension within this call, so the dialog opens here. Once
    // the wait below is over the dialog may already be deleted; only the returned paths are used
    // from then on.
    QCoro::Task<QStringList> answer = chosenFiles(dialog);
    const QStringList chosen = co_await std::move(answer);
    if (chosen.isEmpty())
        co_return std::nullopt;
    if (chosen.first().isEmpty())
        throw FilePickerArgumentError("path cannot be empty when creating WindowsPlatformFile");
    co_return PlatformFile{chosen.first()};
}

QCoro::Task<std::optional<QUrl>> FilePicker::saveFile(QWidget *parent, QByteArray bytes, QString title,
                                                      QString suggestedName)
{
    // An absolute suggestion names the folder the dialog opens in, then the file.
    QString folder;
    // "/videos/a.srt" splits into the folder "/videos" and the name "a.srt". This has to come
    // before validateFileName, which refuses the slash; a relative suggestion with a slash in it
    // is therefore refused.
    if (QDir::isAbsolutePath(suggestedName)) {
        const QFileInfo where(suggestedName);
        folder = where.absolutePath();
        suggestedName = where.fileName();
    }
    // An empty suggestion skips the name check, the preselected file and the default suffix.
    const std::optional<QString> suggested = suggestedName.isEmpty() ? std::nullopt : std::optional(suggestedName);
    if (suggested)
        validateFileName(*suggested);
    auto *dialog = new QFileDialog(parent, title.isEmpty() ? QStringLiteral("Save File") : title);
    if (!folder.isEmpty())
        dialog->setDirectory(folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(dialogNameFilter(fileTypeFilterSpecs(FileType::any, std::nullopt).first()));
    if (suggested)
        dialog->selectFile(*suggested);
    // The dialog adds this suffix to a name typed without one: with "a.srt" suggested, typing "b"
    // saves "b.srt".
    if (const auto extension = resolveDefaultExtension(std::nullopt, suggested))
        dialog->setDefaultSuffix(*extension);
    QCoro::Task<QStringList> answer = chosenFiles(dialog);
    const QStringList chosen = co_await std::move(answer);
    if (chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    const QString path = chosen.first();
    QSaveFile file(path);
    // QSaveFile writes to a temporary file, and commit() puts it in place of the chosen one. A
    // failed open or a short write stops before commit(), so a file already there keeps its old
    // content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write the chosen file: " + file.errorString().toStdString());
    co_return QUrl::fromLocalFile(path);
}

} // namespace vx
