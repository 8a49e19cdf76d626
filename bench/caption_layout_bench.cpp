// Time to lay out one cue, as the overlay does whenever the cue, style or geometry changes:
// - BM_LayoutBilingualCue: a typical bilingual cue (Chinese translation over English source, two
//   rows each) at 1280 px. Target: a median under 1 ms;
// - BM_LayoutPagedCue: a long translated-only cue split into timed pages at 1920 px, the layout a
//   paged cue costs when it first shows.
#include "bench/bench_fonts.h"
#include "src/captions/caption_layout.h"
#include "src/captions/caption_paint.h"

#include <QFont>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

QFont g_base;

void BM_LayoutBilingualCue(benchmark::State& state)
{
    const vx::Cue cue{
        12.0, 17.5,
        QStringLiteral("我本来以为再也不会回到这个小镇了，可是现在我又站在这栋老房子前面，想着当年那个一声不吭就离开的男孩，"
                       "还有没有人记得他"),
        QStringLiteral("I never thought I would come back to this town, but here I am again, standing in front of "
                       "the old house, wondering whether anyone still remembers the boy who left without a word")};
    vx::CaptionStyle style; // bilingual, font size 24, width 90
    const double available = 1280;
    const double pixelSize = vx::scaledCaptionPixels(style.fontSize, 720);
    int rows = 0;
    for (auto _ : state) {
        const vx::CaptionLayout layout = vx::layoutCaption(cue, style, Qt::LeftToRight, g_base, 1.0, QStringLiteral("en"),
                                                           available, pixelSize, QStringLiteral("zh"));
        benchmark::DoNotOptimize(layout.rows.data());
        rows = int(layout.rows[0].text.count(u'\n') + layout.rows[1].text.count(u'\n') + 2);
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_LayoutBilingualCue)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_LayoutPagedCue(benchmark::State& state)
{
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("我本来以为再也不会回到这个小镇了，可是现在我又站在这栋老房子前面，想着当年的事情 %1。").arg(i);
    const vx::Cue cue{30.0, 54.0, text, std::nullopt};
    vx::CaptionStyle style;
    style.mode = vx::SubtitleMode::translated;
    const double available = 1920;
    const double pixelSize = vx::scaledCaptionPixels(style.fontSize, 1080);
    int pages = 0;
    for (auto _ : state) {
        const vx::CaptionLayout layout = vx::layoutCaption(cue, style, Qt::LeftToRight, g_base, 1.0, QStringLiteral("en"),
                                                           available, pixelSize, QStringLiteral("zh"));
        benchmark::DoNotOptimize(layout.rows.data());
        pages = layout.pages ? int(layout.pages->size()) : 0;
    }
    state.counters["pages"] = pages;
}
BENCHMARK(BM_LayoutPagedCue)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    vx::bench::isolateFontconfig("vx-caption-bench-fontconfig");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!vx::bench::addCaptionFonts()) {
        std::fprintf(stderr, "caption_layout_bench: needs fonts-dejavu-core and fonts-wqy-microhei\n");
        return 1;
    }
    g_base = vx::bench::captionBenchFont();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
