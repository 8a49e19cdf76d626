// The host's store-review channel: without a package identity it answers "no_package" at once;
// only the exact method name is answered; the result-code text has its fixed shape.
#include "host/review_channel.h"

#include "engine/host_channels.h"
#include "platform/package_identity/package_identity.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// The fixture links two messengers in its constructor, so a call made on the app end is handled on
// the host end without a running engine.
class ReviewChannelTest : public ::testing::Test {
protected:
    ReviewChannelTest() { BinaryMessenger::link(host, app); }

    MethodResult call(const QString &method)
    {
        // A named local, so the host side lives until runTask has returned. Both ends are built
        // anew for each call, so the second request in a test does not lean on the first one's
        // channel.
        auto channel = ReviewChannel(host, nullptr);
        MethodChannel caller(app, QString::fromLatin1(kReviewChannel));
        return runTask(caller.invokeMethod(method));
    }

    BinaryMessenger host;
    BinaryMessenger app;
};

TEST_F(ReviewChannelTest, AnUnpackagedRunAnswersNoPackage)
{
    const MethodResult result = call(QStringLiteral("request"));
    ASSERT_TRUE(result.isSuccess());
    // An ASSERT, because the next line dereferences the pointer and a null one has to end the test
    // here.
    ASSERT_NE(result.value().as<QString>(), nullptr);
    EXPECT_EQ(*result.value().as<QString>(), QStringLiteral("no_package"));
    // Twice in a row: each call has its own answer.
    const MethodResult again = call(QStringLiteral("request"));
    ASSERT_TRUE(again.isSuccess());
    EXPECT_EQ(*again.value().as<QString>(), QStringLiteral("no_package"));
}

TEST_F(ReviewChannelTest, OnlyTheExactMethodNameIsAnswered)
{
    // Near misses of "request": other case, a trailing space, a longer word and nothing at all. A
    // lookup that folded case, trimmed or compared prefixes would answer one of them.
    for (const char *method : {"Request", "request ", "requests", "", "REQUEST"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(QString::fromLatin1(method)).kind(), MethodResult::Kind::notImplemented);
    }
}

TEST_F(ReviewChannelTest, APackagedRunWithoutAStoreStillAnswersAText)
{
    struct Packaged final : PackageIdentity {
        bool isPackaged() const override { return true; }
    };
    auto previous = setPackageIdentity(std::make_shared<Packaged>());
    const MethodResult result = call(QStringLiteral("request"));
    // Put back before the first ASSERT, since a failing ASSERT returns at once and would leave the
    // packaged identity in place for later tests.
    setPackageIdentity(previous);
    ASSERT_TRUE(result.isSuccess());
    ASSERT_NE(result.value().as<QString>(), nullptr);
    EXPECT_EQ(*result.value().as<QString>(), QStringLiteral("exception"));
}

TEST(ReviewChannelText, ResultCodesAreEightUpperCaseHexDigits)
{
    EXPECT_EQ(FormatHResultText(QStringLiteral("network_error"), 0x80072EE7u), QStringLiteral("network_error:0x80072EE7"));
    // Small codes are padded with zeros to eight digits: 0x5 becomes 0x00000005.
    EXPECT_EQ(FormatHResultText(QStringLiteral("error"), 0x5u), QStringLiteral("error:0x00000005"));
    EXPECT_EQ(FormatHResultText(QStringLiteral("exception"), 0xFFFFFFFFu), QStringLiteral("exception:0xFFFFFFFF"));
}

} // namespace
} // namespace vx
