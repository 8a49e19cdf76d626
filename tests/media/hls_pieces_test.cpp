#include "src/media/hls_pieces.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vx;

namespace {

const QString kAddress = QStringLiteral("https://cdn.example/show/media.m3u8");

HlsMedia parsed(const QString &text)
{
    const auto playlist = parseHlsPlaylist(text, kAddress);
    if (!playlist || !std::holds_alternative<HlsMedia>(*playlist)) {
        ADD_FAILURE() << "not a media playlist:\n" << text.toStdString();
        return {};
    }
    return std::get<HlsMedia>(*playlist);
}

// A clear, ended playlist from (duration, group) pairs; segment i is named s<i>.ts.
HlsMedia playlist(std::initializer_list<std::pair<double, int>> segments)
{
    HlsMedia media;
    media.ended = true;
    int previous = -1;
    int index = 0;
    for (const auto &[duration, group] : segments) {
        if (previous >= 0 && group != previous)
            ++media.discontinuities;
        previous = group;
        media.segments.push_back({QStringLiteral("https://cdn.example/show/s%1.ts").arg(index++), duration, group, {}, {}});
    }
    return media;
}

std::vector<QString> names(const HlsPiece &piece)
{
    std::vector<QString> out;
    for (const auto &segment : piece.segments)
        out.push_back(segment.uri.section(QLatin1Char('/'), -1));
    return out;
}

// Group 0: 0–4, 4–8, 8–10; group 1: 10–14, 14–18, 18–20; group 2: 20–24.
const HlsMedia kThreeGroups = playlist({{4, 0}, {4, 0}, {2, 0}, {4, 1}, {4, 1}, {2, 1}, {4, 2}});

TEST(HlsPieces, ReadableOnlyForEndedClearPlaylistsWithADiscontinuity)
{
    const QString head = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:4\n");
    const QString body = QStringLiteral("#EXTINF:4,\na.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nb.ts\n");
    const QString end = QStringLiteral("#EXT-X-ENDLIST\n");
    const struct {
        const char *name;
        QString text;
        bool readable;
    } cases[] = {
        {"ended with a discontinuity", head + body + end, true},
        {"no discontinuity", head + QStringLiteral("#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n") + end, false},
        {"discontinuity before the first segment only",
         head + QStringLiteral("#EXT-X-DISCONTINUITY\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n") + end, false},
        {"live", head + body, false},
        {"encrypted", head + QStringLiteral("#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example/k\"\n") + body + end,
         false},
        {"initialisation map", head + QStringLiteral("#EXT-X-MAP:URI=\"init.mp4\"\n") + body + end, false},
        {"invalid segment", head + body + QStringLiteral("#EXTINF:99,\nc.ts\n") + end, false},
        {"i-frames only", head + QStringLiteral("#EXT-X-I-FRAMES-ONLY\n") + body + end, false},
    };
    for (const auto &c : cases) {
        const HlsMedia media = parsed(c.text);
        EXPECT_EQ(hlsSequencesReadable(media), c.readable) << c.name;
        EXPECT_EQ(planHlsPieces(media, 0, 8).has_value(), c.readable) << c.name;
    }
    HlsMedia empty = playlist({{4, 0}, {4, 1}});
    empty.segments.clear();
    EXPECT_FALSE(hlsSequencesReadable(empty));
}

TEST(HlsPieces, WindowInsideOneGroupOrBeyondThePlaylist)
{
    // Wholly in the first group: one plain extraction serves it.
    EXPECT_FALSE(planHlsPieces(kThreeGroups, 1, 9).has_value());
    EXPECT_FALSE(planHlsPieces(kThreeGroups, 30, 60).has_value());
    EXPECT_FALSE(planHlsPieces(kThreeGroups, 5, 5).has_value());
    EXPECT_FALSE(planHlsPieces(kThreeGroups, 6, 2).has_value());
    EXPECT_FALSE(planHlsPieces(kThreeGroups, std::nan(""), 9).has_value());

    // Wholly in the second group: one piece, with the segment ending in the second before it.
    const auto inside = planHlsPieces(kThreeGroups, 14.5, 17);
    ASSERT_TRUE(inside.has_value());
    ASSERT_EQ(inside->size(), 1u);
    EXPECT_DOUBLE_EQ((*inside)[0].start, 14.5);
    EXPECT_DOUBLE_EQ((*inside)[0].end, 17);
    EXPECT_DOUBLE_EQ((*inside)[0].firstSegmentStart, 10);
    EXPECT_EQ(names((*inside)[0]), (std::vector<QString>{"s3.ts", "s4.ts"}));

    // Starting more than a second into a segment of its own, the lead-in takes nothing earlier.
    const auto later = planHlsPieces(kThreeGroups, 15.5, 17);
    ASSERT_TRUE(later.has_value());
    EXPECT_DOUBLE_EQ((*later)[0].firstSegmentStart, 14);
    EXPECT_EQ(names((*later)[0]), (std::vector<QString>{"s4.ts"}));
}

TEST(HlsPieces, WindowAcrossGroupsGivesOnePiecePerGroupInOrder)
{
    const auto pieces = planHlsPieces(kThreeGroups, 6, 36);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(pieces->size(), 3u);
    const HlsPiece &first = (*pieces)[0];
    EXPECT_DOUBLE_EQ(first.start, 6);
    EXPECT_DOUBLE_EQ(first.end, 10); // the last segment end of group 0
    EXPECT_DOUBLE_EQ(first.firstSegmentStart, 4);
    EXPECT_EQ(names(first), (std::vector<QString>{"s1.ts", "s2.ts"}));
    const HlsPiece &second = (*pieces)[1];
    EXPECT_DOUBLE_EQ(second.start, 10); // the first segment start of group 1
    EXPECT_DOUBLE_EQ(second.end, 20);
    EXPECT_DOUBLE_EQ(second.firstSegmentStart, 10);
    EXPECT_EQ(names(second), (std::vector<QString>{"s3.ts", "s4.ts", "s5.ts"}));
    const HlsPiece &third = (*pieces)[2];
    EXPECT_DOUBLE_EQ(third.start, 20);
    EXPECT_DOUBLE_EQ(third.end, 24);
    EXPECT_EQ(names(third), (std::vector<QString>{"s6.ts"}));
}

TEST(HlsPieces, AGroupTouchedForLessThanATenthOfASecondMakesNoPiece)
{
    // Group 1 is touched for 0.05 s only: the window stays in group 0 as far as pieces go, but
    // it did reach another group, so the plan has just group 0's piece.
    const auto brief = planHlsPieces(kThreeGroups, 2, 10.05);
    ASSERT_TRUE(brief.has_value());
    ASSERT_EQ(brief->size(), 1u);
    EXPECT_DOUBLE_EQ((*brief)[0].start, 2);
    EXPECT_DOUBLE_EQ((*brief)[0].end, 10);

    // A touch of a tenth or more counts.
    const auto enough = planHlsPieces(kThreeGroups, 2, 10.2);
    ASSERT_TRUE(enough.has_value());
    EXPECT_EQ(enough->size(), 2u);

    // When the only other group is touched too briefly and group 0 is not touched at all, there
    // is nothing to plan.
    const auto tail = planHlsPieces(kThreeGroups, 19.95, 20.02);
    EXPECT_FALSE(tail.has_value());
}

HlsPiece span(double start, double end)
{
    HlsPiece piece;
    piece.start = start;
    piece.end = end;
    return piece;
}

std::vector<int16_t> ramp(size_t count, int16_t from)
{
    std::vector<int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), from);
    return samples;
}

TEST(HlsPieces, AssemblesPiecesAtTheirTimesWithSilenceBetween)
{
    const auto first = std::vector<int16_t>(6.75 * 16000, 7);
    const auto second = std::vector<int16_t>(3 * 16000, -9);
    const auto window = assembleHlsPieces({{span(3.25, 10.0), first}, {span(12.0, 15.0), second}}, 3.0);
    ASSERT_EQ(window.size(), 192000u);
    for (size_t i = 0; i < 4000; ++i)
        ASSERT_EQ(window[i], 0) << i;
    for (size_t i = 4000; i < 112000; ++i)
        ASSERT_EQ(window[i], 7) << i;
    for (size_t i = 112000; i < 144000; ++i)
        ASSERT_EQ(window[i], 0) << i;
    for (size_t i = 144000; i < 192000; ++i)
        ASSERT_EQ(window[i], -9) << i;
}

TEST(HlsPieces, AssemblyCutsLongPiecesAndLeavesShortOnesSilent)
{
    // Longer than its span: cut at the stop index. Shorter: the rest stays silent. A later piece
    // overwrites where it overlaps.
    const auto window = assembleHlsPieces(
        {{span(0, 0.001), ramp(100, 1)}, {span(0.001, 0.002), ramp(3, 100)}, {span(0.0015, 0.003), ramp(24, 500)}}, 0);
    ASSERT_EQ(window.size(), 48u);
    EXPECT_EQ(std::vector<int16_t>(window.begin(), window.begin() + 16), ramp(16, 1));
    EXPECT_EQ(std::vector<int16_t>(window.begin() + 16, window.begin() + 19), ramp(3, 100));
    EXPECT_EQ(std::vector<int16_t>(window.begin() + 19, window.begin() + 24), std::vector<int16_t>(5, 0));
    EXPECT_EQ(std::vector<int16_t>(window.begin() + 24, window.end()), ramp(24, 500));

    EXPECT_TRUE(assembleHlsPieces({}, 3).empty());
    // A piece before the window is held at its start; one wholly before makes an empty buffer.
    EXPECT_EQ(assembleHlsPieces({{span(-1, 0.0005), ramp(100, 1)}}, 0), ramp(8, 1));
    EXPECT_TRUE(assembleHlsPieces({{span(-2, -1), ramp(100, 1)}}, 0).empty());
    // Halves round away from zero.
    EXPECT_EQ(assembleHlsPieces({{span(0, 0.5 / 16000), ramp(4, 1)}}, 0).size(), 1u);
    EXPECT_EQ(assembleHlsPieces({{span(0, 2.5 / 16000), ramp(4, 1)}}, 0).size(), 3u);
    EXPECT_EQ(assembleHlsPieces({{span(0, 0.001), {}}}, 0), std::vector<int16_t>(16, 0));
}

} // namespace
