// The media id of an opened local file, with its measurements, and the small decisions around
// the caption source a player screen starts with.
// Thread contract: UI thread for resolveMediaId; the rest are pure functions (any thread).
#pragma once

#include "base/metrics.h"
#include "protocol/window_source.h" // webSourcePageOf
#include "src/store/app_settings.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

// Records a measurement (name, properties): Metrics::mark in the application.
using MarkFunction = std::function<void(const QString &name, const MetricProps &props)>;

// The content fingerprint id of the local file at `path`, or nothing when it cannot be had (a
// missing, unreadable or empty file, a short read): then "media_id_error" {"error": the first
// line of the failure} is recorded first. "media_id" {"ms", "remote": false} is recorded in
// every case, after the byte source is closed. A programming error (std::logic_error) is not
// swallowed: it propagates after "media_id".
QCoro::Task<std::optional<QString>> resolveMediaId(QString path, MarkFunction mark);

// The key a caption-source choice is remembered under: "file" for every local source, so one
// choice serves all local files. A web source would be keyed by its page address; this
// application plays none.
std::optional<QString> playerSourcePreferenceKey(const std::optional<QString> &pageUrl, bool web);

struct DefaultSource {
    bool rememberedMissing = false; // the remembered source is not there; the other one stands in
    bool useTrack = false; // start with subtitle-track material rather than recognition
    friend bool operator==(const DefaultSource &, const DefaultSource &) = default;
};

// What a screen starts with, from what the file offers and what was remembered.
DefaultSource defaultSource(bool hasAudio, bool hasTrackMaterial, std::optional<RememberedSource> remembered);

} // namespace vx
