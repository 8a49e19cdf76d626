#include "src/app/app_services.h"

#include "src/app/app_lifecycle.h"
#include "src/audio/audio_extractor.h"
#include "src/store/app_settings.h"
#include "src/store/history.h"
#include "src/store/library.h"
#include "src/store/offline_captions.h"
#include "tests/app/app_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(AppServicesTest, CreatesEveryServiceInTheFixedOrder)
{
    test::Profile profile;
    QStringList steps;
    AppServicesOptions options = profile.options();
    options.onStep = [&](const QString &step) { steps << step; };
    auto services = test::runTask(AppServices::create(AppHost{}, options));
    EXPECT_EQ(steps, AppServices::creationSteps());
    EXPECT_EQ(steps.indexOf(QStringLiteral("settings")) < steps.indexOf(QStringLiteral("library")), true);
    EXPECT_EQ(steps.mid(steps.indexOf(QStringLiteral("library")), 5),
              (QStringList{"library", "favorites", "history", "offlineCaptions", "extractor"}))
        << "the stores, then the extractor alone";
    ASSERT_NE(services->settings, nullptr);
    ASSERT_NE(services->library, nullptr);
    ASSERT_NE(services->favorites, nullptr);
    ASSERT_NE(services->history, nullptr);
    ASSERT_NE(services->offlineCaptions, nullptr);
    ASSERT_NE(services->extractor, nullptr);
    EXPECT_EQ(services->clientHeaders.value("X-VX-Client-Distribution"), QByteArray("windows"));
    EXPECT_FALSE(services->canTranslate()) << "signed out until sign-in exists";
    EXPECT_TRUE(services->needsTargetLanguageChoice());
    EXPECT_EQ(&services->situationCopy(), &services->situationCopy()) << "made once, on first use";
    EXPECT_TRUE(QDir(profile.support()).exists());
}

// Each created service reads its file from the support folder: a history of another shape is
// set aside there, and the services still come up.
TEST(AppServicesTest, ABadStoreFileDoesNotStopTheServices)
{
    test::Profile profile;
    test::writeFileBytes(profile.support() + QStringLiteral("/history.json"), R"({"not":"a list"})");
    test::writeFileBytes(profile.support() + QStringLiteral("/favorites.json"), R"([{"title":"no url"}])");
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    EXPECT_TRUE(services->history->entries().empty());
    EXPECT_TRUE(services->favorites->items().empty());
    EXPECT_EQ(QDir(profile.support()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files).size(), 2);
}

// Cues of a finished window are written as soon as the window leaves the foreground, not two
// seconds later (a quit within those two seconds lost them).
TEST(AppServicesTest, OfflineCaptionsAreWrittenWhenTheWindowGoesToTheBackground)
{
    test::Profile profile;
    AppLifecycle lifecycle;
    AppHost host;
    host.lifecycle = &lifecycle;
    auto services = test::runTask(AppServices::create(host, profile.options()));
    EXPECT_EQ(lifecycle.observerCount(), 2); // whole-video runs, then the offline captions

    auto cue = std::make_shared<Cue>();
    cue->start = 1.0;
    cue->end = 2.0;
    cue->text = QStringLiteral("hello");
    services->offlineCaptions->save(QStringLiteral("asr|m|auto|de"), 0, CueList{cue});
    ASSERT_TRUE(services->offlineCaptions->hasPendingFlush());

    lifecycle.setState(AppLifecycleState::inactive); // merely unfocused: still in the foreground
    EXPECT_TRUE(services->offlineCaptions->hasPendingFlush());
    lifecycle.setState(AppLifecycleState::hidden);
    EXPECT_FALSE(services->offlineCaptions->hasPendingFlush());
    EXPECT_EQ(QDir(profile.support() + QStringLiteral("/offline-captions")).entryList(QDir::Files).size(), 1);

    services.reset();
    EXPECT_EQ(lifecycle.observerCount(), 0) << "the services take their observers with them";
}

} // namespace
} // namespace vx
