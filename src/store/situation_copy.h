// Display copy for particular situations, fetched from the translation service for the
// current UI language and kept for an hour. Failures are silent: callers get nothing, or the
// document they had before. Thread contract: UI thread only.
#pragma once

#include "base/http_client.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vx {

class Clock;

inline constexpr char kSituationCopyPath[] = "/v1/situation-copy";
inline constexpr int64_t kSituationCopyTimeoutMs = 5000;
inline constexpr int64_t kSituationCopyFreshMicros = 3'600'000'000;

// The accepted reply as a whole: {"ok": true, "items": {…}, …}. Never null when handed out.
using SituationCopy = std::shared_ptr<const nlohmann::json>;

class SituationCopyReader {
public:
    SituationCopyReader(QUrl serviceBase, HttpHeaders clientHeaders, std::shared_ptr<HttpClient> http, Clock &clock);
    ~SituationCopyReader();

    // The document for the current UI language: the cached one while it is less than an hour
    // old, else the fetch in flight for that language, else a new fetch. Never fails.
    QCoro::Task<SituationCopy> read();
    // The cached document when it belongs to `locale` (the current UI language by default),
    // whatever its age. Never starts a request.
    SituationCopy peek(const std::optional<QString> &locale = std::nullopt) const;

    struct State; // shared with a fetch that may outlive the reader

private:
    std::shared_ptr<State> _state;
};

} // namespace vx
