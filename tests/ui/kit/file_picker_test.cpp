/*
 * Checks the file picker from its text rules to complete runs of its open and save dialogs. The
 * first tests call the filter, name and extension helpers directly. The others start a pick or
 * save task, find the dialog it opens among the application's windows, answer it as a user would,
 * and then run the task to its end for the result. The dialog must be answered before the task is
 * run to completion, since the task waits for that answer.
 */
#include "src/ui/kit/file_picker.h"

#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

TEST(FilePickerTest, FilterSpecsKeepTheLabelApartFromTheDialogSyntax)
{
    const auto any = FilePicker::fileTypeFilterSpecs(FileType::any, std::nullopt);
    EXPECT_EQ(any, (QList<FileFilterSpec>{{"All Files (*.*)", "*.*"}}));
    // The pattern for all files becomes a single star, because the dialog would match the dotted
    // form only against names that contain a dot.
    EXPECT_EQ(FilePicker::dialogNameFilter(any.first()), QStringLiteral("All Files (*)"));

    const auto subtitles = FilePicker::fileTypeFilterSpecs(FileType::custom, QStringList{"srt", "vtt"});
    EXPECT_EQ(subtitles, (QList<FileFilterSpec>{{"Files (*.srt,*.vtt)", "*.srt;*.vtt"}}));
    // The dialog reads the patterns inside the parentheses, separated by blanks.
    EXPECT_EQ(FilePicker::dialogNameFilter(subtitles.first()), QStringLiteral("Files (*.srt *.vtt)"));

    // A custom type has to come with extensions; a missing list and an empty one are refused
    // alike.
    EXPECT_THROW(FilePicker::fileTypeFilterSpecs(FileType::custom, std::nullopt), FilePickerArgumentError);
    EXPECT_THROW(FilePicker::fileTypeFilterSpecs(FileType::custom, QStringList{}), FilePickerArgumentError);
}

TEST(FilePickerTest, NamesAndDefaultExtensions)
{
    // Each name holds one forbidden character, so a failure points at the character that slipped
    // through. Blanks, parentheses and several dots stay allowed, as the name after the loop
    // shows.
    for (const char *bad : {"a<b", "a>b", "c:d", "a/b", "a\\b", "a|b", "what?", "st*r", "say \"hi\""})
        EXPECT_THROW(FilePicker::validateFileName(QString::fromUtf8(bad)), FilePickerArgumentError) << bad;
    EXPECT_NO_THROW(FilePicker::validateFileName(QStringLiteral("clip (2).de.srt")));

    // The first listed extension wins even over a name that carries its own. Without a list, or
    // with an empty one, the part after the last dot is used, so clip.de.vtt gives vtt, while a
    // name ending in a dot or having none gives nothing.
    EXPECT_EQ(FilePicker::resolveDefaultExtension(QStringList{"srt", "vtt"}, QStringLiteral("x.txt")),
              QStringLiteral("srt"));
    EXPECT_EQ(FilePicker::resolveDefaultExtension(QStringList{}, QStringLiteral("clip.de.vtt")), QStringLiteral("vtt"));
    EXPECT_EQ(FilePicker::resolveDefaultExtension(std::nullopt, QStringLiteral("clip.")), std::nullopt);
    EXPECT_EQ(FilePicker::resolveDefaultExtension(std::nullopt, QStringLiteral("clip")), std::nullopt);
    EXPECT_EQ(FilePicker::resolveDefaultExtension(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(PlatformFile{QStringLiteral("/v/a b.mkv")}.name(), QStringLiteral("a b.mkv"));
}

// Polls the top-level windows until a file dialog is visible, as it may appear only after events
// have run. Returns null when the wait runs out, so callers must check before using it. With
// several dialogs visible the last one found is returned, so tests keep one open at a time.
QFileDialog *openDialog()
{
    QFileDialog *found = nullptr;
    waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                found = d;
        }
        return found != nullptr;
    });
    return found;
}

// Every test gets its own folder, deleted with its contents afterwards, and its own parent widget.
class FilePickerDialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QWidget parent;
};

// The window the dialog stood over is the active one again once it closes, whichever way: with
// no window manager to do it, the keys would otherwise go nowhere.
TEST_F(FilePickerDialogTest, ClosingTheDialogActivatesTheWindowItStoodOver)
{
    parent.show();
    QApplication::setActiveWindow(&parent);
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "saved" : "cancelled");
        auto saving = FilePicker::saveFile(&parent, "x", {}, dir.filePath(QStringLiteral("clip.srt")));
        QFileDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->activateWindow();
        // The dialog must really be the active window first; otherwise the parent could have
        // stayed active throughout and the last check would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == dialog; }));
        // QFileDialog makes accept protected while QDialog has it public, hence the cast. The call
        // is virtual, so the file dialog's own version still runs.
        accept ? static_cast<QDialog *>(dialog)->accept() : dialog->reject();
        EXPECT_EQ(test::runTask(std::move(saving)).has_value(), accept);
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &parent; }));
    }
}

TEST_F(FilePickerDialogTest, PickingAnswersThroughTheDialogSignal)
{
    const QString file = dir.filePath(QStringLiteral("movie.mkv"));
    // The file has to exist, because a dialog in existing-file mode does not accept a name it
    // cannot find.
    test::writeFileBytes(file, "x");
    auto picking = FilePicker::pickFile(&parent, FileType::any);
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select File"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->setDirectory(dir.path());
    dialog->selectFile(file);
    static_cast<QDialog *>(dialog)->accept();
    const auto picked = test::runTask(std::move(picking));
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->path, file);
}

TEST_F(FilePickerDialogTest, CancellingOrClosingFromOutsideGivesNone)
{
    auto cancelled = FilePicker::pickFile(&parent, FileType::custom, QStringList{"srt", "vtt"});
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_EQ(test::runTask(std::move(cancelled)), std::nullopt);

    // Deleting the dialog sends no answer from a user, yet the task must still finish with none
    // instead of waiting for good.
    auto destroyed = FilePicker::pickFile(&parent, FileType::any);
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    delete dialog;
    EXPECT_EQ(test::runTask(std::move(destroyed)), std::nullopt);
}

TEST_F(FilePickerDialogTest, SavingWritesTheBytesWhereTheUserChose)
{
    const QString target = dir.filePath(QStringLiteral("out.srt"));
    auto saving = FilePicker::saveFile(&parent, QByteArray("1\n00:00:01,000 --> 00:00:02,000\nhi\n"),
                                       QStringLiteral("Export subtitles"), QStringLiteral("clip.srt"));
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // No extension list was passed, so the suffix comes from the proposed name, clip.srt.
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("srt"));
    dialog->setDirectory(dir.path());
    // The chosen name differs from the proposed one, which shows that the bytes go where the user
    // pointed.
    dialog->selectFile(target);
    static_cast<QDialog *>(dialog)->accept();
    const auto uri = test::runTask(std::move(saving));
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->toLocalFile(), target);
    EXPECT_EQ(test::readFileBytes(target), QByteArray("1\n00:00:01,000 --> 00:00:02,000\nhi\n"));

    // The colon makes the name invalid, so the call fails with no dialog to answer. The check
    // wraps both the call and the run of its task, so the error may surface from either.
    EXPECT_THROW(test::runTask(FilePicker::saveFile(&parent, {}, {}, QStringLiteral("a:b.srt"))),
                 FilePickerArgumentError);
}

} // namespace
} // namespace vx
