// The service's maintenance notice: how a 503 maintenance reply is read, the process-wide
// holder of the current notice, and the chain layer that publishes notices passing through it.
// Thread contract: UI thread; the holder is set only from the end of a reply's body stream.
#pragma once

#include "base/change_notifier.h"
#include "base/http_client.h"
#include "base/json.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace vx {

inline constexpr char kMaintenanceError[] = "maintenance";
inline constexpr char kMaintenanceService[] = "veltrano-maintenance";
// A maintenance body is a few hundred bytes; larger 503 bodies are passed on unread.
inline constexpr int64_t kMaintenanceBodyLimit = 16384;

struct MaintenanceInfo {
    // The expected end in UTC; absent when the reply gave none or one that does not read.
    std::optional<QDateTime> eta;

    // A notice only for status 503 with an object body whose "error" is "maintenance" and whose
    // "service" is "veltrano-maintenance". `body` is the decoded JSON, or null for none.
    static std::optional<MaintenanceInfo> parse(int64_t status, const Json *body);
    // The strict reading of "eta": date, "T", time, optional fraction, "Z" or ±hh:mm, every field
    // in range and the date real in the calendar; converted to UTC.
    static std::optional<QDateTime> parseEta(const QString &text);

    friend bool operator==(const MaintenanceInfo &, const MaintenanceInfo &) = default;
};

// Setting a notice with the same expected end as the held one does not notify.
using MaintenanceNotice = ValueNotifier<std::optional<MaintenanceInfo>>;

// Passes every request through; a 503 application/json reply's body is copied (up to 16384
// bytes) while the consumer reads it, and at its end a maintenance notice with a new expected
// end is published to the holder. The consumer sees the same status, headers and bytes.
class MaintenanceWatchClient final : public HttpClientLayer {
public:
    explicit MaintenanceWatchClient(std::shared_ptr<HttpClient> inner, MaintenanceNotice &holder);

    QCoro::Task<HttpReply> send(HttpRequest request) override;

private:
    MaintenanceNotice *_holder;
};

} // namespace vx
