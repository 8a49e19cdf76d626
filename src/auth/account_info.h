// The signed-in account as the service describes it: the e-mail address and the answer to
// the acquisition survey. Immutable values read from the account document; readers never throw.
#pragma once

#include "base/json.h"

#include <QString>

#include <optional>

namespace vx {

struct AcquisitionState {
    std::optional<QString> source; // one of the ten survey source ids, else none
    QString detail;
    QString wanted;
    bool promptPending = false;

    // Any JSON object gives a state; every other value none.
    static std::optional<AcquisitionState> fromJson(const Json &value);
    friend bool operator==(const AcquisitionState &, const AcquisitionState &) = default;
};

struct AccountInfo {
    std::optional<QString> email;
    std::optional<AcquisitionState> acquisition;

    // The account document (GET /v1/account). Throws LoginReplyFormatError when it is not an
    // object, "account" is neither an object nor null/absent, or "email" is neither text nor
    // null/absent.
    static AccountInfo fromJson(const Json &reply);
    friend bool operator==(const AccountInfo &, const AccountInfo &) = default;
};

} // namespace vx
