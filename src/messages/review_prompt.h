// The store rating request of a packaged install: after a playback with enough translated
// minutes, at most three times a year and a month apart, never again once the user rated. The
// host asks the store on the "veltrano/review" channel. An install without a package identity
// (every install on this platform) never creates the prompt and has no review link.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"
#include "src/auth/account_info.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx {

class BinaryMessenger;
class PreferencesStore;

inline constexpr char kReviewAskedTimesKey[] = "vx.review.askedTimes";
inline constexpr char kReviewAskedAtKey[] = "vx.review.askedAt";
inline constexpr char kReviewRatedAtKey[] = "vx.review.ratedAt";
inline constexpr char kReviewPromptEvent[] = "app_review_prompt";
inline constexpr int64_t kReviewMinTranslatedSeconds = 120;
inline constexpr int64_t kReviewGapMs = 2'592'000'000; // 30 days
inline constexpr int64_t kReviewWindowMs = 31'536'000'000; // 365 days
inline constexpr int kReviewMaxAsksPerWindow = 3;
inline constexpr int64_t kReviewDelayMs = 1000;
inline constexpr int kReviewCauseMax = 64;
// The store's id of this application (assigned by the store; the link names it).
inline constexpr char kStoreProductId[] = "9NVXQ4R7T2LP";

// The host did not handle "request" (no handler, or not implemented).
class ReviewChannelNotImplemented : public std::runtime_error {
public:
    ReviewChannelNotImplemented() : std::runtime_error("review channel not implemented") {}
};
// The host answered with an error reply (or a reply that is not text: "bad_reply").
class ReviewChannelError : public std::runtime_error {
public:
    explicit ReviewChannelError(QString code)
        : std::runtime_error(("review channel error " + code).toStdString()), code(std::move(code))
    {}
    QString code;
};

// Invokes "request" on "veltrano/review" and yields the host's text. Throws the two errors above.
QCoro::Task<QString> requestStoreReview(QPointer<BinaryMessenger> messenger);

// Whether an ask is due given the earlier asks (ms) and now.
bool reviewDue(const std::vector<int64_t> &asked, int64_t now);
// The event's properties for a reply, or for a failed call.
MetricProps reviewPromptProps(const std::optional<QString> &reply, std::exception_ptr error = nullptr);
// The store's review page when the install is packaged (whatever the account), else none.
std::optional<QString> currentStoreReviewEntryUrl(const std::optional<AccountInfo> &account);

class ReviewPrompt : public QObject {
    Q_OBJECT
public:
    using Request = std::function<QCoro::Task<QString>()>;
    using Send = std::function<void(const MetricProps &props)>;

    ReviewPrompt(std::shared_ptr<PreferencesStore> preferences, Request request, Send send, Clock &clock,
                 int64_t delayMs = kReviewDelayMs, QObject *parent = nullptr);

    // The analytics observer; never throws.
    void observe(const QString &name, const MetricProps &props);
    // The stored ask times (the legacy single key when the list is absent).
    std::vector<int64_t> askTimes() const;
    int requestsMade() const { return _requests; }

private:
    void _observe(const QString &name, const MetricProps &props);
    static QCoro::Task<void> ask(QPointer<ReviewPrompt> self);

    std::shared_ptr<PreferencesStore> _preferences;
    Request _request;
    Send _send;
    Clock &_clock;
    int64_t _delayMs;
    int _requests = 0;
};

} // namespace vx
