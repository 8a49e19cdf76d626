// One media route per video: workers that translate the same video claim its route, and a claim
// for other material (or through a rebuilt service client) starts a new generation that submits
// nothing until every job of the old one has ended on the service.
// Thread contract: UI thread only. Claims, drains, settles and submits interleave at their waits;
// the gate's maps are touched only on that thread.
#pragma once

#include "base/clock.h"
#include "base/completer.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_query.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vx {

inline constexpr char kRouteKindAsr[] = "asr";
inline constexpr char kRouteKindTrack[] = "track";
inline constexpr char kRouteDrainTimeout[] = "translation_route_drain_timeout";
inline constexpr char kRouteSuperseded[] = "translation_route_superseded";
inline constexpr char kRouteSourceChanged[] = "translation_source_changed";

// Every drain must end within this of its start; fixed, not a policy value.
inline constexpr std::chrono::milliseconds kRouteDrainLimit{300'000};
// A submission that failed without a clear answer is looked up again until this after its failure.
inline constexpr std::chrono::milliseconds kRouteLookupGrace{60'000};

// "kind|mediaId|srcLang|tgtLang": kind "asr" (the video's audio) or "track" (subtitle cues); an
// absent source language is the empty text.
QString routeMaterialKey(const QString &kind, const QString &mediaId, const std::optional<QString> &srcLang,
                         const QString &tgtLang);
// The audio media id when the player resolved one, else the source address (the local path).
QString routeGroupFor(const QString &address, const std::optional<QString> &audioMediaId = std::nullopt);

// The old generation's jobs did not settle in time (message "translation_route_drain_timeout").
class RouteDrainTimeout : public std::runtime_error {
public:
    RouteDrainTimeout() : std::runtime_error(kRouteDrainTimeout) {}
};

// The ticket may no longer submit ("translation_route_superseded"), or the source changed under
// it ("translation_source_changed").
class RouteStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tells a route drain failure from the other failures of a window.
bool isRouteDrainFailure(const std::exception &error);
bool isRouteDrainFailure(const std::exception_ptr &error);

// What the gate asks the service about earlier submissions.
class RouteClient {
public:
    virtual ~RouteClient() = default;
    // The HTTP client object: the service client is rebuilt with a new one at every sign-in
    // change, so the identity tells sessions apart.
    virtual const void *httpIdentity() const = 0;
    // The client's own whole-request deadline; one lookup of a drain waits no longer than this.
    virtual std::chrono::milliseconds requestTimeout() const = 0;
    // The key of the job the service holds for the window, or nothing.
    virtual QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool track,
                                                             std::chrono::milliseconds timeout)
        = 0;
    // Returns once the job is in a terminal status; fails as the long poll does (at the limit
    // with "job_wait_timeout").
    virtual QCoro::Task<void> waitForTerminal(QString jobKey, std::chrono::milliseconds limit) = 0;
};

// The gate's view of a service client: lookups through the window-job endpoints, waits through
// the long poll on `clock`.
std::shared_ptr<RouteClient> routeClientFor(VxApiClient client, Clock &clock = systemClock());

struct RouteTicket {
    QString group;
    QString material;
    int64_t generation = 0;
    CompleterFuture<void> drain; // must complete before the ticket may submit
    bool active = true; // until release
    int64_t drainSerial = 0; // which drain of the route `drain` is
};
using RouteTicketPtr = std::shared_ptr<RouteTicket>;

struct RouteSubmitOptions {
    bool track = false; // the window was submitted as subtitle-track cues
    // Asked after the drain, before sending: false means the source changed meanwhile.
    std::function<QCoro::Task<bool>()> validate;
};

class RouteGate {
public:
    using Send = std::function<QCoro::Task<SubmitResult>()>;

    explicit RouteGate(Clock &clock = systemClock());
    ~RouteGate();
    RouteGate(const RouteGate &) = delete;
    RouteGate &operator=(const RouteGate &) = delete;

    // Joins the current generation when the material and the HTTP client are the same and its
    // drain has not failed; otherwise starts a new generation that first drains the old one.
    RouteTicketPtr claim(const QString &group, const QString &material, std::shared_ptr<RouteClient> client);

    // Waits for the ticket's drain, validates, then sends and records the submission so a later
    // generation waits for its job. Fails with RouteDrainTimeout, RouteStateError, the drain's own
    // service failure, or whatever `send` fails with. A drain that failed because the service
    // could not be reached (or answered a passing error) is run again by the next submit.
    QCoro::Task<SubmitResult> submit(RouteTicketPtr ticket, std::shared_ptr<RouteClient> client, Send send,
                                     WindowQuery query, RouteSubmitOptions options = {});

    // A job of the ticket's generation reached a terminal status: no later drain waits for it.
    void markTerminal(const RouteTicketPtr &ticket, const QString &jobKey);

    // The claimant is done. After the last ticket of a group the route's remaining jobs are
    // settled in the background and the route is forgotten unless claimed again meanwhile.
    void release(const RouteTicketPtr &ticket);

    // For tests and diagnostics.
    bool hasRoute(const QString &group) const;
    int64_t generationOf(const QString &group) const;
    int64_t pendingSubmissions(const QString &group) const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

} // namespace vx
