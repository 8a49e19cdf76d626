/*
 * Asks where the user first heard of the product and sends the answer through AcquisitionApi as
 * soon as a chip is clicked. showAcquisitionSurvey puts the sheet in a scroll area, waits for its
 * route to close and turns the result into a notice, a metric or a background skip. Inside the
 * sheet, choose, saveDetails and skip return early while a request runs; otherwise they spawn a
 * static task that goes through run, which sets the busy flag and error code and redraws. The
 * tasks hold the sheet by QPointer, since it can be gone after a wait, while the shared outcome
 * outlives it.
 */
#include "src/ui/account/acquisition_survey.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace vx {

namespace {

// Chips that wrap onto the next line when the row is full.
class FlowLayout : public QLayout {
public:
    // Margins must stay zero: arrange works on the full rectangle and does not subtract them.
    FlowLayout(QWidget *parent, int spacing) : QLayout(parent), _spacing(spacing) { setContentsMargins(0, 0, 0, 0); }
    ~FlowLayout() override
    {
        // The layout owns its items but not the chips, which belong to their parent widget. The
        // loop ends when takeAt answers null on the empty list.
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem *item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    // QList::value gives null past the end, which is how Qt detects the last item when it walks a
    // layout.
    QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override
    {
        return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the code that places the chips, so the height asked for matches the rows drawn
    // at that width.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    // The size of the largest single chip rather than of a row, so the sheet may narrow until each
    // chip has its own line.
    QSize minimumSize() const override
    {
        QSize size;
        for (QLayoutItem *item : _items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    // Places items left to right and returns the height used. With width 200, spacing 8 and three
    // chips of 90x30, the first two start at 0 and 98; the third would end at 286, so it moves to
    // y 38 and the result is 68.
    int arrange(const QRect &rect, bool apply) const
    {
        int x = rect.x();
        int y = rect.y();
        int lineHeight = 0;
        for (QLayoutItem *item : _items) {
            const QSize hint = item->sizeHint();
            // QRect::right() is one less than the true edge, hence the + 1. A line height of 0
            // means the line is still empty: a chip wider than the row stays there and overflows
            // instead of leaving a blank line above it.
            if (x + hint.width() > rect.right() + 1 && lineHeight > 0) {
                x = rect.x();
                y += lineHeight + _spacing;
                lineHeight = 0;
            }
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + _spacing;
            lineHeight = std::max(lineHeight, hint.height());
        }
        return y + lineHeight - rect.y();
    }

    QList<QLayoutItem *> _items;
    int _spacing;
};

// Both variants share border width, radius and padding, so selecting a chip does not change its
// frame, only its colours.
QString chipStyle(bool selected)
{
    const ThemeRoles &t = currentTheme().roles();
    if (selected)
        return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %1; border-radius: 8px;"
                              " padding: 6px 12px; } QPushButton:disabled { color: %3; }")
            .arg(t.secondaryContainer.name(), t.onSecondaryContainer.name(), t.onSurfaceVariant.name());
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                          " padding: 6px 12px; } QPushButton:disabled { color: %3; border-color: %3; }")
        .arg(t.onSurface.name(), t.outline.name(), t.outlineVariant.name());
}

} // namespace

// Creates every widget once; refresh, called last, decides what is visible, enabled and written on
// the chips. A null outcome is replaced by a private one so that the tasks can write to it
// unchecked.
AcquisitionSurveySheet::AcquisitionSurveySheet(std::shared_ptr<AcquisitionApi> api,
                                               std::optional<AcquisitionState> state, AcquisitionTrack track,
                                               QString trigger, std::shared_ptr<AcquisitionSurveyOutcome> outcome,
                                               QWidget *parent)
    : QWidget(parent), _api(std::move(api)), _state(std::move(state)), _track(std::move(track)),
      _trigger(std::move(trigger)), _outcome(outcome ? std::move(outcome) : std::make_shared<AcquisitionSurveyOutcome>())
{
    setObjectName(QStringLiteral("acquisition-sheet"));
    // A stored source that is not in the known list is not preselected, and the sheet then opens
    // as unanswered.
    if (_state && _state->source && acquisitionSource(*_state->source))
        _chosen = _state->source;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 8, 24, 20);
    column->setSpacing(14);

    auto *lead = new QLabel(vx::tr(u"选填，选择即保存。"), this);
    lead->setObjectName(QStringLiteral("acquisition-lead"));
    QFont small = lead->font();
    small.setPixelSize(12);
    lead->setFont(small);
    lead->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(lead);

    auto *chips = new QWidget(this);
    auto *flow = new FlowLayout(chips, 8);
    for (const AcquisitionSource &source : acquisitionSources()) {
        const QString id = QString::fromLatin1(source.id);
        auto *chip = new QPushButton(chips);
        chip->setObjectName(QStringLiteral("acquisition-") + id);
        chip->setCursor(Qt::PointingHandCursor);
        // The id is captured by value because the loop variable is gone by the time of the click.
        connect(chip, &QPushButton::clicked, this, [this, id] { choose(id); });
        flow->addWidget(chip);
        _chips[id] = chip;
    }
    column->addWidget(chips);

    _fields = new QWidget(this);
    auto *fields = new QVBoxLayout(_fields);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(6);
    _detailLabel = new QLabel(_fields);
    _detailLabel->setWordWrap(true);
    fields->addWidget(_detailLabel);
    _detail = new QLineEdit(_fields);
    _detail->setObjectName(QStringLiteral("acquisition-detail"));
    _detail->setMaxLength(kAcquisitionTextMax);
    _detailLabel->setBuddy(_detail);
    fields->addWidget(_detail);
    fields->addSpacing(8);
    auto *wantedLabel = new QLabel(vx::tr(u"你想用它翻译什么视频？（选填）"), _fields);
    wantedLabel->setWordWrap(true);
    fields->addWidget(wantedLabel);
    _wanted = new QLineEdit(_fields);
    _wanted->setObjectName(QStringLiteral("acquisition-wanted"));
    _wanted->setMaxLength(kAcquisitionTextMax);
    _wanted->setPlaceholderText(vx::tr(u"比如视频网址或网站名"));
    wantedLabel->setBuddy(_wanted);
    fields->addWidget(_wanted);
    column->addWidget(_fields);
    if (_state) {
        // Filled in after the maximum length is set, so longer stored text is cut to the limit.
        _detail->setText(_state->detail);
        _wanted->setText(_state->wanted);
    }
    // "Next" on the detail field, "done" on the last one.
    connect(_detail, &QLineEdit::returnPressed, this, [this] { _wanted->setFocus(); });
    connect(_wanted, &QLineEdit::returnPressed, this, &AcquisitionSurveySheet::saveDetails);

    auto *last = new QHBoxLayout;
    last->setSpacing(8);
    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("acquisition-status"));
    _status->setWordWrap(true);
    // The stretch gives the status the spare width and keeps the buttons at the right end.
    last->addWidget(_status, 1);
    _skip = new QPushButton(vx::tr(u"跳过"), this);
    _skip->setObjectName(QStringLiteral("acquisition-skip"));
    setButtonRole(_skip, "text");
    connect(_skip, &QPushButton::clicked, this, &AcquisitionSurveySheet::skip);
    _close = new QPushButton(vx::tr(u"关闭"), this);
    _close->setObjectName(QStringLiteral("acquisition-close"));
    setButtonRole(_close, "text");
    connect(_close, &QPushButton::clicked, this, [this] { closeRoute(this, QString::fromLatin1(kSurveyClosed)); });
    _done = new QPushButton(vx::tr(u"不用了"), this);
    _done->setObjectName(QStringLiteral("acquisition-done"));
    setButtonRole(_done, "text");
    connect(_done, &QPushButton::clicked, this, &AcquisitionSurveySheet::closeSheet);
    _save = new QPushButton(vx::tr(u"保存"), this);
    _save->setObjectName(QStringLiteral("acquisition-save"));
    setButtonRole(_save, "filled");
    connect(_save, &QPushButton::clicked, this, &AcquisitionSurveySheet::saveDetails);
    for (QPushButton *button : {_skip, _close, _done, _save})
        last->addWidget(button);
    column->addLayout(last);
    // Extra height stays below the buttons rather than opening gaps between the rows.
    column->addStretch(1);
    refresh();
}

QString AcquisitionSurveySheet::statusText() const
{
    return _status->text();
}

void AcquisitionSurveySheet::setError(const std::optional<QString> &code)
{
    _errorCode = code;
}

// Redraws everything from _chosen, _busy, _errorCode and _trigger. Call it after changing one of
// them, as nothing else updates the widgets.
void AcquisitionSurveySheet::refresh()
{
    const ThemeRoles &t = currentTheme().roles();
    for (const auto &[id, chip] : _chips) {
        const bool selected = _chosen == id;
        const std::optional<QString> label = acquisitionSourceLabel(id);
        chip->setText(selected ? QStringLiteral("✓ ") + label.value_or(id) : label.value_or(id));
        chip->setStyleSheet(chipStyle(selected));
        chip->setEnabled(!_busy);
        chip->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    }
    // Null when nothing is chosen; the detail field appears only for a source that has a question
    // of its own.
    const AcquisitionSource *source = _chosen ? acquisitionSource(*_chosen) : nullptr;
    _fields->setVisible(_chosen.has_value());
    const bool hasQuestion = source && source->question;
    _detailLabel->setVisible(hasQuestion);
    _detail->setVisible(hasQuestion);
    if (hasQuestion) {
        _detailLabel->setText(vx::tr(QStringView(source->question)));
        _detail->setPlaceholderText(vx::tr(QStringView(source->hint)));
    }
    _detail->setEnabled(!_busy);
    _wanted->setEnabled(!_busy);
    const bool afterCue = _trigger == QLatin1String(kAcquisitionAfterCue);
    // An unanswered sheet offers skip after a viewing and close from the account screen; once
    // there is an answer, done and save replace both. Close is not disabled while busy, so the
    // sheet can be left during a first save.
    _skip->setVisible(!_chosen && afterCue);
    _close->setVisible(!_chosen && !afterCue);
    _done->setVisible(_chosen.has_value());
    _save->setVisible(_chosen.has_value());
    _skip->setEnabled(!_busy);
    _done->setEnabled(!_busy);
    _save->setEnabled(!_busy);

    QString text;
    QColor colour = t.onSurfaceVariant;
    // Progress takes precedence over an error, and with neither the line is emptied.
    if (_busy) {
        text = vx::tr(u"处理中…");
    } else if (_errorCode) {
        text = (*_errorCode == QLatin1String("network") || *_errorCode == QLatin1String("timeout"))
            ? vx::tr(u"连不上 Veltrano，请检查网络连接后重试。")
            : vx::tr(u"没能保存，请稍后重试。");
        colour = t.error;
    }
    QPalette palette = _status->palette();
    palette.setColor(QPalette::WindowText, colour);
    _status->setPalette(palette);
    // Compared first, so that a refresh which leaves the text as it was is not announced again.
    if (_status->text() != text) {
        _status->setText(text);
        _status->setAccessibleName(text);
        // Screen readers hear the new status as it changes.
        QAccessibleEvent event(_status, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

// Clears the old error, runs the request and redraws on both ends. The answer is also false when
// the sheet vanished meanwhile, so callers must test their own pointer before touching it.
QCoro::Task<bool> AcquisitionSurveySheet::run(QString action, std::function<QCoro::Task<void>()> request)
{
    QPointer<AcquisitionSurveySheet> self(this);
    _busy = true;
    _errorCode.reset();
    refresh();
    try {
        // The closure's captures live in `request`, which this coroutine's frame keeps until the
        // request has finished.
        auto running = request();
        co_await std::move(running);
    } catch (const AcquisitionRequestException &error) {
        if (!self)
            co_return false;
        trackAcquisition(_track, QStringLiteral("failed"), _trigger, action, &error);
        _errorCode = error.code;
        _busy = false;
        refresh();
        co_return false;
    } catch (...) {
        // Other exceptions go on to the caller without an error line, but busy is cleared first,
        // or the form would stay locked.
        if (self) {
            _busy = false;
            refresh();
        }
        throw;
    }
    if (!self)
        co_return false;
    _busy = false;
    refresh();
    co_return true;
}

// Clicking the current answer again sends nothing. QCoro tasks start at once, so busy is normally
// set before this returns and a quick second click is dropped.
void AcquisitionSurveySheet::choose(const QString &id)
{
    if (_busy || _chosen == id)
        return;
    spawn(chooseTask(QPointer<AcquisitionSurveySheet>(this), id));
}

QCoro::Task<void> AcquisitionSurveySheet::chooseTask(QPointer<AcquisitionSurveySheet> self, QString id)
{
    if (!self)
        co_return;
    // Set before the request, so that dismissing the sheet during the save does not also send a
    // skip.
    self->_outcome->settled = true;
    std::shared_ptr<AcquisitionApi> api = self->_api;
    // Only the wanted text goes along: the detail answers the question of the previous source.
    const QString wanted = self->_wanted->text();
    auto running = self->run(QStringLiteral("save"), [api, id, wanted]() -> QCoro::Task<void> {
        auto saving = api->save(id, wanted);
        co_await std::move(saving);
    });
    std::shared_ptr<AcquisitionSurveyOutcome> outcome = self->_outcome;
    const bool saved = co_await std::move(running);
    if (!self)
        co_return;
    if (saved) {
        trackAcquisition(self->_track, QStringLiteral("saved"), self->_trigger);
        self->_savedHere = true;
        // The selection moves only after the save succeeded; on failure the previous chip stays
        // marked.
        self->_chosen = id;
        self->_detail->clear();
        // run redrew before _chosen changed, so the new selection needs another pass.
        self->refresh();
    } else if (!self->_savedHere && !(self->_state && self->_state->source)) {
        // Nothing is stored from now or earlier, so a dismissal counts as unanswered again. If the
        // first pick fails, settled goes back to false; if changing a saved answer fails, it stays
        // true.
        outcome->settled = false;
    }
}

// Also reached with Enter in the last field. The check for an answer is what lets the task
// dereference _chosen.
void AcquisitionSurveySheet::saveDetails()
{
    if (_busy || !_chosen)
        return;
    spawn(saveDetailsTask(QPointer<AcquisitionSurveySheet>(this)));
}

QCoro::Task<void> AcquisitionSurveySheet::saveDetailsTask(QPointer<AcquisitionSurveySheet> self)
{
    if (!self)
        co_return;
    std::shared_ptr<AcquisitionApi> api = self->_api;
    const QString id = *self->_chosen;
    const QString wanted = self->_wanted->text();
    const QString detail = self->_detail->text();
    auto running = self->run(QStringLiteral("save"), [api, id, wanted, detail]() -> QCoro::Task<void> {
        auto saving = api->save(id, wanted, detail);
        co_await std::move(saving);
    });
    const bool saved = co_await std::move(running);
    // On failure the sheet stays open with the typed text and the error line, ready for another
    // try.
    if (!self || !saved)
        co_return;
    trackAcquisition(self->_track, QStringLiteral("detail_saved"), self->_trigger);
    closeRoute(self, QString::fromLatin1(kSurveyThanks));
}

void AcquisitionSurveySheet::skip()
{
    if (_busy)
        return;
    spawn(skipTask(QPointer<AcquisitionSurveySheet>(this)));
}

QCoro::Task<void> AcquisitionSurveySheet::skipTask(QPointer<AcquisitionSurveySheet> self)
{
    if (!self)
        co_return;
    std::shared_ptr<AcquisitionApi> api = self->_api;
    auto running = self->run(QStringLiteral("skip"), [api]() -> QCoro::Task<void> {
        auto skipping = api->skip();
        co_await std::move(skipping);
    });
    const bool skipped = co_await std::move(running);
    // A sheet already hidden must not close a route or report a skip.
    if (!self || !skipped || !self->isVisible())
        co_return;
    // Unlike in chooseTask, set only after success: a failed skip leaves the survey unsettled.
    self->_outcome->settled = true;
    trackAcquisition(self->_track, QStringLiteral("skipped"), self->_trigger);
    closeRoute(self, QString::fromLatin1(kSurveySkipped));
}

void AcquisitionSurveySheet::closeSheet()
{
    // Thanks only for a save made in this sheet; an answer from an earlier visit closes without a
    // notice.
    closeRoute(this, QString::fromLatin1(_savedHere ? kSurveyThanks : kSurveyClosed));
}

namespace {

// Takes its arguments by value because it runs on after the sheet has closed. Nobody waits for it,
// so failures end up as metrics only.
QCoro::Task<void> skipInBackground(std::shared_ptr<AcquisitionApi> api, AcquisitionTrack track, QString trigger)
{
    try {
        auto skipping = api->skip();
        co_await std::move(skipping);
    } catch (const AcquisitionRequestException &error) {
        trackAcquisition(track, QStringLiteral("failed"), trigger, QStringLiteral("skip"), &error);
    } catch (...) {
        // trackAcquisition takes an AcquisitionRequestException, so anything else is reported
        // under the code "network".
        const AcquisitionRequestException network(QStringLiteral("network"), std::nullopt);
        trackAcquisition(track, QStringLiteral("failed"), trigger, QStringLiteral("skip"), &network);
    }
}

} // namespace

QCoro::Task<bool> showAcquisitionSurvey(QPointer<QWidget> context, std::shared_ptr<AcquisitionApi> api,
                                        std::optional<AcquisitionState> state, AcquisitionTrack track,
                                        QString trigger)
{
    if (!context || !context->isVisible() || !api)
        co_return false;
    // Held weakly, as the navigator may be gone by the time the sheet closes.
    QPointer<Navigator> navigator = Navigator::of(context);
    if (!navigator)
        co_return false;
    trackAcquisition(track, QStringLiteral("shown"), trigger);
    auto outcome = std::make_shared<AcquisitionSurveyOutcome>();
    auto *sheet = new AcquisitionSurveySheet(api, state, track, trigger, outcome);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("acquisition-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own: Tab goes into it, and it scrolls to what Tab reaches.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the sheet, which was created without a parent.
    scroll->setWidget(sheet);
    // Tall enough for the fields that appear once an answer is chosen, so the buttons stay in view.
    scroll->setMinimumHeight(std::min(460, std::max(240, adaptiveSheetMaxHeight(navigator->height()) - 80)));
    // The limit less 80, kept between 240 and 460: a limit of 600 gives 460, 400 gives 320 and 300
    // gives 240.
    auto showing = showAdaptiveSheet(*navigator, scroll, vx::tr(u"你最早在哪里了解到 Veltrano？"));
    const RouteResult result = co_await std::move(showing);
    // The sheet's own buttons close with a string, and only "thanks" shows a notice. An empty
    // result means it was dismissed some other way.
    if (result && result->toString() == QLatin1String(kSurveyThanks)) {
        if (navigator) {
            navigator->hideNotice();
            navigator->showNotice(vx::tr(u"已保存，谢谢"));
        }
    } else if (!result && !outcome->settled) {
        // Reached only without an answer or a completed skip. After a viewing the dismissal is
        // also sent as a skip; from the account screen it is only reported.
        trackAcquisition(track, QStringLiteral("dismissed"), trigger);
        if (trigger == QLatin1String(kAcquisitionAfterCue))
            spawn(skipInBackground(api, track, trigger));
    }
    co_return true;
}

} // namespace vx
