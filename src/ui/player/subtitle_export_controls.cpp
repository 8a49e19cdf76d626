/*
 * Lets the user pick SRT or VTT and export the session's subtitles to a file. rebuild turns the
 * state into the look of the widgets; changes of the settings, the theme and the watched session
 * all lead to it. exportNow takes copies of the settings and token, runs the client with a
 * `current` check that fails once the session or sign-in has changed, and saves through saveStep.
 * ExportFinish closes, reports and re-enables on the way out, so the note has to be stored before
 * it is destroyed.
 */
#include "src/ui/player/subtitle_export_controls.h"

#include "base/spawn.h"
#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/store/app_settings.h"
#include "src/telemetry/analytics.h"
#include "src/translate/translation_session.h"
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/file_picker.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/caption_inspector_parts.h"
#include "src/ui/player/desktop_number_field.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

const char kExportTitle[] = "导出字幕";
const char kNeedsCues[] = "翻译出字幕后才能导出";
const char kExported[] = "导出成功";
const char kNoSubtitles[] = "这段视频还没有可导出的字幕";
const char kFailed[] = "导出失败，请重试";

// --- the player's session as an export reads it ---

class TranslationExportSession final : public SubtitleExportSession {
public:
    // Copies what describes the translation, so these answers stay the same for the life of the
    // view. `session` is read without a test and must not be null; translationExportSessions makes
    // sure of that.
    TranslationExportSession(const std::shared_ptr<TranslationSession> &session,
                             std::shared_ptr<AnalyticsAttempt> attempt)
        : _session(session)
        , _mediaId(session->mediaId())
        , _srcLang(session->srcLang())
        , _tgtLang(session->tgtLang())
        , _track(session->material().has_value())
        , _attempt(std::move(attempt))
    {
        connect(session.get(), &ChangeNotifier::changed, this, [this] { notifyChanged(); });
    }

    QString mediaId() const override { return _mediaId; }
    std::optional<QString> srcLang() const override { return _srcLang; }
    QString tgtLang() const override { return _tgtLang; }
    bool translatesTrack() const override { return _track; }
    bool hasTranslatedCues() const override
    {
        // Asked of the live session each time, since cues can arrive while the view exists. Once
        // the session is gone the answer is false.
        const auto session = _session.lock();
        return session && session->hasTranslatedCues();
    }
    std::shared_ptr<AnalyticsAttempt> attempt() const override { return _attempt; }

private:
    // Weak, so that a view held by a running export does not keep the translation alive.
    std::weak_ptr<TranslationSession> _session;
    QString _mediaId;
    std::optional<QString> _srcLang;
    QString _tgtLang;
    bool _track;
    std::shared_ptr<AnalyticsAttempt> _attempt;
};

// The small spinning ring that stands in for the button's icon while an export runs.
class ProgressRing : public QWidget {
public:
    explicit ProgressRing(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(16, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        _timer.setInterval(40);
        connect(&_timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 18) % 360;
            update();
        });
    }
    void setColor(const QColor &color)
    {
        _color = color;
        update();
    }

protected:
    void showEvent(QShowEvent *) override { _timer.start(); }
    void hideEvent(QHideEvent *) override { _timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(_color, 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // The 2-pixel pen reaches one pixel beyond this 12-pixel box, from 1 to 15, and so stays
        // inside the 16-pixel widget. The negative start makes the ring turn clockwise.
        painter.drawArc(QRectF(2, 2, 12, 12), -_angle * 16, 270 * 16);
    }

private:
    QTimer _timer;
    int _angle = 0;
    QColor _color = Qt::white;
};

// A tray with an arrow into it.
QPixmap downloadIcon(const QColor &color, qreal ratio)
{
    // Sized in device pixels, 32 by 32 at a ratio of 2. With the ratio set before the painter
    // opens, the drawing below stays in coordinates of 16 by 16 whatever the ratio is.
    QPixmap pixmap(QSize(16, 16) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawLine(QPointF(8, 2), QPointF(8, 10.5));
    QPainterPath head;
    head.moveTo(4.5, 7.5);
    head.lineTo(8, 11);
    head.lineTo(11.5, 7.5);
    painter.drawPath(head);
    QPainterPath tray;
    tray.moveTo(2.5, 10.5);
    tray.lineTo(2.5, 13.5);
    tray.lineTo(13.5, 13.5);
    tray.lineTo(13.5, 10.5);
    painter.drawPath(tray);
    return pixmap;
}

// `fileName` is suggested in `folder` when one is given; where the file went is kept in `savedTo`,
// and `asked` says the dialog was shown.
QCoro::Task<bool> saveStep(QPointer<SubtitleExportControls> controls, QString text, QString fileName, QString folder,
                           std::function<bool()> current, SaveFileAction saveFile, std::shared_ptr<QString> savedTo,
                           std::shared_ptr<bool> asked)
{
    // The service's text as UTF-8, without a byte-order mark of our own.
    QByteArray bytes = text.toUtf8();
    // The last check before the dialog opens: by the time the text is here, the controls may be
    // gone or the session or sign-in replaced.
    if (!controls || !current())
        co_return false;
    const QString suggested = folder.isEmpty() ? fileName : QDir(folder).filePath(fileName);
    // Over the window, not the controls: once open, the dialog is the user's own step and outlives
    // a screen replaced under it (a later start of the program opening another video).
    QCoro::Task<std::optional<QUrl>> dialog
        = saveFile(controls->window(), std::move(bytes), vx::tr(kExportTitle), suggested);
    *asked = true;
    // The controls may be destroyed during this wait, so nothing after it touches them; the
    // results go into shared values that exportNow reads.
    const std::optional<QUrl> saved = co_await std::move(dialog);
    // A target that is not a local file still counts as saved, but savedTo stays empty and the
    // note then names no path.
    if (saved && saved->isLocalFile())
        *savedTo = QDir::toNativeSeparators(saved->toLocalFile());
    co_return saved.has_value();
}

// Everything that must happen however an export ends: the client closed, the result reported,
// the controls usable again.
struct ExportFinish {
    std::shared_ptr<SubtitleExportClient> client;
    std::function<void(const QString &, const QString &, const QString &, bool, const QString &)> report;
    QString format;
    QString mode;
    bool offset = false;
    QString source;
    QPointer<SubtitleExportControls> controls;
    std::function<void()> release;
    // Empty until the run has returned an outcome; an export that ends by an exception before that
    // is reported as an error.
    std::optional<QString> result;
    // Gone after release: the focus goes back once the button is enabled again.
    std::unique_ptr<BusyFocus> focus;

    ~ExportFinish()
    {
        // An exception must not leave a destructor, so it is reported here. The release stands
        // outside the try block, so the controls come back even when closing or reporting has
        // thrown.
        try {
            client->close();
            if (report)
                report(format, mode, result.value_or(QString::fromLatin1(export_result::kError)), offset, source);
        } catch (...) {
            reportSpawnError(std::current_exception());
        }
        // The release function uses the controls without a test of its own, so this check has to
        // come first.
        if (controls && release)
            release();
    }
};

// What the controls note under the button about an export that ended with `result`; none for a
// cancelled one.
std::optional<SubtitleExportNote> exportNote(const QString &result, const QString &savedTo)
{
    using Kind = SubtitleExportNote::Kind;
    // Says where the file went: the dialog may have been left with another folder.
    if (result == QLatin1String(export_result::kOk))
        return SubtitleExportNote{Kind::exported, savedTo};
    if (result == QLatin1String(export_result::kNoSubtitles))
        return SubtitleExportNote{Kind::noSubtitles, {}};
    if (result == QLatin1String(export_result::kError))
        return SubtitleExportNote{Kind::failed, {}};
    return std::nullopt;
}

} // namespace

QString SubtitleExportNote::text() const
{
    switch (kind) {
    case Kind::exported:
        // A path is read left to right in every language: in a right-to-left sentence its leading
        // slash would otherwise stand at its far end.
        return path.isEmpty() ? vx::tr(kExported)
                              : vx::tr(kExported) + QStringLiteral(" \u00B7 ") + leftToRightText(path);
    case Kind::noSubtitles:
        return vx::tr(kNoSubtitles);
    case Kind::failed:
        break;
    }
    return vx::tr(kFailed);
}

// Returns one view per live session. The identity matters: watch and the `current` check in
// exportNow compare views by pointer, and a fresh view at each call would look like a replaced
// translation, dropping the note and failing the check.
SubtitleExportSessionGetter translationExportSessions(std::function<std::shared_ptr<TranslationSession>()> session,
                                                      std::function<std::shared_ptr<AnalyticsAttempt>()> attempt)
{
    struct Cache {
        std::weak_ptr<TranslationSession> session;
        std::shared_ptr<SubtitleExportSession> view;
    };
    // Shared and not captured by value, because exportNow copies the getter into its check: the
    // copy must see the same view as the original.
    auto cache = std::make_shared<Cache>();
    return [session = std::move(session), attempt = std::move(attempt), cache]() -> std::shared_ptr<SubtitleExportSession> {
        const std::shared_ptr<TranslationSession> live = session ? session() : nullptr;
        if (!live) {
            cache->view.reset();
            return nullptr;
        }
        // Comparing through the weak pointer also catches a new session at a freed one's address,
        // which a stored raw pointer would mistake for the old one. `attempt` is asked once for
        // each view made.
        if (!cache->view || cache->session.lock() != live) {
            cache->session = live;
            cache->view = std::make_shared<TranslationExportSession>(live, attempt ? attempt() : nullptr);
        }
        return cache->view;
    };
}

// The result refers to `settings`, `auth` and `analytics` without owning them, so they must
// outlive it. Service address and token are asked at each call, while the client headers are read
// once here.
SubtitleExportServices subtitleExportServices(AppSettings &settings, AuthService &auth, Analytics *analytics)
{
    SubtitleExportServices services;
    services.settings = &settings;
    services.serviceBase = [&auth] { return auth.origin(); };
    services.token = [&auth] { return auth.token(); };
    services.sessionCounter = &auth.sessionChanges();
    services.clientHeaders = auth.clientHeaders();
    if (analytics) {
        services.reportStarted = [analytics](const QString &format, std::shared_ptr<AnalyticsAttempt> attempt) {
            ControlReport report;
            report.action = QStringLiteral("subtitle_export");
            report.option = format;
            report.attempt = std::move(attempt);
            analytics->control(report);
        };
        services.reportFinished = [analytics](const QString &format, const QString &mode, const QString &result,
                                              bool offset, const QString &source) {
            analytics->subtitleExportFinished(format, mode, result, offset, source);
        };
    }
    return services;
}

SubtitleExportControls::SubtitleExportControls(SubtitleExportServices services, SubtitleExportSessionGetter session,
                                               QString source, std::function<QString()> title, QWidget *parent)
    : QWidget(parent)
    , _services(std::move(services))
    , _session(std::move(session))
    , _source(std::move(source))
    , _title(std::move(title))
    , _format(new inspector_parts::SelectBox(this))
    , _button(new QPushButton(this))
    , _ring(new ProgressRing(_button))
    , _messageLabel(new QLabel(this))
{
    if (!_services.saveFile)
        _services.saveFile = &FilePicker::saveFile;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    column->addLayout(row);
    column->addWidget(_messageLabel);

    _format->addItem(QStringLiteral("SRT"), QStringLiteral("srt"));
    _format->addItem(QStringLiteral("VTT"), QStringLiteral("vtt"));
    // Follows the text scale within limits: 78 pixels at scale 1, 117 at 1.5 and no more than 156
    // from 2 upwards.
    _format->setFixedWidth(std::clamp(int(std::lround(78 * desktopTextScale())), 78, 156));
    _format->setFixedHeight(36);
    // activated is sent for the user's choice alone, not for setCurrentIndex, so rebuild can set
    // the index without coming back here.
    connect(_format, &QComboBox::activated, this,
            [this](int index) { setSelectedFormat(_format->itemData(index).toString()); });
    row->addWidget(_format);

    // The button's face: the icon (or the ring while exporting) and the label, centred.
    _button->setObjectName(QStringLiteral("subtitle-export"));
    _button->setFixedHeight(36);
    _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *face = new QHBoxLayout(_button);
    face->setContentsMargins(12, 0, 12, 0);
    face->setSpacing(8);
    auto *icon = new QLabel(_button);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(16, 16);
    auto *text = new QLabel(_button);
    text->setObjectName(QStringLiteral("text"));
    for (QWidget *w : {static_cast<QWidget *>(icon), static_cast<QWidget *>(text)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    face->addStretch();
    face->addWidget(icon);
    face->addWidget(_ring);
    face->addWidget(text);
    face->addStretch();
    followLanguage(_button, [this, text, named = false]() mutable {
        text->setText(vx::tr(kExportTitle));
        // A push button's own size hint does not count a layout placed on it, so the minimum is
        // worked out by hand: icon 16, gap 8 and two margins of 12. A text 60 wide needs 108.
        _button->setMinimumWidth(text->sizeHint().width() + 16 + 8 + 24);
        // The line under the button is said on rebuild, a finished export's note as the hint.
        if (named)
            QMetaObject::invokeMethod(this, &SubtitleExportControls::rebuild, Qt::QueuedConnection);
        // The first run only sets this flag, as the constructor calls rebuild itself; later runs
        // queue a rebuild for when control is back in the event loop.
        named = true;
    });
    connect(_button, &QPushButton::clicked, this, [this] { spawn(exportNow()); });
    row->addWidget(_button, 1);

    QFont small = font();
    small.setPixelSize(12);
    _messageLabel->setFont(small);
    _messageLabel->setWordWrap(true);

    if (_services.settings)
        connect(_services.settings, &ChangeNotifier::changed, this, [this] { rebuild(); });
    connect(&currentTheme(), &ThemeNotifier::changed, this, [this] { rebuild(); });
    rebuild();
}

SubtitleExportControls::~SubtitleExportControls() = default;

void SubtitleExportControls::refresh()
{
    rebuild();
}

void SubtitleExportControls::setSelectedFormat(const QString &format)
{
    // An unknown format is ignored and the old choice stays; rebuild would not find it in the box
    // and would leave the box with nothing selected.
    if (format != QLatin1String("srt") && format != QLatin1String("vtt"))
        return;
    _selectedFormat = format;
    rebuild();
}

// Drops a note that belongs to another session and moves the change connection to `session`, which
// may be null.
void SubtitleExportControls::watch(const std::shared_ptr<SubtitleExportSession> &session)
{
    // What an export found is about the translation it ran for, also when that one was
    // replaced while the export was still under way.
    if (_note && (!session || _messageSession.lock() != session))
        _note.reset();
    // Also true when both are null because the watched session was destroyed: its connection ended
    // with it.
    if (_watched.lock() == session)
        return;
    disconnect(_watchConnection);
    _watched = session;
    if (session)
        _watchConnection = connect(session.get(), &ChangeNotifier::changed, this, [this] { rebuild(); });
}

// The order matters: watch may drop the note before it is shown, and the button is enabled or
// disabled before its ink is chosen from isEnabled.
void SubtitleExportControls::rebuild()
{
    std::shared_ptr<SubtitleExportSession> session;
    try {
        // A getter that throws is reported and then treated like a missing session: the button is
        // off and the hint shows.
        session = _session ? _session() : nullptr;
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
    watch(session);
    const bool hasCues = session && session->hasTranslatedCues();

    _format->setEnabled(!_exporting);
    _format->setCurrentIndex(_format->findData(_selectedFormat));
    _button->setEnabled(hasCues && !_exporting);
    auto *icon = _button->findChild<QLabel *>(QStringLiteral("icon"));
    auto *text = _button->findChild<QLabel *>(QStringLiteral("text"));
    icon->setVisible(!_exporting);
    _ring->setVisible(_exporting);

    // A note wins over the hint. With cues and no note the text is empty and the label is hidden,
    // so it takes no space in the column.
    if (_note)
        _messageLabel->setText(_note->text());
    else if (!hasCues)
        _messageLabel->setText(vx::tr(kNeedsCues));
    else
        _messageLabel->clear();
    _messageLabel->setVisible(!_messageLabel->text().isEmpty());
    restyle();
    const ThemeRoles &theme = currentTheme().roles();
    QColor ink = theme.onSecondaryContainer;
    if (!_button->isEnabled())
        ink.setAlphaF(0.38f);
    icon->setPixmap(downloadIcon(ink, devicePixelRatioF()));
    QPalette textPalette = text->palette();
    textPalette.setColor(QPalette::WindowText, ink);
    text->setPalette(textPalette);
    static_cast<ProgressRing *>(_ring)->setColor(ink);
}

void SubtitleExportControls::restyle()
{
    const ThemeRoles &theme = currentTheme().roles();
    QColor disabled = theme.onSurface;
    disabled.setAlphaF(0.12f);
    // The colours are written with their alpha; as plain RGB the disabled background would come
    // out opaque. The radius of 18 is half the button's fixed height of 36, which makes its ends
    // round.
    _button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 18px; }"
                                          "QPushButton:hover { background: %2; }"
                                          "QPushButton:disabled { background: %3; }")
                               .arg(theme.secondaryContainer.name(QColor::HexArgb),
                                    theme.secondaryContainer.lighter(112).name(QColor::HexArgb),
                                    disabled.name(QColor::HexArgb)));
    QPalette messagePalette = _messageLabel->palette();
    messagePalette.setColor(QPalette::WindowText, theme.onSurfaceVariant);
    _messageLabel->setPalette(messagePalette);
}

// Runs one export from click to note. There is no wait between the test of `_exporting` and the
// line that sets it, so a second click cannot start another run.
QCoro::Task<void> SubtitleExportControls::exportNow()
{
    if (_exporting)
        co_return;
    const std::shared_ptr<SubtitleExportSession> session = _session ? _session() : nullptr;
    const std::optional<QString> token = _services.token ? _services.token() : std::nullopt;
    if (!session || !token || token->isEmpty() || !_services.settings)
        co_return;

    const int64_t counter = _services.sessionCounter ? _services.sessionCounter->value() : 0;
    const QString format = _selectedFormat;
    // From here on the export works with copies; a setting changed while it runs has no effect on
    // it.
    const CaptionStyle style = _services.settings->captionStyle();
    const QString mediaId = session->mediaId();
    const double offset = _services.settings->captionTimeOffset(mediaId);
    const std::optional<QString> srcLang = session->srcLang();
    SubtitleExportQuery query = subtitleExportQuery(
        style, format, session->translatesTrack() ? QStringLiteral("track") : QStringLiteral("asr"), srcLang,
        session->tgtLang());
    // The language in the file name: the target, unless the style shows the source alone. The
    // source may be unknown, and then the name says "source".
    QString language = session->tgtLang();
    if (style.mode == SubtitleMode::source)
        language = srcLang && !srcLang->isEmpty() ? *srcLang : QStringLiteral("source");
    const QString fileName = subtitleExportFilename(_title ? _title() : QString(), language, format);

    QPointer<SubtitleExportControls> self(this);
    // Tells whether the export still belongs to what the user sees: controls alive, same session
    // view, same token, same sign-in counter. It can be called after the controls are gone, so it
    // tests `self` first and works from its own captures.
    std::function<bool()> current = [self, getter = _session, held = std::weak_ptr<SubtitleExportSession>(session),
                                     tokenGetter = _services.token, tokenText = *token,
                                     counterNotifier = QPointer<QObject>(_services.sessionCounter),
                                     notifier = _services.sessionCounter, counter]() {
        if (!self)
            return false;
        const auto kept = held.lock();
        if (!kept || !getter || getter() != kept)
            return false;
        const std::optional<QString> now = tokenGetter ? tokenGetter() : std::nullopt;
        if (!now || *now != tokenText)
            return false;
        // The QPointer guards the raw pointer beside it: a destroyed counter counts as changed and
        // is not read. Where no counter was given, this test is skipped.
        if (notifier && (!counterNotifier || notifier->value() != counter))
            return false;
        return true;
    };

    std::shared_ptr<HttpClient> transport = _services.makeTransport ? _services.makeTransport() : nullptr;
    auto client = std::make_shared<SubtitleExportClient>(_services.serviceBase ? _services.serviceBase() : QUrl(),
                                                         *token, _services.clientHeaders, std::move(transport),
                                                         _services.clock ? *_services.clock : systemClock());
    if (_services.reportStarted)
        _services.reportStarted(format, session->attempt());

    const QPointer<Navigator> navigator = Navigator::of(this);
    // The button is disabled while it exports: the focus waits over it and comes back when the
    // export ends, unless the user has put it somewhere else meanwhile.
    auto focus = std::make_unique<BusyFocus>(_button);
    // The focus is held before this point because rebuild disables the button, and a disabled
    // widget loses the focus.
    _exporting = true;
    _note.reset();
    rebuild();

    // Declared before the task and so destroyed after it, whichever way the coroutine ends.
    ExportFinish finish;
    finish.client = client;
    finish.report = _services.reportFinished;
    finish.format = format;
    finish.mode = subtitleExportModeName(style.mode);
    finish.offset = offset != 0;
    finish.source = _source;
    finish.controls = self;
    // Runs from the destructor of ExportFinish, after the note is stored, so this rebuild is the
    // one that shows it.
    finish.release = [self] {
        self->_exporting = false;
        self->rebuild();
    };
    finish.focus = std::move(focus);

    const QString folder = _folder ? _folder() : QString();
    auto savedTo = std::make_shared<QString>();
    auto asked = std::make_shared<bool>(false);
    SubtitleExportSave save = [self, fileName, folder, current, saveFile = _services.saveFile, savedTo,
                               asked](QString text) {
        return saveStep(self, std::move(text), fileName, folder, current, saveFile, savedTo, asked);
    };
    QCoro::Task<SubtitleExportOutcome> run
        = runSubtitleExport(client, current, mediaId, std::move(query), std::move(save), offset);
    // After this wait `this` may be destroyed, so the rest goes through `self`.
    const SubtitleExportOutcome outcome = co_await std::move(run);
    finish.result = outcome.result;
    const std::optional<SubtitleExportNote> note = exportNote(outcome.result, *savedTo);
    if (self) {
        // Ties the note to the session the export ran for. If another has come meanwhile, watch
        // drops the note in the rebuild that follows and it is not shown.
        self->_messageSession = session;
        self->_note = note;
    } else if (*asked && note && navigator) {
        // The controls went with their screen while the dialog was open: the file was still
        // written (or not), and the window says so.
        navigator->showNotice(note->text());
    }
}

// Gives the note alone; the hint that a translation is needed first is not included.
std::optional<QString> SubtitleExportControls::message() const
{
    return _note ? std::optional(_note->text()) : std::nullopt;
}

} // namespace vx
