// The export's view of the player's translation session: one view per session object, the
// session's facts, and its first cues reaching the export controls through changed().
#include "src/ui/player/subtitle_export_controls.h"

#include "src/telemetry/analytics.h"
#include "tests/translate/session_harness.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

class NamedAttempt final : public AnalyticsAttempt {
public:
    QString id() const override { return QStringLiteral("attempt-1"); }
    std::optional<QString> source() const override { return QStringLiteral("local"); }
    void abandon(const QString &) override {}
};

class TranslationExportSessionTest : public test::SessionTest {};

TEST_F(TranslationExportSessionTest, OneViewPerSessionThatFollowsItsCues)
{
    std::shared_ptr<TranslationSession> held = h.trackSession(60);
    const auto attempt = std::make_shared<NamedAttempt>();
    const SubtitleExportSessionGetter sessions
        = translationExportSessions([&held] { return held; }, [&attempt] { return attempt; });

    const std::shared_ptr<SubtitleExportSession> view = sessions();
    ASSERT_TRUE(view);
    EXPECT_EQ(sessions(), view);
    EXPECT_EQ(view->mediaId(), held->mediaId());
    EXPECT_EQ(view->tgtLang(), QStringLiteral("de"));
    EXPECT_FALSE(view->srcLang());
    EXPECT_TRUE(view->translatesTrack());
    EXPECT_EQ(view->attempt(), attempt);
    EXPECT_FALSE(view->hasTranslatedCues());

    int changes = 0;
    QObject::connect(view.get(), &ChangeNotifier::changed, [&changes] { ++changes; });
    ASSERT_TRUE(h.tickUntil(*held, 1, true, [&] { return view->hasTranslatedCues(); }));
    EXPECT_GT(changes, 0);

    // A new session is a new view, so an export started on the old one knows it is stale.
    held = h.trackSession(60);
    const std::shared_ptr<SubtitleExportSession> next = sessions();
    ASSERT_TRUE(next);
    EXPECT_NE(next, view);
    EXPECT_FALSE(next->hasTranslatedCues());
    held.reset();
    EXPECT_FALSE(sessions());
}

} // namespace
} // namespace vx
