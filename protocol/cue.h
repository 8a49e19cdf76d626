// One timed caption, its JSON form, the choice of the cue at a playhead, and the cleaning of track text.
// Pure functions; safe on any thread (the compiled patterns are immutable after first use).
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

// A cue object that lacks a required member or holds one of the wrong type. The caller treats the
// whole reply or file that carried it as malformed.
class MalformedCue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Cue {
    double start = 0; // seconds, shown from here
    double end = 0; // seconds, exclusive
    QString text; // the caption (the translation for service cues)
    std::optional<QString> sourceText; // recognised or track source-language text

    // "start", "end" (numbers, integer or real), "text" (string) required; "sourceText" a string,
    // or missing/null for none. Throws MalformedCue otherwise.
    static Cue fromJson(const nlohmann::json &object);
    static Cue fromJson(const nlohmann::ordered_json &object);

    // Members in the order start, end, text, sourceText (the last only when present).
    nlohmann::ordered_json toJson() const;

    // "Cue[" + start + ", " + end + ") " + text
    QString toString() const;

    friend bool operator==(const Cue &, const Cue &) = default;
};

// Cues are shared immutable objects: the session, the caption layout cache and the window views
// compare them by identity (the very object), so lists hold pointers rather than copies.
using CuePtr = std::shared_ptr<const Cue>;
using CueList = std::vector<CuePtr>;

// The first cue, over `first` then `second` in their own order, with start <= t < end whose text
// (or, failing that, source text) holds a Unicode letter or number. Null when none; a non-finite
// time or bound matches nothing. Null entries in a list are skipped.
CuePtr cueAt(const CueList &first, const CueList &second, double t);

// Whether a caption text holds anything worth showing: a Unicode letter or number.
bool hasCueContent(const QString &text);

// Strips override blocks, markup, entities and control characters from subtitle text read from a
// media file, folds all white space to single blanks, trims, and cuts to 2000 UTF-16 units
// (never between the halves of a surrogate pair).
QString cleanCueText(const QString &text);

// "EN_us " -> "en-us", "eng-US" -> "en"; nothing for an absent, empty, "und" or malformed tag.
std::optional<QString> normalizeTrackLanguage(const std::optional<QString> &tag);

inline constexpr qsizetype kCueTextMaxUnits = 2000;

} // namespace vx
