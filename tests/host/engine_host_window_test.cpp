/*
 * Drives the host window together with a real engine and a small application entry that records
 * what reaches it. Drops and forwarded launches enter through the window's own handlers, cross the
 * engine's file-drop channel and end as text lines in a log, which the tests compare whole and in
 * order. Calls the other way go from the application's messenger to the native channels, or
 * through the window plug-in. The recording handler reaches the log and its channel through
 * globals, so the fixture sets and clears them around each test. Delivery needs the event loop,
 * hence the waits before the log is read.
 */
#include "host/engine_host_window.h"

#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/window_control.h"
#include "host/launch_arguments.h"
#include "platform/single_instance/single_instance.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// What the application side saw on veltrano/file_drop.
struct FileDropLog {
    // One entry per call in order of arrival, the method and then its texts: "drop [a|b]".
    QStringList calls;
};
// Points at the running fixture's log. The entry point is a plain function and its handler
// captures nothing, so a global is their way to the log.
FileDropLog *g_log = nullptr;
// Kept here because the handler must go on working after the entry point has returned.
std::unique_ptr<MethodChannel> g_appFileDrop;

// Stands in for libapp.so's entry point: a view and a file-drop handler that records.
int recordingApp(Engine *engine)
{
    engine->setRootView(new QLabel(QStringLiteral("app")));
    g_appFileDrop = std::make_unique<MethodChannel>(engine->appMessenger(), QString::fromLatin1(kFileDropChannel));
    g_appFileDrop->setMethodCallHandler([](const MethodCall &call, MethodReply) {
        // An empty list is written as "[]" and arguments that are no text list as "?", so the two
        // cannot be mistaken for each other in a comparison.
        const auto arguments = call.arguments.textList();
        g_log->calls.append(call.method + QLatin1Char(' ')
                            + (arguments ? QLatin1Char('[') + arguments->join(QLatin1Char('|')) + QLatin1Char(']')
                                         : QStringLiteral("?")));
    });
    return 0;
}

// Returns the same 0 as the recording entry, so the missing view is the only difference that can
// make the open fail.
int appWithoutView(Engine *)
{
    return 0;
}

// Qt routes a drop only to the target of a live drag; the tests hand the events over
// directly, as that routing would.
class HostWindow : public EngineHostWindow {
public:
    using EngineHostWindow::dragEnterEvent;
    using EngineHostWindow::dropEvent;
    using EngineHostWindow::EngineHostWindow;
};

class EngineHostWindowTest : public ::testing::Test {
protected:
    EngineHostWindowTest() { g_log = &log; }
    // The window goes first, while the engine it was built on still exists, then the channel on
    // that engine's messenger. The log pointer is cleared only once the handler that uses it is
    // gone. The engine itself follows with the members, after this body.
    ~EngineHostWindowTest() override
    {
        window.reset();
        g_appFileDrop.reset();
        g_log = nullptr;
    }

    // The entry is set before the window is made, so it is in place whenever the open needs it.
    // Tests that do not care about later starts leave the instance null.
    bool open(AppEntry entry, SingleInstance *instance = nullptr)
    {
        engine = std::make_unique<Engine>(QString(), QStringList{});
        engine->setAppEntry(entry);
        window = std::make_unique<HostWindow>(*engine, instance);
        return window->OpenWindow(QStringLiteral("Veltrano"), QPoint(10, 10), QSize(1280, 800));
    }

    // Whether the window would take the drag, and the drop itself.
    bool drop(const QList<QUrl> &urls)
    {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Starts out refused, so a true result can only come from the window accepting the drag.
        enter.setAccepted(false);
        window->dragEnterEvent(&enter);
        // Sent even if the drag was refused, so the drop handler has to filter the URLs by itself.
        // The return value speaks for the drag alone; what the drop did is read from the log.
        QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        window->dropEvent(&event);
        return enter.isAccepted();
    }

    FileDropLog log;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<HostWindow> window;
};

TEST_F(EngineHostWindowTest, OpensAtItsPlaceAndShowsOnceTheLoopRuns)
{
    ASSERT_TRUE(open(recordingApp));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veltrano"));
    EXPECT_EQ(window->size(), QSize(1280, 800));
    EXPECT_EQ(window->pos(), QPoint(10, 10));
    EXPECT_EQ(window->centralWidget(), engine->rootView());
    EXPECT_TRUE(window->acceptDrops());
    // Opening only prepares the window; it becomes visible later, once the wait below lets events
    // run.
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(waitUntil([&] { return window->isVisible(); }));
}

TEST_F(EngineHostWindowTest, AnApplicationWithoutAViewFailsTheOpen)
{
    EXPECT_FALSE(open(appWithoutView));
}

TEST_F(EngineHostWindowTest, DroppedLocalFilesBecomeOneDropCall)
{
    ASSERT_TRUE(open(recordingApp));
    EXPECT_TRUE(
        drop({QUrl::fromLocalFile(QStringLiteral("/v/one.mkv")), QUrl::fromLocalFile(QStringLiteral("/v/t w o.mp4")),
              QUrl::fromLocalFile(QStringLiteral("/v/\u00e9.webm"))}));
    // Nothing local: the drag is refused and a drop makes no call at all.
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.com/clip.mp4"))}));
    EXPECT_FALSE(drop({}));
    // One local file is enough for the drag to be taken, and the web address is left out of the
    // call: only "/v/last.mkv" arrives.
    EXPECT_TRUE(
        drop({QUrl(QStringLiteral("https://example.com/a.mp4")), QUrl::fromLocalFile(QStringLiteral("/v/last.mkv"))}));

    ASSERT_TRUE(waitUntil([&] { return log.calls.size() >= 2; }));
    // The wait ends at the second call. One more round of events lets a surplus call from the
    // refused drops arrive, so that the exact comparison would catch it.
    QApplication::processEvents();
    EXPECT_EQ(log.calls,
              (QStringList{QStringLiteral("drop [/v/one.mkv|/v/t w o.mp4|/v/\u00e9.webm]"),
                           QStringLiteral("drop [/v/last.mkv]")}));
}

TEST_F(EngineHostWindowTest, ForwardedLaunchesBecomeLaunchCalls)
{
    ASSERT_TRUE(open(recordingApp));
    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    // The length is given because the payload contains a NUL: three bytes, "a", NUL and "b",
    // arrive as "[a|b]". A message that is taken returns 1.
    EXPECT_EQ(window->HandleLaunchMessage(kLaunchMessageTag, QByteArray("a\0b", 3)), 1u);
    EXPECT_FALSE(window->isMinimized()); // restored before it is brought to the front
    // No bytes mean no arguments, "[]", while "x" with a NUL after it means two, the second empty:
    // "[x|]".
    EXPECT_EQ(window->HandleLaunchMessage(kLaunchMessageTag, QByteArray()), 1u);
    EXPECT_EQ(window->HandleLaunchMessage(kLaunchMessageTag, QByteArray("x\0", 2)), 1u);
    // A message with another tag returns 0 and must leave no entry in the log, which ends up with
    // exactly three.
    EXPECT_EQ(window->HandleLaunchMessage(0x4C30585A, QByteArray("wrong tag")), 0u);
    EXPECT_TRUE(window->isVisible());

    ASSERT_TRUE(waitUntil([&] { return log.calls.size() >= 3; }));
    QApplication::processEvents();
    EXPECT_EQ(
        log.calls,
        (QStringList{QStringLiteral("launch [a|b]"), QStringLiteral("launch []"), QStringLiteral("launch [x|]")}));
}

TEST_F(EngineHostWindowTest, NativeChannelsAnswerUntilReleased)
{
    ASSERT_TRUE(open(recordingApp));
    // The desktop shortcut is answered by its exact method names only. ("create" would write into
    // the user's desktop folder; its own test runs against a temporary one.)
    MethodChannel shortcut(engine->appMessenger(), QString::fromLatin1(kDesktopShortcutChannel));
    const MethodResult exists = runTask(shortcut.invokeMethod(QString::fromLatin1(kShortcutExistsMethod)));
    ASSERT_TRUE(exists.isSuccess());
    // Only the type is checked, since the answer depends on the desktop of the machine running the
    // test.
    EXPECT_NE(exists.value().as<bool>(), nullptr);
    EXPECT_EQ(runTask(shortcut.invokeMethod(QStringLiteral("Exists"))).kind(), MethodResult::Kind::notImplemented);
    // The device identity is answered: the identity or the reason there is none.
    MethodChannel identity(engine->appMessenger(), QString::fromLatin1(kDeviceIdentityChannel));
    const MethodResult resolved = runTask(identity.invokeMethod(QString::fromLatin1(kResolveMethod)));
    ASSERT_TRUE(resolved.isSuccess());
    EXPECT_TRUE(resolved.value().find(u"value"_qs) || resolved.value().find(u"availability"_qs));
    // The store review is answered: this build has no package identity.
    MethodChannel review(engine->appMessenger(), QString::fromLatin1(kReviewChannel));
    const MethodResult reviewed = runTask(review.invokeMethod(QString::fromLatin1(kReviewRequestMethod)));
    ASSERT_TRUE(reviewed.isSuccess());
    ASSERT_NE(reviewed.value().as<QString>(), nullptr);
    EXPECT_EQ(*reviewed.value().as<QString>(), QStringLiteral("no_package"));
    // Destroying the window withdraws its channels while the engine and its messenger live on. The
    // same calls then give notAvailable, which differs from the notImplemented of an unknown
    // method name.
    window.reset();
    EXPECT_EQ(runTask(review.invokeMethod(QString::fromLatin1(kReviewRequestMethod))).kind(),
              MethodResult::Kind::notAvailable);
    EXPECT_EQ(runTask(identity.invokeMethod(QString::fromLatin1(kResolveMethod))).kind(),
              MethodResult::Kind::notAvailable);
}

TEST_F(EngineHostWindowTest, WindowManagementIsAPlugIn)
{
    ASSERT_TRUE(open(recordingApp));
    // The service is looked up by plug-in name on the engine, yet its effects are read back from
    // the window, which proves that the two are connected.
    auto *control = engine->plugins().service<WindowControl>(QString::fromLatin1(kWindowManagerPlugin));
    ASSERT_NE(control, nullptr);
    control->setTitle(QStringLiteral("clip.mkv - Veltrano"));
    control->setMinimumSize(QSize(480, 360));
    control->setSize(QSize(800, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("clip.mkv - Veltrano"));
    EXPECT_EQ(window->minimumSize(), QSize(480, 360));
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_TRUE(control->primaryDisplaySize().isValid());
    control->focus();
    // No wait comes before this check, so the window must be visible without the test waiting for
    // the delayed show.
    EXPECT_TRUE(window->isVisible());
}

TEST_F(EngineHostWindowTest, LaterStartsFindTheWindowOnlyWhileItIsReady)
{
    QTemporaryDir root;
    const QString dir = root.path() + QStringLiteral("/veltrano");
    SingleInstance instance(dir);
    // Claiming takes the lock but does not listen yet; listening begins only with the window's
    // open.
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::first);
    EXPECT_FALSE(instance.isListening());

    ASSERT_TRUE(open(recordingApp, &instance));
    EXPECT_TRUE(instance.isListening());
    EXPECT_TRUE(QFileInfo::exists(SingleInstance::socketPath(dir)));

    // Done while the instance is still alive, as the window was given a pointer to it. Closing
    // ends the listening and removes the socket, but the lock stays with the instance.
    window.reset();
    EXPECT_FALSE(instance.isListening());
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketPath(dir)));
    EXPECT_TRUE(instance.holdsLock());
}

} // namespace
} // namespace vx
