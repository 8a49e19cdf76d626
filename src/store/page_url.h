// The identity of a web page address: which two addresses name the same page. Pure; any thread.
#pragma once

#include <QString>

#include <optional>

namespace vx {

// "host/path?query" for an http or https address: the host in lower case without one leading
// "www." and then one leading "m.", the path without trailing "/", and the query pairs
// without tracking parameters, sorted by name and then value. Scheme, port, user information
// and fragment are left out. None for any other scheme or an address that cannot be read.
std::optional<QString> normalizePageUrl(const QString &address);

// Whether a query parameter only tracks where the visitor came from (utm_*, fbclid, ref, …).
bool isTrackingQueryParameter(const QString &name);

} // namespace vx
