// Failures that a platform channel reports (a code and a message), and the safe code that
// telemetry may carry for any error. Pure; safe on any thread.
#pragma once

#include "base/traced_error.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace vx {

// The other side of a platform channel answered with an error: its code, and a message that
// is never reported as is.
class PlatformChannelError : public std::runtime_error, public TracedError {
public:
    PlatformChannelError(QString code, std::optional<QString> message = std::nullopt);
    const QString &code() const { return _code; }
    const std::optional<QString> &message() const { return _message; }

private:
    QString _code;
    std::optional<QString> _message;
};

// For a platform-channel failure, its code in lower case with every "-" turned into "_" when
// that matches ^[a-z0-9_]{1,48}$; none for an unsafe code and for every other kind of error.
std::optional<QString> platformErrorCode(const std::exception_ptr &error);
std::optional<QString> platformErrorCode(const std::exception &error);

// Whether the error is a platform-channel failure at all (safe code or not).
bool isPlatformChannelError(const std::exception_ptr &error);

} // namespace vx
