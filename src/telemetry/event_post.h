// One POST to the service's event endpoint with a whole-request deadline on the Clock and a cap
// on how much of the answer is read. Used by the error reports and the failure scenes.
// Thread contract: UI thread.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

struct EventPostAnswer {
    int status = 0;
    HttpHeaders headers;
    QByteArray body; // empty when the body was not read
    bool bodyTooLong = false;
};

// None when the request failed or the deadline passed (the request is then aborted). The body
// is read only when `maxBodyBytes` is above 0; a longer one sets `bodyTooLong`.
QCoro::Task<std::optional<EventPostAnswer>> postEvent(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                      Clock &clock, int64_t deadlineMs, int64_t maxBodyBytes);

// The sign-in token an event goes out with: none without a getter, for an empty token, or when
// the getter throws (a report must not fail because the account could not be asked).
std::optional<QString> eventToken(const std::function<std::optional<QString>()> &tokenGetter);

} // namespace vx
