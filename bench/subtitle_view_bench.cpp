// Paint of the caption overlay at 1920×1080 with each style the caption inspector offers at its
// heaviest:
// - BM_OverlayCueChange: a new cue whose plate was painted ahead (the screen hands the overlay the
//   next cue, and a worker paints it while the current one shows): the UI thread only blits;
// - BM_OverlayCueChangeInPlace: a new cue with nothing painted ahead (the first cue, a seek):
//   layout, glyphs, plate picture and the blit, all on the UI thread;
// - BM_OverlayInPlaceCase: the cue changes that are painted in place even with painting ahead, at
//   shadow 60: the first cue after a seek, a missed guess (the plate painted ahead was for another
//   cue), the pages of a long cue, and the demo's cues (which come without a next cue);
// - BM_OverlayPositionChange: the same cue again (the cached plate blitted again).
// Targets: median under 2 ms of the UI thread for a cue change with any style, under 0.3 ms for a
// position change; the reference next to them is one frame at 60 Hz, 16.7 ms. A cue change
// painted in place aims at 3 ms with shadow 60 (goalUs beside the time).
#include "bench/bench_fonts.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/player/subtitle_view.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>

namespace {

QFont g_base;

// A typical two-row bilingual cue; `n` keeps the texts apart so nothing is reused between cues.
vx::CuePtr cueNumber(int n)
{
    return std::make_shared<const vx::Cue>(vx::Cue{
        double(n), n + 4.0,
        QStringLiteral("我本来以为再也不会回到这个小镇了，可是现在我又站在这栋老房子前面 %1").arg(n % 97),
        QStringLiteral("I never thought I would come back to this town, but here I am again in front of the old "
                       "house %1")
            .arg(n % 97)});
}

// The inspector's styles: each effect at its strongest, alone and together, and the largest size.
struct Style {
    const char *name;
    int shadow = 0;
    int outline = 0;
    int fontSize = 24;
    int background = 65;
    bool yellow = false;
};
const Style kStyles[] = {
    {"plain"},
    {"shadow60", 60},
    {"shadow100", 100},
    {"outline100", 0, 100},
    {"shadow100+outline100", 100, 100},
    {"size48+shadow100+outline100", 100, 100, 48},
    {"no-plate+yellow+shadow60", 60, 0, 24, 0, true},
};

struct Overlay {
    QTemporaryDir dir;
    std::shared_ptr<vx::PreferencesStore> store = vx::PreferencesStore::open(dir.filePath(QStringLiteral("s.json")));
    vx::AppSettings settings{store, [] { return QStringList{QStringLiteral("zh-CN")}; }};
    vx::SubtitleView view{settings};
    QImage frame{1920, 1080, QImage::Format_ARGB32_Premultiplied};

    explicit Overlay(const Style &style)
    {
        settings.setCaptionEffect(u"shadow", style.shadow);
        settings.setCaptionEffect(u"outline", style.outline);
        settings.setCaptionFontSize(style.fontSize);
        settings.setCaptionBackground(style.background);
        settings.setCaptionTextColor(style.yellow ? QStringLiteral("yellow") : QStringLiteral("white"));
        view.setFont(g_base);
        view.resize(1920, 1080);
        frame.fill(Qt::darkGreen);
    }

    void paint(vx::CuePtr cue, double t, vx::CuePtr upcoming = nullptr)
    {
        vx::SubtitleViewInput input;
        input.cue = std::move(cue);
        input.upcoming = std::move(upcoming);
        input.captionTime = t;
        input.sourceLanguage = QStringLiteral("en");
        input.targetLanguage = QStringLiteral("zh");
        input.tapAction = [] {};
        view.setInput(std::move(input));
        QPainter painter(&frame);
        view.paintOverlay(painter);
    }
};

void BM_OverlayCueChangeInPlace(benchmark::State &state)
{
    const Style &style = kStyles[state.range(0)];
    Overlay overlay(style);
    std::vector<vx::CuePtr> cues;
    for (int i = 0; i < 64; ++i)
        cues.push_back(cueNumber(i));
    size_t next = 0;
    for (auto _ : state) {
        overlay.paint(cues[next], cues[next]->start + 1);
        next = (next + 1) % cues.size();
    }
    state.counters["layouts"] = overlay.view.plates().layoutCount();
    state.counters["frame60HzUs"] = 16667;
    state.counters["goalUs"] = 3000;
    state.SetLabel(style.name);
}
BENCHMARK(BM_OverlayCueChangeInPlace)
    ->DenseRange(0, int(std::size(kStyles)) - 1)
    ->ArgName("style")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The UI thread's share only: the worker paints the next plate while the timer is paused, as it
// would while the current cue shows.
void BM_OverlayCueChange(benchmark::State &state)
{
    const Style &style = kStyles[state.range(0)];
    Overlay overlay(style);
    std::vector<vx::CuePtr> cues;
    for (int i = 0; i < 64; ++i)
        cues.push_back(cueNumber(i));
    overlay.paint(cues[0], cues[0]->start + 1, cues[1]);
    size_t next = 1;
    const int before = overlay.view.plates().prerenderedCount();
    int64_t changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        overlay.view.plates().prerender().waitForDone();
        state.ResumeTiming();
        const size_t after = (next + 1) % cues.size();
        overlay.paint(cues[next], cues[next]->start + 1, cues[after]);
        next = after;
        ++changes;
    }
    // 1: every cue change found its plate painted ahead.
    state.counters["blitted"]
        = changes ? double(overlay.view.plates().prerenderedCount() - before) / double(changes) : 0;
    state.counters["frame60HzUs"] = 16667;
    state.SetLabel(style.name);
}
BENCHMARK(BM_OverlayCueChange)
    ->DenseRange(0, int(std::size(kStyles)) - 1)
    ->ArgName("style")
    ->Unit(benchmark::kMicrosecond)
    // A fixed count: each cue change waits, untimed, for its plate painted ahead, which the
    // automatic count (sized by the timed part) would multiply many times over.
    ->Iterations(200)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// A long single-language cue that the layout splits into timed pages.
vx::CuePtr longCueNumber(int n)
{
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("我本来以为再也不会回到这个小镇了，可是现在我又站在这栋老房子前面，想着当年的事情 %1。").arg(n * 6 + i);
    return std::make_shared<const vx::Cue>(vx::Cue{double(n * 30), n * 30 + 24.0, text, std::nullopt});
}

// The demo sample's cues, as they ship.
const vx::CuePtr kDemoCues[] = {
    std::make_shared<const vx::Cue>(
        vx::Cue{0.3, 2.4, QStringLiteral("你好，欢迎使用 Veltrano。"), QStringLiteral("Hello, and welcome to Veltrano.")}),
    std::make_shared<const vx::Cue>(vx::Cue{2.6, 4.8, QStringLiteral("这些字幕随应用一起提供。"),
                                            QStringLiteral("These subtitles come with the app.")}),
    std::make_shared<const vx::Cue>(
        vx::Cue{5.0, 7.4, QStringLiteral("登录后即可翻译任意视频。"), QStringLiteral("Sign in to translate any video.")}),
};

enum InPlaceCase { kAfterSeek, kMissedGuess, kPaged, kDemo };
const char *const kInPlaceCaseNames[] = {"after-seek", "missed-guess", "paged", "demo"};

void BM_OverlayInPlaceCase(benchmark::State &state)
{
    const auto which = InPlaceCase(state.range(0));
    Overlay overlay(kStyles[1]); // shadow 60
    if (which == kPaged)
        overlay.settings.setSubtitleMode(vx::SubtitleMode::translated);
    std::vector<vx::CuePtr> cues;
    for (int i = 0; i < 64; ++i)
        cues.push_back(which == kPaged ? longCueNumber(i) : cueNumber(i));
    // The pages' times, found on a view of their own: where the picture changes.
    std::vector<std::pair<vx::CuePtr, double>> pages;
    if (which == kPaged) {
        Overlay finder(kStyles[1]);
        finder.settings.setSubtitleMode(vx::SubtitleMode::translated);
        for (size_t i = 0; i < 8; ++i) {
            qint64 shown = 0;
            for (double t = cues[i]->start; t < cues[i]->end; t += 0.25) {
                finder.paint(cues[i], t);
                const qint64 key = finder.view.plates().picture().image.cacheKey();
                if (key != shown)
                    pages.emplace_back(cues[i], t);
                shown = key;
            }
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        switch (which) {
        case kAfterSeek:
            overlay.paint(cues[next], cues[next]->start + 1);
            next = (next + 1) % cues.size();
            break;
        case kMissedGuess: {
            // The worker painted the guess; the cue that comes is another one.
            state.PauseTiming();
            overlay.view.plates().prerender().waitForDone();
            state.ResumeTiming();
            const size_t guess = (next + 1) % cues.size();
            overlay.paint(cues[next], cues[next]->start + 1, cues[guess]);
            next = (next + 2) % cues.size();
            break;
        }
        case kPaged:
            // Every step is the next page: mostly of the same cue, laid out once.
            overlay.paint(pages[next].first, pages[next].second);
            next = (next + 1) % pages.size();
            break;
        case kDemo:
            overlay.paint(kDemoCues[next], kDemoCues[next]->start + 0.5);
            next = (next + 1) % std::size(kDemoCues);
            break;
        }
    }
    if (which == kPaged)
        state.counters["pages"] = double(pages.size());
    state.counters["layouts"] = overlay.view.plates().layoutCount();
    state.counters["goalUs"] = 3000;
    state.SetLabel(kInPlaceCaseNames[which]);
}
BENCHMARK(BM_OverlayInPlaceCase)
    ->DenseRange(kAfterSeek, kDemo)
    ->ArgName("case")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_OverlayPositionChange(benchmark::State &state)
{
    Overlay overlay(kStyles[0]);
    const vx::CuePtr cue = cueNumber(1);
    double t = 1;
    overlay.paint(cue, t);
    for (auto _ : state) {
        t = t < 4.9 ? t + 0.04 : 1;
        overlay.paint(cue, t);
    }
    state.counters["layouts"] = overlay.view.plates().layoutCount();
}
BENCHMARK(BM_OverlayPositionChange)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    vx::bench::isolateFontconfig("vx-overlay-bench-fontconfig");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!vx::bench::addCaptionFonts()) {
        std::fprintf(stderr, "subtitle_view_bench: needs fonts-dejavu-core and fonts-wqy-microhei\n");
        return 1;
    }
    g_base = vx::bench::captionBenchFont();
    g_base.setHintingPreference(QFont::PreferNoHinting);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
