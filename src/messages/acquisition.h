// Where a signed-in user first heard of the product: the ten answers, the service calls that
// store the answer (POST /v1/account/acquisition), the event every step of the survey sends,
// and the prompt that offers the survey once per run after a translated viewing.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "base/metrics.h"
#include "src/auth/account_info.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

namespace vx {

class AuthService;

inline constexpr char kAcquisitionPath[] = "/v1/account/acquisition";
inline constexpr std::chrono::milliseconds kAcquisitionTimeout{15000};
// The detail and wanted fields hold at most this many code points.
inline constexpr int kAcquisitionTextMax = 120;
// After a viewing ends, the prompt waits this long before it asks the service.
inline constexpr int64_t kAcquisitionPromptDelayMs = 600;
// The first-cue attempts remembered; one more empties the set first.
inline constexpr size_t kAcquisitionFirstCueLimit = 64;

inline constexpr char kAcquisitionEvent[] = "app_acquisition_survey";
inline constexpr char kAcquisitionAfterCue[] = "after_cue";
inline constexpr char kAcquisitionFromAccount[] = "account";

using AcquisitionTrack = std::function<void(const QString &name, const MetricProps &props)>;

// One answer of the survey: its id, its label, and the optional follow-up question with its
// hint (all three are keys of the text table).
struct AcquisitionSource {
    const char *id;
    const char16_t *label;
    const char16_t *question; // null: no follow-up question
    const char16_t *hint;
};

// The ten answers in the order the sheet shows them.
std::span<const AcquisitionSource> acquisitionSources();
const AcquisitionSource *acquisitionSource(const QString &id);
// The label of a known id in the current UI language, else none.
std::optional<QString> acquisitionSourceLabel(const QString &id);

// Control characters become spaces, the text is trimmed and cut to 120 code points.
QString clipAcquisitionText(const QString &text);

class AcquisitionRequestException : public std::runtime_error {
public:
    AcquisitionRequestException(QString code, std::optional<int> status);
    QString code;
    std::optional<int> status;
    // "AcquisitionRequestException(<code>, <status>)"
    QString text() const;
};

struct AcquisitionPresentResult {
    bool showPrompt = false;
    std::optional<AcquisitionState> state;
};

// Sends "app_acquisition_survey" with "step", "trigger", then "action", "code" and "status"
// when known. Nothing without `track`; never throws.
void trackAcquisition(const AcquisitionTrack &track, const QString &step, const QString &trigger,
                      const std::optional<QString> &action = std::nullopt,
                      const AcquisitionRequestException *error = nullptr);

class AcquisitionApi {
public:
    explicit AcquisitionApi(AuthService &auth, std::chrono::milliseconds timeout = kAcquisitionTimeout);

    // Each fails with AcquisitionRequestException.
    QCoro::Task<AcquisitionPresentResult> present();
    QCoro::Task<std::optional<AcquisitionState>> save(QString source, QString wanted, QString detail = {});
    QCoro::Task<std::optional<AcquisitionState>> skip();

private:
    QCoro::Task<Json> _post(OrderedJson body);
    void refreshAccount();

    QPointer<AuthService> _auth;
    std::chrono::milliseconds _timeout;
};

struct AcquisitionPromptInputs {
    // True when the signed-in account still owes an answer.
    std::function<bool()> eligible;
    std::function<QCoro::Task<AcquisitionPresentResult>()> present;
    // Shows the survey; false when it could not be shown.
    std::function<QCoro::Task<bool>()> show;
    AcquisitionTrack track;
    // True when the application's life-cycle state is unknown or resumed.
    std::function<bool()> foreground;
    Clock *clock = nullptr; // the system clock when none
    int64_t delayMs = kAcquisitionPromptDelayMs;
};

// Watches the product events; after a translated viewing that showed a caption ends (or the
// application goes to the background during it), offers the survey at most once per run.
class AcquisitionPrompt : public QObject {
    Q_OBJECT
public:
    explicit AcquisitionPrompt(AcquisitionPromptInputs inputs, QObject *parent = nullptr);

    // The analytics event hook; never throws.
    void observe(const QString &name, const MetricProps &props);

    bool pending() const { return _pending; }
    bool shownThisRun() const { return _shownThisRun; }
    size_t firstCueAttempts() const { return _firstCues.size(); }
    bool remembers(const QString &attempt) const { return _firstCues.count(attempt) > 0; }

private:
    void _observe(const QString &name, const MetricProps &props);
    static QCoro::Task<void> claim(QPointer<AcquisitionPrompt> self);

    AcquisitionPromptInputs _inputs;
    std::set<QString> _firstCues;
    bool _pending = false;
    bool _shownThisRun = false;
};

} // namespace vx
