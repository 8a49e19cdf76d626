/*
 * Reads the account reply of the service into plain values, strict about the account part and
 * lenient about the survey part. AccountInfo::fromJson throws on a malformed account or e-mail,
 * while AcquisitionState::fromJson replaces odd fields with defaults, so a bad survey answer
 * cannot hide a valid account.
 */
#include "src/auth/account_info.h"

#include "src/auth/login_types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace vx {

namespace {

constexpr std::array<std::string_view, 10> kAcquisitionSources = {
    "tiktok", "reddit", "x", "youtube", "xiaohongshu", "search", "store", "ai", "friend", "other"};

} // namespace

std::optional<AcquisitionState> AcquisitionState::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    AcquisitionState state;
    if (const auto source = jsonString(value, "source")) {
        for (const auto known : kAcquisitionSources) {
            // An id outside the list leaves `source` empty instead of failing the whole state.
            if (*source == QLatin1String(known.data(), qsizetype(known.size())))
                state.source = source;
        }
    }
    state.detail = jsonString(value, "detail").value_or(QString());
    state.wanted = jsonString(value, "wanted").value_or(QString());
    const auto pending = value.find("promptPending");
    // The type is tested before the value is read, so a missing field, null or the text "true" all
    // count as false.
    state.promptPending = pending != value.end() && pending->is_boolean() && pending->get<bool>();
    return state;
}

AccountInfo AccountInfo::fromJson(const Json &reply)
{
    if (!reply.is_object())
        throw LoginReplyFormatError("account reply is not an object");
    AccountInfo info;
    const auto account = reply.find("account");
    // A missing or null account is accepted and leaves the e-mail empty; so does a missing or null
    // e-mail.
    if (account != reply.end() && !account->is_null()) {
        if (!account->is_object())
            throw LoginReplyFormatError("account is not an object");
        const auto email = account->find("email");
        if (email != account->end() && !email->is_null()) {
            if (!email->is_string())
                throw LoginReplyFormatError("email is not text");
            info.email = fromStd(email->get_ref<const std::string &>());
        }
    }
    const auto acquisition = reply.find("acquisition");
    if (acquisition != reply.end())
        info.acquisition = AcquisitionState::fromJson(*acquisition);
    return info;
}

} // namespace vx
