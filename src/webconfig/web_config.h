// The web configuration: slice addresses, the policy envelope every RuntimePolicy is built
// from, the late members merged into it, and the small lists kept for a web page runtime.
// Pure functions; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace vx {

namespace slice {
inline constexpr char kRoot[] = "16";
inline constexpr char kSites[] = "89";
inline constexpr char kMse[] = "25";
inline constexpr char kMseWorkers[] = "83";
inline constexpr char kCaptionCapture[] = "51";
inline constexpr char kMetadataTracks[] = "78";
inline constexpr char kTrackSwitches[] = "28";
inline constexpr char kSourceChain[] = "52";
inline constexpr char kLate[] = "59";
inline constexpr char kDemo[] = "80";
inline constexpr char kSpeed[] = "93";
} // namespace slice

inline constexpr int64_t kWebConfigMaxBytes = 131072;
inline constexpr int64_t kMseCaptureMaxBytes = 16384;
inline constexpr int64_t kCaptionCaptureMaxBytes = 32768;
inline constexpr int kMetadataTrackSitesMax = 512;
inline constexpr int kWorkerSitesMax = 16;
inline constexpr int kSiteHostMaxChars = 253;

// Lower-case labels, an optional leading "*.", at least two labels, the last starting with a
// letter; at most 253 characters.
bool isSiteHost(const QString &host);

// The configuration address with every "schema" query part replaced by "schema=<schema>" at
// the end; other parts keep their bytes and order.
QUrl webConfigUri(const QUrl &src, const QString &schema = QString::fromLatin1(slice::kRoot));

// The envelope of a main document: "configVersion" (integer 1..2147483647) followed by those of
// "webSites", "webGeneric", "webCaptions", "mediaTiming", "runtime" it has. {} when the version
// is invalid or the result's JSON exceeds 131072 bytes.
OrderedJson webConfigEnvelope(const OrderedJson &document);

// "webGeneric.builtins" replaced by `builtins` when that is an object, else dropped.
OrderedJson withWebBuiltins(const OrderedJson &configuration, const std::optional<OrderedJson> &builtins);

// The six late runtime names placed under "runtime.app" / "runtime.source", each only when the
// late slice delivered a number for it; the main document's values of those names never stay.
OrderedJson withLateRuntime(const OrderedJson &configuration, const std::optional<OrderedJson> &identityFallbackMs,
                            const std::optional<OrderedJson> &lateGateway,
                            const std::optional<OrderedJson> &prepStallMs,
                            const std::optional<OrderedJson> &lateSource);

// {"workerSites"?, "blobWorkerSites"?}: each copied when it is a list of at most 16 texts of
// 1..253 characters.
OrderedJson mseWorkerSitesOf(const OrderedJson &value);
// The capture with the worker-site lists put over it (unchanged when there are none or the
// capture is neither null nor an object).
OrderedJson withMseWorkerSites(const OrderedJson &capture, const OrderedJson &workerSites);

// Up to 512 {"host", "metadataTracks": true?} with valid, distinct hosts; none when the value
// is not a list.
std::optional<OrderedJson> metadataTrackSitesOf(const OrderedJson &value);

} // namespace vx
