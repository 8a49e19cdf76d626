/*
 * Checks what a playback source derives from its address: the label shown for a local file, the
 * fields left empty for one, and the export source name chosen for local, page and absent sources.
 */
#include "src/translate/playback_source.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Both slashes separate on every platform, and the last one decides:
// "/home/me/Videos/mixed\name.webm" gives "name.webm". An address without a separator is its own
// label.
TEST(PlaybackSourceTest, LabelIsTheFileNameWhateverTheSeparator)
{
    const struct {
        const char *address;
        const char *label;
    } cases[] = {
        {"C:\\Videos\\Trip 2024.mkv", "Trip 2024.mkv"},
        {"D:/clips/a.mp4", "a.mp4"},
        {"/home/me/Videos/mixed\\name.webm", "name.webm"},
        {"bare.mkv", "bare.mkv"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PlaybackSource::localFile(QString::fromUtf8(c.address)).label(), QString::fromUtf8(c.label))
            << c.address;
}

TEST(PlaybackSourceTest, ALocalTabCarriesOnlyItsPath)
{
    const auto source = PlaybackSource::localFile(QStringLiteral("/v/a.mkv"));
    EXPECT_EQ(source.address(), QStringLiteral("/v/a.mkv"));
    EXPECT_TRUE(source.local());
    EXPECT_FALSE(source.page());
    EXPECT_FALSE(source.mediaKind());
    EXPECT_EQ(source.material(), nullptr);
}

TEST(PlaybackSourceTest, ExportSourceTellsLocalFilesFromPagesAndNoSource)
{
    const auto local = PlaybackSource::localFile(QStringLiteral("/v/a.mkv"));
    const PlaybackSource page(QStringLiteral("https://cdn.example/v.mp4"), false,
                              QStringLiteral("https://example.org/watch"));
    // A null source is a valid argument and has its own answer, different from that of a page
    // opened in the player.
    EXPECT_EQ(subtitleExportSourceFor(nullptr), QStringLiteral("web_page"));
    EXPECT_EQ(subtitleExportSourceFor(&local), QStringLiteral("local"));
    EXPECT_EQ(subtitleExportSourceFor(&page), QStringLiteral("app_player"));
}

} // namespace
} // namespace vx
