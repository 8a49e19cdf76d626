// Target tokens of media gateway URLs: an upstream address carried inside one path segment.
// The key maps behind long addresses are shared by the whole process and guarded by a lock,
// so the service client may decode tokens from any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace vx {

// An encoding longer than this becomes a short "~N" key.
inline constexpr qsizetype kTargetTokenMaxChars = 2048;
// At most this many keys are remembered; the oldest go first.
inline constexpr qsizetype kTargetKeyCapacity = 4000;

// The token of an upstream address: base64url of its UTF-8 bytes without "=", or "~" and a
// process-wide counter when that encoding is longer than 2048 characters. `onLong` receives the
// encoding's length each time a new key is made (never for a key handed out before).
QString encodeTargetToken(const QString &target, const std::function<void(qsizetype)> &onLong = {});

// The upstream address of a token, or none: an unknown or forgotten key, a token that is not
// base64url, bytes that are not UTF-8, or a text that is not a URL.
std::optional<QUrl> decodeTargetToken(const QString &token);

// The path segments of an address as they are written: "/a//b/" gives "a", "", "b", "".
QStringList urlPathSegments(const QUrl &address);

// The upstream address behind a media gateway address: only for a path of exactly four
// segments whose third decodes as a target token.
std::optional<QUrl> gatewayOriginOf(const QUrl &address);
std::optional<QUrl> gatewayOriginOf(const QString &address);

} // namespace vx
