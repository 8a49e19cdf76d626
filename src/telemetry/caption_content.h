// Whether a window's captions carried real words or only filler ("yeah", "うん", "嗯"). Pure.
#pragma once

#include "protocol/cue.h"

#include <QString>
#include <QStringList>

namespace vx {

// Filler words, compared after white space, punctuation and symbols are removed and the rest
// is lower-cased.
const QStringList &interjections();

// True when nothing but one filler word is left of `text` once its white space, punctuation
// and symbol characters are removed and it is lower-cased ("Got it!" and "はい。" are).
bool isInterjectionOnly(const QString &text);

// True when at least three cues have non-blank text and one of them is more than filler.
bool windowHasContent(const CueList &cues);
bool windowHasContent(const QStringList &texts);

} // namespace vx
