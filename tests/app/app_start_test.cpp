#include "src/app/app_start.h"

#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QLabel>

#include <gtest/gtest.h>

namespace vx {
namespace {

// Channel messages travel as posted events; a few rounds deliver them and whatever they post.
void deliverPosted()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::sendPostedEvents();
}

TEST(AppStart, PutsTheRootViewInPlaceAndReportsTheStart)
{
    Engine engine(QString(), QStringList{u"movie one.mkv"_qs, u"--flag"_qs});
    testing::internal::CaptureStdout();
    QString error;
    const bool started = engine.runApp(&startApp, &error);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(started) << error.toStdString();
    auto *view = qobject_cast<QLabel *>(engine.rootView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(), u"Veltrano"_qs);
    EXPECT_EQ(out, "start [\"movie one.mkv\",\"--flag\"]\n");
}

// A forwarded launch and a drop each come out as one line, whatever their arguments hold;
// a call of another method or with arguments that are not texts is ignored.
TEST(AppStart, ReportsLaunchesAndDropsOneLineEach)
{
    Engine engine(QString(), QStringList{});
    ASSERT_TRUE(engine.runApp(&startApp));
    MethodChannel host(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));

    testing::internal::CaptureStdout();
    host.invokeMethodWithoutReply(QString::fromLatin1(kLaunchMethod), ChannelValue(QStringList{u"a\nb.mkv"_qs}));
    host.invokeMethodWithoutReply(QString::fromLatin1(kDropMethod),
                                  ChannelValue(QStringList{u"/v/\"x\".mp4"_qs, u"/v/y.mp4"_qs}));
    host.invokeMethodWithoutReply(u"other"_qs, ChannelValue(QStringList{u"z"_qs}));
    host.invokeMethodWithoutReply(QString::fromLatin1(kDropMethod), ChannelValue(int64_t(3)));
    deliverPosted();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out,
              "launch [\"a\\nb.mkv\"]\n"
              "drop [\"/v/\\\"x\\\".mp4\",\"/v/y.mp4\"]\n");
}

} // namespace
} // namespace vx
