/*
 * Builds label and value rows from what is known of a file, then lays them out as a column of
 * selectable texts. The rows are computed first and handed over finished, so the sheet itself
 * holds no rule about which facts to show. Each value sets its own height, once at construction
 * from the expected sheet width and again when a resize changes how its text wraps.
 */
#include "src/ui/player/file_info.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/i18n/ui_text.h"
#include "src/store/local_paths.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/theme.h"

#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace vx {

namespace {

constexpr int kValuePx = 14;
constexpr int kSheetPad = 24;

// A value that can be selected and copied as it is, and that wraps anywhere: a long path has no
// spaces to wrap at, and a label would cut it off.
class SelectableValue : public QTextEdit {
public:
    SelectableValue(const QString &text, QWidget *parent) : QTextEdit(parent)
    {
        setObjectName(QStringLiteral("vxFileInfoValue"));
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // With both scroll bars off, lines beyond the height would be out of sight, so the height
        // has to follow the wrapped text.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
        QFont body = font();
        body.setPixelSize(kValuePx);
        setFont(body);
        document()->setDocumentMargin(0);
        // Set as plain text, so a file name such as a<b>c shows its characters and is not read as
        // markup.
        setPlainText(text);
        // The sheet takes its height from its rows before it is laid out: measure at the width
        // the value will have in the sheet.
        document()->setTextWidth(kSheetWidth - 2 * kSheetPad);
        // Rounded up: a document 33.2 high gets 34 pixels, where 33 would cut into its last line.
        setFixedHeight(int(std::ceil(document()->size().height())));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextEdit::resizeEvent(event);
        fitHeight();
    }

private:
    // Wraps at the real viewport width and takes the height from the result. Setting the height
    // brings another resize, but at an unchanged width the measured height is the same, so the
    // comparison ends the cycle.
    void fitHeight()
    {
        document()->setTextWidth(viewport()->width());
        const int height = int(std::ceil(document()->size().height()));
        if (height != this->height())
            setFixedHeight(height);
    }
};

} // namespace

std::vector<FileInfoRow> fileInfoRows(const FileInfoFacts &facts)
{
    std::vector<FileInfoRow> rows;
    rows.push_back({UiText::fileName(), localFileName(facts.path)});
    if (const QString folder = localDirectory(facts.path); !folder.isEmpty())
        rows.push_back({UiText::subtitlePosition(), folder});
    // Tests for presence, not for a value above zero, so an empty file still gets its size row.
    if (facts.sizeBytes)
        rows.push_back({UiText::fileSize(), formatBytes(*facts.sizeBytes)});
    if (facts.duration.count() > 0)
        rows.push_back({UiText::durationLabel(), formatDuration(facts.duration)});
    if (facts.width && facts.height && *facts.width > 0)
        rows.push_back({UiText::resolution(), QString::number(*facts.width) + QStringLiteral(" × ") +
                                                  QString::number(*facts.height)});
    return rows;
}

FileInfoSheet::FileInfoSheet(const std::vector<FileInfoRow> &rows, QWidget *parent) : QWidget(parent)
{
    const ThemeRoles &t = currentTheme().roles();
    auto *column = new QVBoxLayout(this);
    // The side margins must stay the kSheetPad that a value subtracts twice for its first
    // measurement; otherwise that height is taken at the wrong width.
    column->setContentsMargins(kSheetPad, 4, kSheetPad, kSheetPad);
    column->setSpacing(4);
    bool first = true;
    for (const FileInfoRow &row : rows) {
        // The extra space goes before each row but the first, which keeps a label closer to its
        // own value than to the row above.
        if (!first)
            column->addSpacing(12);
        first = false;
        auto *label = new QLabel(row.label, this);
        label->setTextFormat(Qt::PlainText);
        QFont small = label->font();
        small.setPixelSize(12);
        label->setFont(small);
        QPalette muted = label->palette();
        muted.setColor(QPalette::WindowText, t.onSurfaceVariant);
        label->setPalette(muted);
        auto *value = new SelectableValue(row.value, this);
        column->addWidget(label);
        column->addWidget(value);
    }
    column->addStretch(1);
}

ModalRoute *openFileInfoSheet(Navigator &navigator, const std::vector<FileInfoRow> &rows)
{
    return openAdaptiveSheet(navigator, new FileInfoSheet(rows), UiText::fileInfo());
}

} // namespace vx
