/*
 * Turns a window index into the span of media to extract and cuts the extracted samples into the
 * pieces of that window's PCM. Both functions start from the same planWindowAudio result, so the
 * cut positions match the span that was requested. The samples come back as one run in the order
 * lead-in, main, tail, and extractWindowAudio slices it by sample counts before assembleWindowPcm
 * joins the pieces.
 */
#include "src/audio/window_audio.h"

#include "base/metrics.h"

#include <algorithm>
#include <span>

namespace vx {

namespace {

double neededEndOf(const WindowAudioPlan &plan)
{
    return plan.tail ? plan.tail->end : plan.main.end;
}

double spanStartOf(const WindowAudioPlan &plan)
{
    return plan.leadIn ? plan.leadIn->start : double(plan.range.rangeStart);
}

} // namespace

AudioSpan extractSpanFor(int64_t index, const RuntimePolicy &policy, double duration)
{
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const double start = spanStartOf(plan);
    const double needEnd = neededEndOf(plan);
    double end = needEnd + policy.seconds(policy::timing::nativeExtractTailSlackMs);
    const double limit = duration - policy.seconds(policy::timing::nativeExtractEndMarginMs);
    // With a duration of 100 s, a margin of 0.5 s and a slack of 1 s, a needed end of 99.2 becomes
    // 100.2 and is cut to 99.5. If the start is 99.6, the limit would leave no span, so the needed
    // end is used unchanged.
    if (end > limit)
        end = limit > start ? limit : needEnd;
    return AudioSpan{start, end};
}

QCoro::Task<WindowPcm> extractWindowAudio(std::shared_ptr<AudioExtractor> extractor, int64_t index,
                                          std::function<bool()> isCancelled, QString source, Metrics &metrics,
                                          RuntimePolicy policy, double duration, std::optional<QString> audioTrackId,
                                          ExtractFailureSink onFailure, std::shared_ptr<ExtractProgress> progress)
{
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const double needEnd = neededEndOf(plan);
    const AudioSpan span = extractSpanFor(index, policy, duration);
    const std::vector<int16_t> samples = co_await extractor->extract(source, span, audioTrackId, std::move(isCancelled),
                                                                     std::move(onFailure), policy, std::move(progress));

    const auto n = int64_t(samples.size());
    // The lead-in takes a fixed slot of samples, so main begins right after it, or at 0 when the
    // plan has no lead-in.
    const int64_t lead = plan.leadIn ? kLeadInSlotSamples : 0;
    const int64_t mainCount = plan.main.samples();
    // An extraction may return fewer samples than planned. With 100 samples, a lead of 40 and a
    // main count of 80, main gets samples 40 to 100 and the tail is empty.
    const auto cut = [n](int64_t at) { return std::clamp<int64_t>(at, 0, n); };
    const std::span<const int16_t> all(samples);
    const auto piece
        = [&](int64_t from, int64_t to) { return all.subspan(size_t(cut(from)), size_t(cut(to) - cut(from))); };

    const std::span<const int16_t> leadIn = plan.leadIn ? piece(0, kLeadInSlotSamples) : std::span<const int16_t>();
    const std::span<const int16_t> main = piece(lead, lead + mainCount);
    // Runs to the last sample, so audio from the tail slack is included.
    const std::span<const int16_t> tail = plan.tail ? piece(lead + mainCount, n) : std::span<const int16_t>();
    WindowPcm pcm = assembleWindowPcm(plan, main, leadIn, tail);

    {
        metrics.mark(QStringLiteral("extracted"),
                     {{QStringLiteral("window"), qlonglong(index)},
                      {QStringLiteral("neededSamples"), qlonglong(AudioSpan{span.start, needEnd}.samples())},
                      {QStringLiteral("requestedSamples"), qlonglong(span.samples())},
                      {QStringLiteral("gotSamples"), qlonglong(n)},
                      {QStringLiteral("audioStart"), pcm.audioStart},
                      {QStringLiteral("audioEnd"), pcm.audioEnd}});
    }
    co_return pcm;
}

} // namespace vx
