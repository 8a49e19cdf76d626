// The window source of a web page: the site kind, the video's key on a known site or the
// registrable domain of any other, and the page itself. Pure functions; safe on any thread.
#pragma once

#include "protocol/window_source.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vx {

// `pageAddress` is the page, or the media address itself when `mediaAddress` is true; then no
// page, title or key is told, only the site kind (and for other sites the domain).
WindowSource windowSourceForPage(const QString &pageAddress, bool mediaAddress = false,
                                 const std::optional<QString> &title = std::nullopt,
                                 const std::optional<QString> &xKey = std::nullopt);

// The 11-character video id of a /watch?v= or /shorts/<id> page of the large video site.
std::optional<QString> _youtubeVideoId(const QUrl &address);
// "bilibili:<bvid>:<page>" of a /video/<bvid> page, or of a /list/… page naming "bvid", with
// the part number from "p" (1 when absent or empty, 1..99999).
std::optional<QString> _bilibiliKey(const QUrl &address);
// An integer written the way a page script may write one: decimal (reals that are whole and
// below 1e15 in magnitude, as the script engine reads them) or with a 0x, 0o or 0b prefix.
std::optional<int64_t> _jsInteger(const QString &text);
// The registrable domain of a host name; none for an IP address or a name without a dot.
std::optional<QString> _domainOrNull(const QString &host);

WindowSource _site(const QString &kind, const std::optional<QString> &key, const QString &pageAddress,
                   bool mediaAddress, const std::optional<QString> &title);
WindowSource _web(const QString &host, const QString &pageAddress, bool mediaAddress,
                  const std::optional<QString> &title);

} // namespace vx
