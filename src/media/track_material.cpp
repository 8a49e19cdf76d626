#include "src/media/track_material.h"

#include "base/ecma_text.h"
#include "protocol/window_query.h"
#include "src/media/media_format_error.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

namespace {

constexpr int64_t kWindowMs = kWindowSeconds * 1000;

[[noreturn]] void unavailable()
{
    throw MediaFormatError("track_unavailable");
}
[[noreturn]] void overBudget()
{
    throw MediaFormatError("track_budget");
}

// Half away from zero, saturated to the 64-bit range (a broken container may claim any duration).
int64_t roundToInt64(double value)
{
    const double r = std::round(value);
    if (r >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (r <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(r);
}

struct WindowBounds {
    int64_t startMs;
    int64_t endMs;
};

WindowBounds boundsOf(const WindowRange &range)
{
    return {range.rangeStart * 1000, roundToInt64(range.rangeEnd * 1000)};
}

// The 204800-byte cap on one window's cues as the track submission writes them
// ([{"start":S,"end":E,"text":T},…]) can never be reached once a window holds at most 200 cues and
// 10000 UTF-16 units: a unit costs at most 6 bytes in a JSON string, and a cue's member names,
// punctuation and two numbers (at most 24 characters each) at most 76 more. So the window check
// needs no serialisation of its own.
constexpr int64_t kMaxJsonBytesPerUnit = 6;
constexpr int64_t kMaxJsonBytesPerCue = 76;
static_assert(2 + kTrackWindowMaxCues * kMaxJsonBytesPerCue + kTrackWindowMaxUnits * kMaxJsonBytesPerUnit
              <= kTrackWindowMaxJsonBytes);

void stableSortByTime(std::vector<TimedText> &cues)
{
    std::stable_sort(cues.begin(), cues.end(), [](const TimedText &a, const TimedText &b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
    });
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

CueList TrackMaterial::window(const WindowRange &range) const
{
    const WindowBounds w = boundsOf(range);
    CueList out;
    for (const TimedText &cue : cues) {
        if (cue.startMs < w.endMs && cue.endMs > w.startMs) {
            Cue clipped;
            clipped.start = double(std::max(cue.startMs, w.startMs)) / 1000;
            clipped.end = double(std::min(cue.endMs, w.endMs)) / 1000;
            clipped.text = cue.text;
            out.push_back(std::make_shared<const Cue>(std::move(clipped)));
        }
    }
    return out;
}

TrackMaterial TrackMaterial::withBinding(TrackBinding newBinding) const
{
    TrackMaterial copy = *this;
    copy.binding = std::move(newBinding);
    return copy;
}

// The window budgets are kept per run of windows that every cue treats alike, not per window:
// runs are cut at each cue's first and last window, so every cue covers whole runs and all
// windows of a run hold the same cues. A single long cue over a container's made-up duration
// thus costs one step, not one per 30 seconds, and since a run refuses its 201st cue the walk
// is bounded by 200 steps per run.
std::vector<TimedText> checkedTrackCues(const std::vector<TimedText> &cues, double durationSeconds)
{
    if (cues.empty() || cues.size() > size_t(kTrackMaxCues) || !std::isfinite(durationSeconds) || durationSeconds <= 0)
        unavailable();
    int64_t windowCount = 0;
    try {
        windowCount = windowCountForDuration(durationSeconds);
    } catch (const WindowArgumentError &) {
        unavailable(); // a duration past any grid is as unusable as none
    }

    std::vector<TimedText> sorted = cues;
    stableSortByTime(sorted);
    const int64_t latestEndMs = roundToInt64((durationSeconds + 2) * 1000);

    std::vector<int64_t> cuts{0, windowCount};
    for (const TimedText &cue : sorted) {
        if (cue.startMs < 0 || cue.endMs <= cue.startMs)
            continue;
        const int64_t first = cue.startMs / kWindowMs;
        if (first >= windowCount)
            continue;
        const int64_t last = std::min((cue.endMs - 1) / kWindowMs, windowCount - 1);
        cuts.insert(cuts.end(), {first, last + 1});
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const size_t runCount = cuts.size() - 1;

    struct RunTotals {
        int cues = 0;
        int64_t units = 0;
    };
    std::vector<RunTotals> runs(runCount);

    for (const TimedText &cue : sorted) {
        const qsizetype length = cue.text.size();
        if (cue.startMs < 0 || cue.endMs <= cue.startMs || cue.endMs > latestEndMs || length > kTrackCueMaxUnits
            || ecma::isBlank(cue.text))
            unavailable();
        const int64_t first = cue.startMs / kWindowMs;
        if (first >= windowCount)
            continue;
        const int64_t last = std::min((cue.endMs - 1) / kWindowMs, windowCount - 1);
        size_t r = size_t(std::upper_bound(cuts.begin(), cuts.end(), first) - cuts.begin()) - 1;
        for (; r < runCount && cuts[r] <= last; ++r) {
            RunTotals &run = runs[r];
            if (run.cues >= kTrackWindowMaxCues || run.units + length > kTrackWindowMaxUnits)
                overBudget();
            ++run.cues;
            run.units += length;
        }
    }
    return sorted;
}

QByteArray sidecarMaterialDocument(const QString &videoMediaId, const std::optional<QString> &srcLang,
                                   const std::vector<TimedText> &cues)
{
    QString doc;
    doc += u"{\"version\":\"sidecar-v1\",\"videoMediaId\":";
    ecma::appendJsonString(doc, videoMediaId);
    doc += u",\"srcLang\":";
    if (srcLang)
        ecma::appendJsonString(doc, *srcLang);
    else
        doc += u"null";
    doc += u",\"cues\":[";
    bool firstCue = true;
    for (const TimedText &cue : cues) {
        if (!firstCue)
            doc += u',';
        firstCue = false;
        doc += u'[';
        doc += QString::number(cue.startMs);
        doc += u',';
        doc += QString::number(cue.endMs);
        doc += u',';
        ecma::appendJsonString(doc, cue.text);
        doc += u']';
    }
    doc += u"]}";
    return doc.toUtf8();
}

QByteArray webTrackKey(const std::optional<QString> &language, const QString &label, const std::vector<TimedText> &cues)
{
    QString key = QStringLiteral("web:web-track-v1:track:time-intersection-v1:");
    key += language ? *language : QStringLiteral("null");
    key += u"::";
    key += label;
    key += u":[";
    bool firstCue = true;
    for (const TimedText &cue : cues) {
        if (!firstCue)
            key += u',';
        firstCue = false;
        key += u"{\"start\":";
        key += formatSeconds(double(cue.startMs) / 1000);
        key += u",\"end\":";
        key += formatSeconds(double(cue.endMs) / 1000);
        key += u",\"text\":";
        ecma::appendJsonString(key, cue.text);
        key += u'}';
    }
    key += u']';
    return key.toUtf8();
}

TrackMaterial sidecarMaterial(const QString &videoMediaId, const std::vector<TimedText> &cues,
                              const std::optional<QString> &declaredLanguage, const QString &label,
                              double durationSeconds)
{
    // An empty or huge subtitle file is a budget matter here, before the track check sees it.
    if (cues.empty() || cues.size() > size_t(kTrackMaxCues))
        overBudget();
    const std::optional<QString> language = normalizeTrackLanguage(declaredLanguage);
    std::vector<TimedText> sorted = cues;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TimedText &a, const TimedText &b) {
        if (a.startMs != b.startMs)
            return a.startMs < b.startMs;
        if (a.endMs != b.endMs)
            return a.endMs < b.endMs;
        return QStringView(a.text).compare(QStringView(b.text), Qt::CaseSensitive) < 0;
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    TrackMaterial material;
    material.cues = checkedTrackCues(sorted, durationSeconds);
    material.id = QString::fromLatin1(kSidecarIdPrefix)
        + sha256Hex(sidecarMaterialDocument(videoMediaId, language, material.cues));
    material.srcLang = language;
    material.label = label;
    material.kind = QString::fromLatin1(kLocalTrackKind);
    return material;
}

std::optional<QString> webTrackLanguage(const std::optional<QString> &tag)
{
    if (!tag)
        return std::nullopt;
    const QString norm = ecma::trimmed(*tag).toString().toLower();
    // ^[a-z]{2,3}(?:-[a-z0-9]{2,8})*$
    qsizetype partStart = 0;
    bool primary = true;
    for (qsizetype i = 0; i <= norm.size(); ++i) {
        if (i < norm.size() && norm[i] != u'-') {
            const char16_t c = norm[i].unicode();
            const bool lower = c >= u'a' && c <= u'z';
            if (!(lower || (!primary && ecma::isDigit(c))))
                return std::nullopt;
            continue;
        }
        const qsizetype len = i - partStart;
        if (primary ? (len < 2 || len > 3) : (len < 2 || len > 8))
            return std::nullopt;
        primary = false;
        partStart = i + 1;
    }
    return norm;
}

TrackMaterial webTrackMaterial(const std::vector<TimedText> &cues, const std::optional<QString> &language,
                               const QString &label, double durationSeconds, TrackBinding binding,
                               std::optional<QString> trackToken)
{
    TrackMaterial material;
    material.cues = checkedTrackCues(cues, durationSeconds);
    material.srcLang = webTrackLanguage(language);
    material.id = sha256Hex(webTrackKey(material.srcLang, label, material.cues)).left(24);
    material.label = label;
    material.kind = QString::fromLatin1(kWebTrackKind);
    material.binding = std::move(binding);
    material.trackToken = std::move(trackToken);
    return material;
}

} // namespace vx
