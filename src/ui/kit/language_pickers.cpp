#include "src/ui/kit/language_pickers.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/store/languages.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/theme.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

namespace {

constexpr int kCodeRole = Qt::UserRole + 1;

QString checkMark()
{
    return QStringLiteral("  \u2713");
}

std::optional<QString> codeOf(const RouteResult &result)
{
    if (!result || !result->canConvert<QString>())
        return std::nullopt;
    return result->toString();
}

// Marks the navigator while the first translation's question is asked; later askers wait for it.
class AskedTargetLanguage final : public QObject {
public:
    using QObject::QObject;
    Completer<std::optional<QString>> answer;
};

// The top open route that belongs to no screen, if any.
ModalRoute *topScreenlessRoute(const Navigator &navigator)
{
    const std::vector<ModalRoute *> routes = navigator.modalRoutes();
    const auto top = std::find_if(routes.rbegin(), routes.rend(), [](ModalRoute *route) { return !route->owner(); });
    return top == routes.rend() ? nullptr : *top;
}

QCoro::Task<std::optional<QString>> sharedAnswer(CompleterFuture<std::optional<QString>> answer)
{
    const std::optional<QString> chosen = co_await answer;
    co_return chosen;
}

// Asks once `host` stands clear of routes of no screen, and hands the answer to whoever else asked.
QCoro::Task<std::optional<QString>> askTargetLanguageOnce(QPointer<Navigator> host, QStringList suggested,
                                                          QPointer<AskedTargetLanguage> asking)
{
    Completer<std::optional<QString>> answer = asking->answer;
    std::optional<QString> chosen;
    std::exception_ptr failure;
    try {
        for (;;) {
            ModalRoute *route = host ? topScreenlessRoute(*host) : nullptr;
            if (!route)
                break;
            CompleterFuture<RouteResult> closed = route->result();
            co_await closed;
        }
        if (host) {
            QCoro::Task<RouteResult> sheet
                = showAdaptiveSheet(*host, new TargetLanguageSheet(suggested), vx::tr(u"字幕翻译成哪种语言？"));
            const RouteResult result = co_await std::move(sheet);
            chosen = codeOf(result);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    delete asking.data();
    answer.complete(chosen);
    if (failure)
        std::rethrow_exception(failure);
    co_return chosen;
}

// Rows of the target-language sheet and of the full language list.
constexpr int kTargetRowHeight = 40;
constexpr int kLanguageRowHeight = 52;

// Enter and Space choose the row the keyboard stands on, as a click chooses the one under the
// pointer; the first showing brings the current row into view.
class PickerKeys final : public QObject {
public:
    PickerKeys(QListWidget *list, std::function<void(QListWidgetItem *)> choose)
        : QObject(list), _list(list), _choose(std::move(choose))
    {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _list)
            return false;
        if (event->type() == QEvent::Show && !_shown) {
            _shown = true;
            // Once the list has its size.
            QTimer::singleShot(0, this, [this] {
                if (QListWidgetItem *item = _list->currentItem())
                    _list->scrollToItem(item, QAbstractItemView::PositionAtCenter);
            });
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const bool chooses = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        if (!chooses || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        QListWidgetItem *item = _list->currentItem();
        if (!item || !(item->flags() & Qt::ItemIsEnabled) || key->isAutoRepeat())
            return true;
        _choose(item);
        return true;
    }

private:
    QListWidget *_list;
    std::function<void(QListWidgetItem *)> _choose;
    bool _shown = false;
};

// Space chooses in an open drop-down list as Enter does. The key is handed to the list as Enter,
// so the choice takes the drop-down's own path (the list closes, the box reports the choice).
class SelectKeys final : public QObject {
public:
    explicit SelectKeys(QAbstractItemView *view) : QObject(view), _view(view) { view->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _view || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Space || key->modifiers() != Qt::NoModifier)
            return false;
        const QModelIndex current = _view->currentIndex();
        if (key->isAutoRepeat() || !current.isValid() || !(current.flags() & Qt::ItemIsEnabled))
            return true;
        QKeyEvent enter(QEvent::ShortcutOverride, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(_view, &enter);
        return true;
    }

private:
    QAbstractItemView *_view;
};

constexpr int kSelectRowHeight = 36;
constexpr int kSelectRowPadding = 12;
constexpr qreal kSelectRowRadius = 6;

// The rows of an open drop-down list, drawn as a picker's: the row the keyboard (or the pointer)
// stands on filled and ringed, the value the box holds in the accent with the check mark at the
// row's end.
class SelectRows final : public QStyledItemDelegate {
public:
    explicit SelectRows(QComboBox *box) : QStyledItemDelegate(box), _box(box) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QFontMetrics metrics(option.font);
        const int text = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
        return {text + metrics.horizontalAdvance(checkMark()) + 2 * kSelectRowPadding,
                std::max(kSelectRowHeight, metrics.height() + 12)};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ThemeRoles &t = currentTheme().roles();
        const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
        const bool current = view && view->currentIndex() == index;
        const bool chosen = index.row() == _box->currentIndex();
        const QRectF row = QRectF(option.rect).adjusted(2, 1, -2, -1);
        if (current) {
            QColor fill = t.onSurface;
            fill.setAlphaF(0.12f);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(row, kSelectRowRadius, kSelectRowRadius);
            painter->restore();
            paintFocusRing(*painter, row, kSelectRowRadius);
        }
        QColor ink = chosen ? t.primary : t.onSurface;
        if (!(index.flags() & Qt::ItemIsEnabled))
            ink.setAlphaF(0.38f);
        const QFontMetrics metrics(option.font);
        const int markWidth = metrics.horizontalAdvance(checkMark());
        const QRect inner = option.rect.adjusted(kSelectRowPadding, 0, -kSelectRowPadding, 0);
        // Mirrored with the list: the text from where reading starts, the mark at the row's end.
        const QRect text = QStyle::visualRect(option.direction, option.rect, inner.adjusted(0, 0, -markWidth, 0));
        const QRect mark
            = QStyle::visualRect(option.direction, option.rect,
                                 QRect(inner.right() - markWidth + 1, inner.top(), markWidth, inner.height()));
        painter->save();
        painter->setFont(option.font);
        painter->setPen(ink);
        // The painter reads a plain right alignment against its own direction (a list right to
        // left would put the text back on the left, beside the mark): the edge is named absolutely.
        const Qt::Alignment start = QStyle::visualAlignment(option.direction, Qt::AlignLeft);
        painter->drawText(text, Qt::AlignVCenter | start | Qt::TextSingleLine,
                          metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        if (chosen)
            painter->drawText(mark, Qt::AlignCenter, checkMark().trimmed());
        painter->restore();
    }

private:
    QComboBox *_box;
};

} // namespace

void makePickerSelect(QComboBox *box)
{
    box->setItemDelegate(new SelectRows(box));
    new SelectKeys(box->view());
}

void makePickerList(QListWidget *list, int current, std::function<void(QListWidgetItem *)> choose)
{
    if (current >= 0 && current < list->count())
        list->setCurrentRow(current);
    list->setProperty(kFocusOnOpenProperty, true);
    auto *keys = new PickerKeys(list, choose);
    QObject::connect(list, &QListWidget::itemClicked, keys, [choose](QListWidgetItem *item) {
        if (item->flags() & Qt::ItemIsEnabled)
            choose(item);
    });
}

LanguageList::LanguageList(const QString &selected, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    mirrorMargins(this, layout, QMargins(24, 0, 8, 8)); // the rows line up with the sheet's title
    _list = new QListWidget(this);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(false);
    layout->addWidget(_list);
    const auto languages = targetLanguages();
    int index = 0;
    for (const Language &language : languages) {
        if (index == kCommonTargetLanguages) {
            auto *divider = new QListWidgetItem;
            divider->setFlags(Qt::NoItemFlags);
            divider->setSizeHint(QSize(0, 9));
            _list->addItem(divider);
            auto *line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setForegroundRole(QPalette::Mid);
            _list->setItemWidget(divider, line);
        }
        const QString code = QString::fromLatin1(language.code);
        const bool marked = code == selected;
        auto *item = new QListWidgetItem(QString::fromUtf8(language.label) + QLatin1Char('\n') + code
                                         + (marked ? checkMark() : QString()));
        item->setData(kCodeRole, code);
        // Two lines (the language's own name over its code) need a row of their own height;
        // measured by the list they came out one line high, cut and overlapping.
        item->setSizeHint(QSize(0, kLanguageRowHeight));
        if (marked)
            item->setForeground(currentTheme().roles().primary);
        _list->addItem(item);
        ++index;
    }
    makePickerList(_list, rowOf(selected), [this](QListWidgetItem *item) {
        const QVariant code = item->data(kCodeRole);
        if (code.isValid())
            closeRoute(this, code.toString());
    });
    setMinimumHeight(7 * kLanguageRowHeight);
}

int LanguageList::rowOf(const QString &code) const
{
    for (int row = 0; row < _list->count(); ++row) {
        if (_list->item(row)->data(kCodeRole).toString() == code)
            return row;
    }
    return -1;
}

std::optional<QString> LanguageList::markedCode() const
{
    for (int row = 0; row < _list->count(); ++row) {
        if (_list->item(row)->text().endsWith(checkMark()))
            return _list->item(row)->data(kCodeRole).toString();
    }
    return std::nullopt;
}

TargetLanguageSheet::TargetLanguageSheet(QStringList suggested, QWidget *parent)
    : QWidget(parent), _choices(std::move(suggested))
{
    _selected = _choices.isEmpty() ? QString() : _choices.first();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 16);
    column->setSpacing(8);
    auto *hint = new QLabel(vx::tr(u"之后可以随时在字幕面板里改。"), this);
    QFont font = hint->font();
    font.setPixelSize(12);
    hint->setFont(font);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(hint);
    _rows = new QListWidget(this);
    _rows->setFrameShape(QFrame::NoFrame);
    _rows->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(_rows, 1);
    auto *start = new QPushButton(vx::tr(u"开始翻译"), this);
    start->setObjectName(QStringLiteral("vxStartTranslation"));
    setButtonRole(start, "filled");
    column->addWidget(start);
    connect(start, &QPushButton::clicked, this, [this] { closeRoute(this, _selected); });
    render();
    makePickerList(_rows, int(_choices.indexOf(_selected)), [this](QListWidgetItem *item) {
        const QVariant code = item->data(kCodeRole);
        if (code.isValid())
            select(code.toString());
        else
            spawn(pickMore());
    });
}

void TargetLanguageSheet::select(const QString &code)
{
    _selected = code;
    render();
}

void TargetLanguageSheet::adoptPicked(const std::optional<QString> &code)
{
    if (!code)
        return;
    if (!_choices.contains(*code))
        _choices.append(*code);
    select(*code);
}

void TargetLanguageSheet::render()
{
    _rows->clear();
    for (const QString &code : _choices) {
        auto *item = new QListWidgetItem(languageLabel(code) + (code == _selected ? checkMark() : QString()));
        item->setData(kCodeRole, code);
        if (code == _selected)
            item->setForeground(currentTheme().roles().primary);
        _rows->addItem(item);
    }
    _rows->addItem(new QListWidgetItem(vx::tr(u"更多语言") + QStringLiteral("  \u203a")));
    // A few rows of a fixed height, all shown: the list must never scroll inside the sheet (a
    // height taken from the rows before the list is polished came out a few pixels per row).
    for (int row = 0; row < _rows->count(); ++row)
        _rows->item(row)->setSizeHint(QSize(0, kTargetRowHeight));
    _rows->setFixedHeight(kTargetRowHeight * _rows->count() + 2 * _rows->frameWidth());
    // The keyboard stays on the row it chose.
    const int chosen = int(_choices.indexOf(_selected));
    if (chosen >= 0)
        _rows->setCurrentRow(chosen);
}

QCoro::Task<void> TargetLanguageSheet::pickMore()
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        co_return;
    QPointer<TargetLanguageSheet> self(this);
    auto picking = pickLanguage(*navigator, _selected, vx::tr(u"字幕语言"));
    const std::optional<QString> code = co_await std::move(picking);
    // The sheet may have been closed meanwhile.
    if (self)
        self->adoptPicked(code);
}

QCoro::Task<std::optional<QString>> pickLanguage(Navigator &navigator, const QString &selected,
                                                 const std::optional<QString> &title)
{
    auto sheet = showAdaptiveSheet(navigator, new LanguageList(selected), title);
    co_return codeOf(co_await std::move(sheet));
}

QCoro::Task<std::optional<QString>> confirmTargetLanguage(Navigator &navigator, QStringList suggested)
{
    // A plain QObject subclass: findChild would take any child for it.
    for (QObject *child : navigator.children()) {
        if (auto *asking = dynamic_cast<AskedTargetLanguage *>(child))
            return sharedAnswer(asking->answer.future());
    }
    return askTargetLanguageOnce(&navigator, std::move(suggested), new AskedTargetLanguage(&navigator));
}

} // namespace vx
