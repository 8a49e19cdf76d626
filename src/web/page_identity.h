// Media ids of a web page that need none of its media bytes: the page identity (normalised
// address and duration) and the identity of one viewing, used when the page's duration cannot
// be confirmed. Pure functions, safe on any thread; newViewingKey draws from the system's
// secure random source.
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace vx {

inline constexpr char kPageIdentityPrefix[] = "private-page:page-identity-v1:sha256:";
inline constexpr char kViewingIdentityPrefix[] = "private-page:page-view-v1:sha256:";

// "private-page:page-identity-v1:sha256:" + hex SHA-256 of "page-identity-v1\n<normalised
// address>\n<seconds rounded half away from zero>"; none for an address without a normal form
// or a duration that is not a finite number above 0.
std::optional<QString> pageMediaId(const QString &address, double durationSeconds);

// "private-page:page-view-v1:sha256:" + hex SHA-256 of "page-view-v1\n<viewing key>".
QString viewingPageMediaId(const QString &viewingKey);

// Whether the page's own figures vouch for the playing duration: some declared duration lies
// within the tolerance of it. False for a duration that is not a finite number above 0.
bool pageDurationConfirmed(const std::vector<double> &declared, double durationSeconds, double toleranceSeconds);

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal digits.
QString newViewingKey();

// |duration - declared| <= tolerance, for a duration that is a finite number above 0.
bool _within(double durationSeconds, double declaredSeconds, double toleranceSeconds);

} // namespace vx
