// The translation part of the player screen: when a translation starts and stops, what its
// session is made with, the target-language question, sign-in to translate and the return from
// it, the session's reports (attempt and viewing), the ahead probe, and the session's tick.
// Thread contract: UI thread only; a child of the screen. Every asynchronous step holds a
// QPointer to the part and stops once the screen is disposed; starts and stops bump the
// context's generation so late results of older ones are dropped.
#pragma once

#include "src/auth/login_resume.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

// The screen tick asks ahead every this many beats.
inline constexpr int64_t kAheadEveryTicks = 8;
// A session event or beat asks for the account again at most this often.
inline constexpr std::chrono::seconds kAccountRefreshInterval{120};

// "_Translate.preparing", …
QString translateStateText(TranslateState state);

class PlayerTranslationPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // Run before every start: the caption source follows the declared language; false when
        // translation may not go on.
        std::function<bool()> refreshSourceLanguage;
    };

    explicit PlayerTranslationPart(PlayerScreenContext &context, Neighbours neighbours = {});
    ~PlayerTranslationPart() override;

    TranslateState state() const { return _facts->translate; }
    // True when the translate switch may be turned on.
    bool canTurnOn() const;

    // The target language and the declared source language ("zh|en"); the same when the session
    // was started (none without one).
    QString languages() const { return _languages(); }
    const std::optional<QString> &sessionLanguages() const { return _sessionLanguages; }

    // Starts translation when the table of conditions allows it; completes once decided.
    QCoro::Task<void> startTranslation(bool autoStart = false);
    void stopTranslation(const QString &reason = QStringLiteral("stop"));
    // Sign-in from the screen, to translate.
    QCoro::Task<void> login();
    // The open decided the caption source: translation starts, or the state says why not.
    QCoro::Task<void> onSourceDecided();
    // Listens to sign-in and the settings (once the player booted).
    void listen();
    // One beat of the screen tick: the session hears the playhead, the overlay follows, the
    // viewing report samples, and every few beats the ahead probe asks the service.
    void tick(int64_t beat);

    // Ends the current attempt and viewing report for a screen that cannot play.
    void stopForFailure();
    // Moves the generation for a start elsewhere (the whole-video run): late results of older
    // starts and stops are dropped. Gives the new value.
    int64_t bumpGeneration() { return ++_facts->generation; }
    // The screen goes: the attempt and the viewing report end as left, the session goes.
    void leave();
    void dropSession();
    // The last viewing sample's input; none without a session.
    std::optional<ViewingSample> viewingSample(double position, std::optional<bool> ended) const;
    // The video ended: the viewing report ends with it.
    void endViewing(const QString &reason);

Q_SIGNALS:
    // A new attempt is about to start, and has started (the playback reports hear of it).
    void attemptStarting();
    void attemptStarted();
    // A start is under way (the whole-video run of its key attaches), or translation stopped
    // (the attached run ends).
    void translationStarting();
    void translationStopped();
    // The open ended signed out (the demo captions load), and sign-in changed.
    void signedOutOpen();
    void authChanged();

private:
    static QCoro::Task<void> _startTranslationTask(QPointer<PlayerTranslationPart> self, bool autoStart);
    static QCoro::Task<void> _resumeAfterLogin(QPointer<PlayerTranslationPart> self);
    static QCoro::Task<bool> _readyOnServer(QPointer<PlayerTranslationPart> self, int64_t index);
    void _startSession(bool autoStart);
    void _setTranslate(TranslateState state);
    void _abandonAttempt(const QString &reason);
    void _onSession();
    void _checkAccount();
    void _onSettings();
    void _onAuth();
    void _onAuthSessionChanged();
    QString _languages() const;
    QString _routeGroup() const;
    QString _routeMaterial() const;
    bool _gone() const { return _context.disposed(); }

    PlayerScreenContext &_context;
    TranslationFactsWriter _facts;
    Neighbours _neighbours;
    std::unique_ptr<ViewingReport> _viewing;
    // When sign-in was asked for from this screen; shared with the sign-in flow, which outlives
    // the screen.
    std::shared_ptr<LoginResume> _loginResume = std::make_shared<LoginResume>();
    std::optional<QString> _sessionLanguages;
    std::optional<QString> _languagesSeen;
    bool _askingLanguage = false;
    std::optional<int64_t> _accountRefreshedAtMs;
    std::vector<QMetaObject::Connection> _listeners;
    // What the last beat saw, and whether the session changed since.
    bool _beatPlaying = false;
    double _beatPlayhead = -1;
    bool _sessionMoved = false;
};

} // namespace vx
