/*
 * Builds the content of two modal sheets and pairs each with a coroutine that opens it, waits for
 * its route to close and turns the route's untyped result into a typed answer. The buttons do not
 * act on the run themselves: they close the route with a value, and whoever awaits the coroutine
 * acts on the answer. The confirmation sends a string, the menu an action as an int. The menu also
 * shares ownership of the preparer and replaces its rows at each change it reports, so it stays
 * current while open.
 */
#include "src/ui/player/whole_video_sheets.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/translate/whole_video_preparer.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/control_icons.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

namespace {

constexpr int kSheetSide = 24;
constexpr int kButtonGap = 8;
constexpr int kMenuRowHeight = 44;
// In logical pixels. signIcon draws into twice this many device pixels, and the menu row sets its
// icon size to the same value, so the sign is not scaled at double density.
constexpr int kSignSide = 20;

QString sheetTitle()
{
    return vx::tr(u"整片提前翻译");
}

// The controls' own pause and play signs: a font need not have the symbol characters.
QIcon signIcon(ControlIcon sign, const QColor &color)
{
    // With a side of 20 this is a 40 by 40 pixmap at ratio 2, so the painter works in coordinates
    // from 0 to 20. The ratio has to be set before the painter is opened.
    QPixmap pixmap(kSignSide * 2, kSignSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintControlIcon(painter, QRectF(0, 0, kSignSide, kSignSide), sign, color);
    // The painter lets go of the pixmap before the icon takes its copy.
    painter.end();
    return QIcon(pixmap);
}

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    // A palette role, not a fixed colour, so the label follows its palette.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

WholeVideoConfirmSheet::WholeVideoConfirmSheet(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kSheetSide, 0, kSheetSide, 16);
    column->setSpacing(16);

    // The body scrolls: a short window still shows the buttons under it.
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own: Tab goes to the buttons, and the body's text is read, not chosen.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The body takes the viewport's width, so the wrapped labels reflow; with the horizontal bar
    // off, text wider than the viewport could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sheet's own colour shows through the scrolling body.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    auto *text = new QVBoxLayout(body);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(8);
    auto *hint = new QLabel(UiText::wholeVideoHint(), body);
    hint->setWordWrap(true);
    text->addWidget(hint);
    text->addWidget(mutedLabel(UiText::wholeVideoDesktop(), body));
    text->addStretch(1);
    scroll->setWidget(body);
    scroll->setMinimumHeight(body->sizeHint().height());
    // The stretch factor gives spare height to the body and keeps the buttons at the bottom edge.
    column->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonGap);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(vx::tr(u"取消"), this);
    setButtonRole(cancel, "text");
    auto *start = new QPushButton(UiText::startWholeVideo(), this);
    start->setObjectName(QStringLiteral("vxStartWholeVideo"));
    setButtonRole(start, "filled");
    start->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(start);
    column->addLayout(buttons);
    // Opens on its first control as the other sheets do; a start, which spends the account's
    // time, is one deliberate Tab further.
    cancel->setProperty(kFocusOnOpenProperty, true);
    // Closes without a value, which showWholeVideoConfirm reports as none, just like a dismissal.
    connect(cancel, &QPushButton::clicked, this, [this] { closeRoute(this); });
    connect(start, &QPushButton::clicked, this,
            [this] { closeRoute(this, QVariant(QString::fromLatin1(kWholeVideoStart))); });
    _start = start;
    _cancel = cancel;
}

// The preparer must not be null: it is connected to and dereferenced here, and showWholeVideoMenu
// checks it beforehand. The label and the row layout are made before the first rebuild, which
// fills both.
WholeVideoMenuSheet::WholeVideoMenuSheet(std::shared_ptr<WholeVideoPreparer> preparer, QString lead, QWidget *parent)
    : QWidget(parent), _preparer(std::move(preparer)), _lead(std::move(lead))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kSheetSide, 0, kSheetSide, 16);
    column->setSpacing(8);
    _text = mutedLabel(QString(), this);
    column->addWidget(_text);
    _rows = new QVBoxLayout;
    _rows->setSpacing(0);
    column->addLayout(_rows);
    column->addStretch(1);
    connect(_preparer.get(), &ChangeNotifier::changed, this, &WholeVideoMenuSheet::rebuild);
    rebuild();
}

QString WholeVideoMenuSheet::text() const
{
    return _text->text();
}

// The pointer holds only until the next rebuild, which makes new widgets even for actions that
// stay on offer.
QWidget *WholeVideoMenuSheet::row(WholeVideoMenuAction action) const
{
    const auto found = std::find_if(_rowWidgets.begin(), _rowWidgets.end(),
                                    [action](const auto &entry) { return entry.first == action; });
    return found == _rowWidgets.end() ? nullptr : found->second;
}

// Makes the new rows first and retires the old ones last, so that the focus can pass from an old
// row to a new one while both exist.
void WholeVideoMenuSheet::rebuild()
{
    _text->setText(UiText::wholeVideoRowText(_preparer.get(), _lead).value_or(QString()));
    // The run reports its progress all along: the row the keys stand on stays theirs.
    std::vector<QWidget *> old;
    for (auto &[action, widget] : _rowWidgets)
        old.push_back(widget);
    const KeptFocus kept = keepFocus(old);
    _rowWidgets.clear();
    for (const WholeVideoMenuAction action : wholeVideoMenuActions(*_preparer)) {
        // A two-way choice: whatever is not pause gets the text, sign and name of resume. A third
        // action would need its own case here and in showWholeVideoMenu.
        const bool pause = action == WholeVideoMenuAction::pause;
        auto *row = new QPushButton(pause ? UiText::pauseWholeVideo() : UiText::resumeWholeVideo(), this);
        setButtonRole(row, "text");
        row->setIcon(signIcon(pause ? ControlIcon::pause : ControlIcon::play, currentTheme().roles().primary));
        row->setIconSize(QSize(kSignSide, kSignSide));
        row->setMinimumHeight(kMenuRowHeight);
        row->setStyleSheet(QStringLiteral("text-align: left;"));
        connect(row, &QPushButton::clicked, this, [this, action] { closeRoute(this, QVariant(int(action))); });
        row->setObjectName(pause ? QStringLiteral("vxPauseWholeVideo") : QStringLiteral("vxResumeWholeVideo"));
        _rows->addWidget(row);
        _rowWidgets.emplace_back(action, row);
    }
    std::vector<QWidget *> rows;
    for (auto &[action, widget] : _rowWidgets)
        rows.push_back(widget);
    // Opens on its first row as the other sheets do.
    if (!rows.empty())
        rows.front()->setProperty(kFocusOnOpenProperty, true);
    if (kept.kept())
        restoreFocus(kept, rows);
    for (QWidget *widget : old) {
        // Taken out of the layout here, so adjustSize below measures the new rows alone, however
        // long the old widget lives on.
        _rows->removeWidget(widget);
        retire(widget);
    }
    adjustSize();
}

QCoro::Task<std::optional<QString>> showWholeVideoConfirm(QPointer<QWidget> context)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        co_return std::nullopt;
    ModalRoute *route = openAdaptiveSheet(*navigator, new WholeVideoConfirmSheet, sheetTitle());
    // A start confirmed for a video that was replaced meanwhile would start nothing.
    route->setOwner(context);
    // The future is copied out of the route before the wait, and the route is not touched after
    // it, when it may be gone.
    CompleterFuture<RouteResult> closed = route->result();
    const RouteResult result = co_await closed;
    if (result && result->toString() == QLatin1String(kWholeVideoStart))
        co_return QString::fromLatin1(kWholeVideoStart);
    co_return std::nullopt;
}

QCoro::Task<std::optional<WholeVideoMenuAction>>
showWholeVideoMenu(QPointer<QWidget> context, std::shared_ptr<WholeVideoPreparer> preparer, QString lead)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator || !preparer)
        co_return std::nullopt;
    ModalRoute *route
        = openAdaptiveSheet(*navigator, new WholeVideoMenuSheet(std::move(preparer), std::move(lead)), sheetTitle());
    route->setOwner(context);
    CompleterFuture<RouteResult> closed = route->result();
    const RouteResult result = co_await closed;
    if (!result || !result->canConvert<int>())
        co_return std::nullopt;
    // Compared with the known actions instead of cast, so a number that matches neither gives none
    // and not an invalid enum value.
    const int value = result->toInt();
    if (value == int(WholeVideoMenuAction::pause))
        co_return WholeVideoMenuAction::pause;
    if (value == int(WholeVideoMenuAction::resume))
        co_return WholeVideoMenuAction::resume;
    co_return std::nullopt;
}

} // namespace vx
