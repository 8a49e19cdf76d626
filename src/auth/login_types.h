// The words of a browser sign-in: its outcome, why a failed one failed (with the wire text
// analytics reports), and the failures its pieces raise.
// Pure values; safe on any thread.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace vx {

enum class LoginOutcome { success, cancelled, invalid, failed, portInUse };

enum class LoginFailure { network, timeout, http4xx, http5xx, badResponse, platformBusy, platform, storage, unknown };

// "network", "http_timeout", "http_4xx", ...
QString loginFailureWireText(LoginFailure failure);
QString loginOutcomeName(LoginOutcome outcome);

// The listener's progress through one attempt, in order.
enum class LoopbackStage { bind, browser, waiting };
QString loopbackStageName(LoopbackStage stage);

namespace loopback_reason {
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kBrowser[] = "browser";
inline constexpr char kTimeout[] = "timeout";
} // namespace loopback_reason

// The listener's attempt ended without a callback.
class LoopbackLoginCancelled : public std::runtime_error {
public:
    LoopbackLoginCancelled(QString reason, LoopbackStage stage, std::optional<int64_t> browserMs, int hits);
    QString reason;
    LoopbackStage stage;
    std::optional<int64_t> browserMs;
    int hits;
    // "LoopbackLoginCancelled(<reason>, <stage>)"
    QString text() const;
};

// The sign-in port could not be bound on the IPv4 loopback address.
class LoginPortInUse : public std::runtime_error {
public:
    LoginPortInUse() : std::runtime_error("LoginPortInUse") {}
};

// The code exchange was answered with a status of 500 or more.
class LoginHttpFailure : public std::runtime_error {
public:
    explicit LoginHttpFailure(int status)
        : std::runtime_error("LoginHttpFailure(" + std::to_string(status) + ")"), status(status)
    {
    }
    int status;
};

// The new token could not be written to the secure store.
class LoginStorageFailure : public std::runtime_error {
public:
    LoginStorageFailure() : std::runtime_error("LoginStorageFailure") {}
};

// The reply of the exchange is not readable JSON, or not of the expected shape.
class LoginReplyFormatError : public std::runtime_error {
public:
    explicit LoginReplyFormatError(const char *what) : std::runtime_error(what) {}
};

} // namespace vx
