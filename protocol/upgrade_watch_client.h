// The chain layer that notices when the service demands a newer application: a 426 reply whose
// body is {"error":"app_upgrade_required"} reports its "minVersion" (absent when it has none).
// The caller still gets the reply with its body intact.
// Thread contract: as HttpClient; the hook runs on the calling thread.
#pragma once

#include "base/http_client.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

inline constexpr int kUpgradeRequiredStatus = 426;
inline constexpr char kUpgradeRequiredError[] = "app_upgrade_required";
// An upgrade document is a few dozen bytes; a larger 426 body is passed on without a look.
inline constexpr int64_t kUpgradeBodyLimit = 16384;

class UpgradeWatchClient final : public HttpClientLayer {
public:
    using UpgradeHook = std::function<void(const std::optional<QString> &minVersion)>;

    UpgradeWatchClient(std::shared_ptr<HttpClient> inner, UpgradeHook onUpgradeRequired);

    // Every other status passes unchanged. A 426 body is read (up to kUpgradeBodyLimit) and
    // served again: whole, with a content length equal to what was read; or, past the limit or
    // when the read failed, what was read followed by the rest of the stream (or its error).
    QCoro::Task<HttpReply> send(HttpRequest request) override;

private:
    UpgradeHook _onUpgradeRequired;
};

} // namespace vx
