// The audio identity of a dedicated video site's file: a "BV" video id and the part's cid,
// issued only when the page's own description of its parts vouches for the media file.
// Pure functions; safe on any thread.
#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace vx {

struct BilibiliPage {
    QString bvid; // "BV" and ten letters or digits
    int page = 1; // 1..99999
    friend bool operator==(const BilibiliPage &, const BilibiliPage &) = default;
};

struct BilibiliPart {
    double cid = 0; // integral, above 0
    double seconds = 0; // above 0
    friend bool operator==(const BilibiliPart &, const BilibiliPart &) = default;
};

// An https video page of the site (or a subdomain): /video/<bvid>[/] with the part number
// from "p" (1 when absent).
std::optional<BilibiliPage> _bilibiliPage(const QString &pageAddress);

// The proof when it is an object whose "site" is `site`.
const nlohmann::json *_proofOf(const nlohmann::json &proof, const char *site);

// The proof's entry for the page's part: its "bvid" must be the page's and the first object
// of "pages" with that "page" number must carry a positive integral "cid" and positive
// "seconds" (later entries for the same number are not looked at).
std::optional<BilibiliPart> _declaredPart(const nlohmann::json &proof, const BilibiliPage &page);

// bilibiliAudioMediaId of the page's part when the proof declares it within the tolerance of
// the playing duration and the media address is that part's file
// (https://<host>/…/<cid>/<cid>-….mp4 or <cid>_….mp4, no port, no user information, a name
// rather than an IP address).
std::optional<QString> bilibiliFileMediaId(const QString &mediaAddress, const QString &pageAddress,
                                           const nlohmann::json &proof, double durationSeconds,
                                           double toleranceSeconds);

// The first 24 hexadecimal digits of SHA-256("bilibili:<bvid>:<cid>:audio:vod-v1").
QString bilibiliAudioMediaId(const QString &bvid, double cid);

} // namespace vx
