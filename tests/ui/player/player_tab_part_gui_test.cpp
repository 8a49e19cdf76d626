// The screen's offer of its current frame through the tab's slot: a real frame of the playing
// video comes back as a picture of the video's size, and the offer is taken back when the screen
// goes, unless a newer screen took the slot since. Also the reading of the player's raw answer.
#include "src/ui/player/player_tab_part.h"
#include "tests/ui/player/player_view_support.h"

#include <QImage>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(PlayerFrame, OnlyAWholeFrameOfTheKnownFormatIsRead)
{
    const auto answer = [](const char *format, int w, int h, int stride, qsizetype bytes) {
        return QVariantMap{{QStringLiteral("format"), QString::fromLatin1(format)},
                           {QStringLiteral("w"), w},
                           {QStringLiteral("h"), h},
                           {QStringLiteral("stride"), stride},
                           {QStringLiteral("data"), QByteArray(bytes, '\x40')}};
    };
    EXPECT_TRUE(playerFrameOf(answer("bgr0", 4, 2, 16, 32)));
    // The last row needs only its pixels, not the whole stride.
    EXPECT_TRUE(playerFrameOf(answer("bgr0", 4, 2, 20, 36)));
    EXPECT_FALSE(playerFrameOf(answer("bgr0", 4, 2, 16, 31))) << "rows past the pixels";
    EXPECT_FALSE(playerFrameOf(answer("bgr0", 4, 2, 12, 64))) << "a stride shorter than a row";
    EXPECT_FALSE(playerFrameOf(answer("rgba", 4, 2, 16, 32)));
    EXPECT_FALSE(playerFrameOf(answer("bgr0", 0, 2, 16, 32)));
    EXPECT_FALSE(playerFrameOf(QVariant()));

    PlayerFrame frame = *playerFrameOf(answer("bgr0", 4, 2, 16, 32));
    frame.pixels[0] = char(0x10); // blue
    frame.pixels[1] = char(0x20); // green
    frame.pixels[2] = char(0x30); // red
    const QImage image = imageOfFrame(frame);
    ASSERT_EQ(image.size(), QSize(4, 2));
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x302010u);
}

TEST(PlayerTabPartGui, TheSlotGivesTheCurrentFrameWhileTheScreenLives)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::ScreenRig rig;
    rig.fakeTimers = false;
    auto slot = std::make_shared<SnapshotterHolder>();
    PlayerViewOptions options;
    options.audioOutput = QStringLiteral("null");
    options.snapshotter = slot;
    QWidget window;
    window.resize(480, 270);
    auto view = std::make_unique<PlayerView>(
        rig.services(), PlaybackSource::localFile(test::fixturePath(QStringLiteral("speech.mp4"))), options, &window);
    view->resize(480, 270);
    window.show();
    ASSERT_TRUE(bool(slot->get()));
    ASSERT_TRUE(test::waitUntil(
        [&] { return view->context().playbackFacts().openFinished && view->context().position() > 0.3; }));

    const std::optional<QByteArray> png = test::runTask(slot->get()());
    ASSERT_TRUE(png);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    const PlayerFacade *player = view->context().player();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(image.width(), player->videoWidth().value_or(-1));
    EXPECT_EQ(image.height(), player->videoHeight().value_or(-1));

    test::closeScreen(view);
    EXPECT_FALSE(bool(slot->get())) << "the offer goes with the screen";
}

TEST(PlayerTabPartGui, AScreenLeavesANewerOfferInTheSlot)
{
    test::ScreenRig rig;
    auto slot = std::make_shared<SnapshotterHolder>();
    PlayerViewOptions options;
    options.audioOutput = QStringLiteral("null");
    options.snapshotter = slot;
    auto view = std::make_unique<PlayerView>(rig.services(), PlaybackSource::localFile(QStringLiteral("/nowhere.mkv")),
                                             options);
    bool newer = false;
    slot->set([&newer]() -> QCoro::Task<std::optional<QByteArray>> {
        newer = true;
        co_return std::nullopt;
    });
    test::closeScreen(view);
    ASSERT_TRUE(bool(slot->get()));
    test::runTask(slot->get()());
    EXPECT_TRUE(newer);
}

} // namespace
} // namespace vx
