#include "src/translate/playback_source.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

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

} // namespace
} // namespace vx
