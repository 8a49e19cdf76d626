#include "base/platform_error.h"

#include "base/exception_as.h"

namespace vx {

PlatformChannelError::PlatformChannelError(QString code, std::optional<QString> message)
    : std::runtime_error("PlatformChannelError(" + code.toStdString() + ")"),
      _code(std::move(code)),
      _message(std::move(message))
{
}

namespace {

bool safeCodeCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
}

} // namespace

std::optional<QString> platformErrorCode(const std::exception &error)
{
    const auto *channel = dynamic_cast<const PlatformChannelError *>(&error);
    if (!channel)
        return std::nullopt;
    // Lower-casing happens before the check so "ACCESS-DENIED" is reported as "access_denied";
    // only ASCII survives the check, so a locale-dependent lower case cannot sneak through.
    QString code = channel->code().toLower();
    code.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (code.isEmpty() || code.size() > 48)
        return std::nullopt;
    for (QChar c : code) {
        if (!safeCodeCharacter(c))
            return std::nullopt;
    }
    return code;
}

std::optional<QString> platformErrorCode(const std::exception_ptr &error)
{
    if (const auto *e = exceptionAs<std::exception>(error))
        return platformErrorCode(*e);
    return std::nullopt;
}

bool isPlatformChannelError(const std::exception_ptr &error)
{
    return exceptionAs<PlatformChannelError>(error) != nullptr;
}

} // namespace vx
