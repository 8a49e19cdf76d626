// What a local file's name alone suggests about its content (a phone recording, an anime
// release, a series episode, …) and which writing system dominates it, for the report of a
// video being opened. Nothing of the file is read: pure functions of the name, any thread.
#pragma once

#include "base/metrics.h"

#include <QString>

#include <optional>

namespace vx {

// The version of the naming rules below, reported with their answers.
inline constexpr int kLocalContentRules = 1;

namespace content_facts_key {
inline constexpr char kContentKind[] = "contentKind";
inline constexpr char kNameScript[] = "nameScript";
inline constexpr char kContentRules[] = "contentRules";
} // namespace content_facts_key

// "contentKind", "nameScript" and "contentRules", in this order. Never fails.
MetricProps localContentFacts(const std::optional<QString> &name);

// "unnamed", "recording", "anime_release", "web_download", "episode", "course",
// "release_code", "movie_release" or "plain".
QString localContentKind(const std::optional<QString> &name);

// "none", "kana", "han", "hangul", "cyrillic", "arabic", "hebrew", "thai", "devanagari",
// "latin" or "other".
QString localNameScript(const std::optional<QString> &name);

// The name without its folders, one download suffix (".part", ".crdownload", …) and one short
// extension, cut to 256 code points and trimmed.
QString localFileBaseName(const std::optional<QString> &name);

} // namespace vx
