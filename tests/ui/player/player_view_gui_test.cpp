// The real screen under a display: the picture moves in the GL view, and create/dispose cycles
// leave no libmpv thread behind and no growing set of GL threads (run it under the asan preset
// too).
#include "player/view/video_view.h"
#include "tests/ui/player/player_view_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <map>

namespace vx {
namespace {

// Threads of this process by name ("mpv/demux", "llvmpipe-0", …).
std::map<QString, int> threadNames()
{
    std::map<QString, int> names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll()).trimmed()];
    }
    return names;
}

int countPrefixed(const std::map<QString, int> &names, const QString &prefix)
{
    int count = 0;
    for (const auto &[name, n] : names) {
        if (name.startsWith(prefix))
            count += n;
    }
    return count;
}

TEST(PlayerViewGui, PictureMovesAndCyclesLeaveNoPlayerThreads)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    std::optional<int> glThreadsAfterFirst;
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        test::ScreenRig rig;
        rig.fakeTimers = false;
        rig.auth.signIn();
        PlayerViewOptions options;
        options.audioOutput = QStringLiteral("null");
        QWidget window;
        window.resize(480, 270);
        auto view = std::make_unique<PlayerView>(
            rig.services(), PlaybackSource::localFile(test::fixturePath(QStringLiteral("speech.mp4"))), options,
            &window);
        view->resize(480, 270);
        window.show();
        ASSERT_TRUE(test::waitUntil([&] { return view->context().playbackFacts().openFinished; }));
        EXPECT_EQ(view->videoView()->usesSoftware(), !VideoView::hardwareOpenGl());
        EXPECT_EQ(view->translation().state(), TranslateState::on);
        // The picture moves: frames keep arriving while the playhead advances.
        ASSERT_TRUE(
            test::waitUntil([&] { return view->videoView()->framesDrawn() > 5 && view->context().position() > 0.5; }));
        EXPECT_GT(countPrefixed(threadNames(), QStringLiteral("mpv/")), 0);
        // Closed at different moments of playback.
        const double until = 0.5 + cycle * 0.3;
        ASSERT_TRUE(test::waitUntil([&] { return view->context().position() > until; }));
        test::closeScreen(view);
        ASSERT_TRUE(test::waitUntil([] { return countPrefixed(threadNames(), QStringLiteral("mpv/")) == 0; }))
            << "libmpv threads still running";
        const int gl = countPrefixed(threadNames(), QStringLiteral("llvmpipe"));
        if (!glThreadsAfterFirst)
            glThreadsAfterFirst = gl;
        EXPECT_LE(gl, *glThreadsAfterFirst) << "GL threads grow with each screen";
    }
}

} // namespace
} // namespace vx
