// The playback part alone on a generated clip: the boot and the open in their order, the facts it
// shares, the one call to its translation neighbour, the tick and the saved progress; and a file
// that is not there. The caption source part is the real one; the translation neighbour is
// played by the test.
#include "src/ui/player/player_playback_part.h"

#include "player/view/video_view.h"
#include "src/i18n/tr.h"
#include "src/store/library.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_failures_part.h"
#include "src/ui/player/player_source_part.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

// Wires the real playback, source and failures parts and a software video view onto one screen,
// with the test itself answering the call made once the source is decided. Signals and that call
// append words to one shared log, so their relative order can be compared as a single list. The
// constructor only connects things; a test then calls start() on the part, waits for openFinished,
// and reads the log, the context's facts and the recorded reports. Ticks come from a timer the
// test fires by hand, and teardown waits for the player's disposal to finish.
struct PlaybackRig : PartsRig {
    explicit PlaybackRig(const QString &path) : PartsRig(path)
    {
        PlayerSourcePart::Neighbours sourceNeeds;
        // The two parts need each other, and this one is built first, while `part` is still null.
        // The lambda reads the pointer when called, so it must not run before `part` is set below.
        sourceNeeds.player = [this] { return part->player(); };
        source = new PlayerSourcePart(*context, std::move(sourceNeeds));
        PlayerPlaybackPart::Neighbours neighbours;
        neighbours.identify = [this] { return source->readMedia(); };
        neighbours.decideSource = [this] { return source->decide(); };
        // The check runs inside the call, so it proves sourceDecided is already published at this
        // moment, not merely by the end of the open.
        neighbours.afterSourceDecided = [this]() -> QCoro::Task<void> {
            told.push_back(u"decided"_qs);
            EXPECT_TRUE(context->sourceFacts().sourceDecided);
            co_return;
        };
        part = new PlayerPlaybackPart(*context, std::move(neighbours));
        video = new VideoView(layer, VideoRendering::software);
        layer->setVideoView(video);
        video->attach(part->player());
        part->setVideoView(video);
        addStatus();
        failures = new PlayerFailuresPart(*context, layer, {});
        // These three signals share one signature, so one loop can connect them; the captured
        // member pointer tells the lambda which word to log.
        for (auto signal : {&PlayerPlaybackPart::playerReady, &PlayerPlaybackPart::booted, &PlayerPlaybackPart::opened})
            QObject::connect(part, signal, [this, signal] {
                told.push_back(signal == &PlayerPlaybackPart::playerReady  ? u"ready"_qs
                                   : signal == &PlayerPlaybackPart::booted ? u"booted"_qs
                                                                           : u"opened"_qs);
            });
        QObject::connect(part, &PlayerPlaybackPart::openBegan, [this](const MetricProps &props) {
            told.push_back(u"open"_qs);
            openProps = props;
        });
        QObject::connect(part, &PlayerPlaybackPart::fileLoaded, [this] { told.push_back(u"loaded"_qs); });
        QObject::connect(part, &PlayerPlaybackPart::factsRead, [this](const MetricProps &facts) {
            told.push_back(u"facts"_qs);
            EXPECT_FALSE(facts.isEmpty());
        });
        QObject::connect(part, &PlayerPlaybackPart::ticked, [this](int64_t beat) { beats.push_back(beat); });
        screen.show();
    }
    // Runs before the base destructor deletes the parts, and marks the context disposed first; the
    // base marks it again. Progress is saved while the player still exists. Disposal may outlast
    // the call, hence the wait for the pending count to reach zero.
    ~PlaybackRig()
    {
        context->markDisposed();
        part->saveProgress();
        part->disposePlayer();
        EXPECT_TRUE(test::waitUntil([] { return PlayerPlaybackPart::pendingDisposals() == 0; }));
    }

    PlayerPlaybackPart *part = nullptr;
    PlayerSourcePart *source = nullptr;
    PlayerFailuresPart *failures = nullptr;
    VideoView *video = nullptr;
    std::vector<QString> told;
    std::vector<int64_t> beats;
    MetricProps openProps;
};

// The first match wins. A missing name gives an invalid QVariant, which differs from every value
// expected below, so an absent property fails the test.
QVariant propOf(const MetricProps &props, const QString &name)
{
    for (const auto &[key, value] : props) {
        if (key == name)
            return value;
    }
    return {};
}

TEST(PlayerPlaybackPart, TheOpenSharesWhatItLearnedAndTicks)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    const QString path = test::fixturePath(QStringLiteral("speech.mp4"));
    PlaybackRig rig(path);
    rig.part->start();
    ASSERT_TRUE(test::waitUntil([&] { return rig.context->playbackFacts().openFinished; }, std::chrono::seconds(30)));
    // The whole list is compared, so a repeated or extra entry fails as surely as a wrong order.
    EXPECT_EQ(rig.told,
              (std::vector<QString>{u"ready"_qs, u"booted"_qs, u"open"_qs, u"loaded"_qs, u"facts"_qs, u"decided"_qs,
                                    u"opened"_qs}));
    const PlayerSourceFacts &media = rig.context->sourceFacts();
    EXPECT_NEAR(rig.context->playbackFacts().duration, 95.0, 0.1);
    EXPECT_TRUE(media.sourceDecided);
    EXPECT_TRUE(media.hasAudio);
    ASSERT_TRUE(media.mediaId);
    EXPECT_EQ(media.activeMediaId, media.mediaId);
    EXPECT_EQ(rig.context->playbackFacts().openedPath, path);
    EXPECT_FALSE(rig.part->cacheFolder().isEmpty());
    EXPECT_TRUE(rig.marked(u"duration"_qs));
    // The open report carries what the file's name suggests of its content.
    EXPECT_EQ(propOf(rig.openProps, u"source"_qs), QVariant(u"local"_qs));
    EXPECT_EQ(propOf(rig.openProps, u"contentKind"_qs), QVariant(u"plain"_qs));
    EXPECT_EQ(propOf(rig.openProps, u"nameScript"_qs), QVariant(u"latin"_qs));
    EXPECT_EQ(propOf(rig.openProps, u"contentRules"_qs), QVariant(1));

    // The screen tick is the part's one timer (the playback ticker belongs to the reports).
    ASSERT_EQ(rig.timers.size(), 1u);
    // Firing by hand needs no real time. With 20 beats the list holds 20 entries ending in 20, so
    // counting starts at 1, not 0.
    for (int beat = 0; beat < int(kProgressEveryTicks); ++beat)
        rig.timers[0]->fire();
    EXPECT_EQ(rig.beats.size(), size_t(kProgressEveryTicks));
    EXPECT_EQ(rig.beats.back(), kProgressEveryTicks);
    EXPECT_EQ(rig.part->ticks(), kProgressEveryTicks);
    const std::optional<LibraryItem> item = rig.library->find(rig.context->libraryKey());
    ASSERT_TRUE(item);
    // The library keeps milliseconds while the playback facts keep seconds: 95.0 there is 95000
    // here, with the same tolerance of a tenth of a second.
    EXPECT_NEAR(double(item->durationMs), 95000.0, 100.0) << "the 20th beat saved the progress";
}

TEST(PlayerPlaybackPart, AMissingFileEndsTheOpenWithItsBanner)
{
    PlaybackRig rig(u"/no-such-dir/gone.mp4"_qs);
    rig.part->start();
    // openFinished means the attempt is over, not that it succeeded; a failed open sets it too.
    ASSERT_TRUE(test::waitUntil([&] { return rig.context->playbackFacts().openFinished; }, std::chrono::seconds(30)));
    EXPECT_TRUE(rig.part->sourceUnavailable());
    EXPECT_EQ(rig.told.back(), u"opened"_qs);
    // The log still ends with "opened", yet the neighbour was never called, as no source was
    // decided.
    EXPECT_EQ(std::count(rig.told.begin(), rig.told.end(), u"decided"_qs), 0);
    ASSERT_TRUE(rig.context->failures()->banner());
    EXPECT_EQ(*rig.context->failures()->banner(),
              vx::tr(QString::fromUtf8("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件")));
    EXPECT_TRUE(rig.marked(u"local_source_unavailable"_qs));
}

} // namespace
} // namespace vx
