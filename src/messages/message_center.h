// The long-lived holder of the service's messages: the message feed, the account's messages,
// the announcements already seen, and the remembered playback failures and successes, kept in
// "vx-messages.json". Listeners hear every load, refresh, state change and configuration change.
// Thread contract: UI thread; listeners run synchronously inside the notification.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/completer.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "src/messages/failure_memory.h"
#include "src/messages/message_feed.h"
#include "src/messages/message_state.h"
#include "src/telemetry/service_endpoints.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

inline constexpr char kMessagesPath[] = "/v1/messages";
inline constexpr char kAccountMessagesPath[] = "/v1/account/messages";
inline constexpr std::chrono::milliseconds kMessagesTimeout{15000};
// A language switch refetches the feed only when the last fetch started at least this long ago.
inline constexpr int64_t kLocaleRefetchGapMs = 5000;

// An announcement of the release configuration that is due now.
struct DueAnnouncement {
    QString id;
    QString text;
    std::optional<QString> actionUrl;
};

struct MessageCenterInputs {
    // The service and the client; its platform word selects a known issue's fixed-in version.
    ServiceEndpoint endpoint;
    std::function<std::vector<DueAnnouncement>()> dueAnnouncements;
    // True while the application is in the foreground (or its state is not known yet).
    std::function<bool()> foreground;
    QString stateFile; // <application support>/vx-messages.json
    // The current UI language tag; currentUiLocale when unset.
    std::function<QString()> locale;
};

class MessageCenter : public ChangeNotifier {
    Q_OBJECT
public:
    MessageCenter(MessageCenterInputs inputs, std::shared_ptr<HttpClient> http, Clock &clock = systemClock(),
                  QObject *parent = nullptr);
    ~MessageCenter() override;

    // Reads the state file; never fails (missing or broken: the empty state).
    QCoro::Task<void> load();
    // Fetches the feed and the account's messages unless the last fetch is younger than the
    // feed's refresh interval (`force` skips that check). Joins a refresh already running.
    QCoro::Task<void> refresh(bool force = false);

    // The application came back to the foreground (`resumed`) or left it.
    void didChangeAppLifecycleState(bool resumed);
    // The root view applied a UI language.
    void localeChanged();
    // The release configuration changed: only our listeners are told.
    void configurationChanged() { notifyChanged(); }

    // The analytics hooks: a translation attempt started; an accepted product event.
    void attemptStarted(const QString &attempt, const std::optional<QString> &source,
                        const std::optional<QString> &siteHost);
    void observe(const QString &name, const MetricProps &props);

    const std::optional<MessageFeed> &feed() const { return _feed; }
    const QString &feedLocale() const { return _feedLocale; }
    const std::vector<AccountMessage> &accountMessages() const { return _accountMessages; }
    bool accountMessagesError() const { return _accountMessagesError; }
    const MessageStatePtr &state() const { return _state; }
    MessageFrequency frequency() const { return _feed ? _feed->frequency : MessageFrequency(); }
    const AttemptMap &attempts() const { return _attempts; }
    bool refreshing() const { return _running.has_value(); }

private:
    int64_t nowMs() const;
    QString locale() const;
    QCoro::Task<void> _run(Completer<void> done);
    QCoro::Task<void> _refreshOnce();
    QCoro::Task<void> _fetchFeed();
    QCoro::Task<void> _fetchAccountMessages();
    void _markAnnouncementsSeen();
    void _apply(MessageStatePtr next);

    MessageCenterInputs _inputs;
    std::shared_ptr<HttpClient> _http;
    Clock &_clock;
    std::optional<MessageFeed> _feed;
    QString _feedLocale;
    std::vector<AccountMessage> _accountMessages;
    bool _accountMessagesError = false;
    MessageStatePtr _state;
    int64_t _lastFetchStart = 0;
    std::optional<Completer<void>> _running;
    AttemptMap _attempts;
    // The file on disk could not be read as our state: move it aside before writing over it.
    bool _setAsideBeforeSave = false;
};

} // namespace vx
