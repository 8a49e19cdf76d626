// The player screen on a real display: milliseconds from the launch of this process to the first
// frame drawn in its video view, CPU seconds per second of playback, then the share of a core the
// screen takes while paused. Prints one JSON line. Run by bench/player_first_frame_bench.sh next
// to the mpv program on the same clip; the script passes the moment it launched this process
// (CLOCK_MONOTONIC nanoseconds) in VX_BENCH_LAUNCH_NS, so both programs' clocks start at their
// launch. Without it the clock starts when main() does.
//   player_first_frame_bench FILE [SECONDS] [PAUSED_SECONDS]
#include "player/view/video_view.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/preferences_store.h"
#include "src/ui/player/player_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    const char *launchedAt = std::getenv("VX_BENCH_LAUNCH_NS");
    const int64_t launchNs = launchedAt ? std::atoll(launchedAt) : monotonicNs();
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const double pausedSeconds = argc > 3 ? std::atof(argv[3]) : 10.0;

    QTemporaryDir dir;
    auto preferences = vx::PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    vx::AppSettings settings(preferences);
    auto library = vx::Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
    vx::Metrics metrics;
    vx::PlayerScreenServices services;
    services.settings = &settings;
    services.preferences = preferences;
    services.library = library.get();
    services.metrics = &metrics;

    QWidget window;
    window.resize(1280, 720);
    window.show();
    QElapsedTimer clock;
    clock.start();
    // The audio output is chosen as the application's screen chooses it.
    vx::PlayerViewOptions options;
    auto *view = new vx::PlayerView(services, vx::PlaybackSource::localFile(file), options, &window);
    view->resize(window.size());
    view->show();

    qint64 firstFrameMs = -1;
    double cpuAtFirst = 0;
    double positionAtFirst = 0;
    QObject::connect(view->videoView(), &vx::VideoView::frameDrawn, &app, [&] {
        if (firstFrameMs >= 0)
            return;
        firstFrameMs = (monotonicNs() - launchNs) / 1000000;
        cpuAtFirst = cpuSeconds();
        positionAtFirst = view->context().position();
    });
    // Phases: playing until SECONDS of media passed the first frame, then paused (a moment to
    // settle, so the controls' fade and the last frames are not counted), then measured paused.
    enum class Phase { playing, settling, paused } phase = Phase::playing;
    double played = 0, cpuPlaying = 0, cpuPaused = 0;
    QElapsedTimer pausedClock;
    int64_t framesAtPause = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (clock.elapsed() > 180000)
            app.exit(1);
        switch (phase) {
        case Phase::playing:
            if (firstFrameMs >= 0 && view->context().position() - positionAtFirst >= seconds) {
                played = view->context().position() - positionAtFirst;
                cpuPlaying = cpuSeconds() - cpuAtFirst;
                view->controlsPart().togglePlay();
                phase = Phase::settling;
                // From here on this benchmark wakes only twice: its own polling would be counted
                // as the paused screen's work.
                poll.stop();
                QTimer::singleShot(3000, &app, [&] {
                    phase = Phase::paused;
                    cpuPaused = cpuSeconds();
                    framesAtPause = view->videoView()->framesDrawn();
                    pausedClock.start();
                    QTimer::singleShot(int(pausedSeconds * 1000), &app, [&] {
                        cpuPaused = cpuSeconds() - cpuPaused;
                        app.quit();
                    });
                });
            }
            break;
        case Phase::settling:
        case Phase::paused:
            break;
        }
    });
    poll.start(20);
    const int rc = app.exec();
    const double pausedWall = double(pausedClock.elapsed()) / 1000;
    const QSize viewSize = view->videoView()->size() * view->videoView()->devicePixelRatioF();
    std::printf(
        "{\"firstFrameMs\":%lld,\"playedSeconds\":%.3f,\"cpuSeconds\":%.3f,\"cpuPerSecond\":%.4f,\"frames\":%lld,"
        "\"pausedCpuShare\":%.4f,\"framesWhilePaused\":%lld,\"software\":%s,\"viewWidth\":%d,\"viewHeight\":%d}\n",
        static_cast<long long>(firstFrameMs), played, cpuPlaying, played > 0 ? cpuPlaying / played : 0.0,
        static_cast<long long>(view->videoView()->framesDrawn()), pausedWall > 0 ? cpuPaused / pausedWall : 0.0,
        static_cast<long long>(view->videoView()->framesDrawn() - framesAtPause),
        view->videoView()->usesSoftware() ? "true" : "false", viewSize.width(), viewSize.height());
    std::fflush(stdout);
    delete view;
    // Let the player's core go before the process ends.
    QElapsedTimer wait;
    wait.start();
    while (vx::PlayerView::pendingDisposals() > 0 && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return rc;
}
