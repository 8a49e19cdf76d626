// The status part alone: the shared facts it reads into the model, where it puts the status line,
// and the surfaces' actions it passes on.
#include "src/ui/player/player_status_part.h"

#include "src/ui/player/player_status_line.h"
#include "tests/translate/session_harness.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

TEST(PlayerStatusPart, TheModelShowsTheSharedFacts)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    EXPECT_EQ(rig.context->status(), status->model());
    PlayerScreenContext &c = *rig.context;
    rig.translation()->translate = TranslateState::needLogin;
    rig.look()->captionsHidden = true;
    rig.look()->controlsVisible = false;
    rig.playback()->duration = 95;
    status->refresh();
    const PlayerStatusState &state = status->model()->state();
    EXPECT_EQ(state.translate, TranslateState::needLogin);
    EXPECT_TRUE(state.captionsHidden);
    EXPECT_FALSE(state.controlsVisible);
    EXPECT_EQ(state.duration, 95);
    EXPECT_FALSE(state.signedIn);
    EXPECT_FALSE(state.hasSession);
    EXPECT_FALSE(state.banner);

    rig.auth.signIn();
    status->refresh();
    EXPECT_TRUE(status->model()->state().signedIn);

    // A disposed screen's model stays as it was.
    c.markDisposed();
    rig.translation()->translate = TranslateState::off;
    status->refresh();
    EXPECT_EQ(status->model()->state().translate, TranslateState::needLogin);
}

// The status line stands in the caption panel now (the layout part's test places it): placing
// the status surfaces says so and leaves the picture where the page layout put it.
TEST(PlayerStatusPart, PlacingLeavesThePictureToThePageLayout)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    rig.translation()->translate = TranslateState::needLogin;
    status->refresh();
    const QRect picture = rig.layer->geometry();
    int placed = 0;
    QObject::connect(status, &PlayerStatusPart::placed, [&] { ++placed; });
    status->place();
    EXPECT_EQ(placed, 1);
    EXPECT_EQ(rig.layer->geometry(), picture);
}

TEST(PlayerStatusPart, TheSurfacesActionsArePassedOn)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    std::vector<StatusAction> actions;
    QObject::connect(status, &PlayerStatusPart::actionRequested, [&](StatusAction a) { actions.push_back(a); });
    Q_EMIT status->model()->actionRequested(StatusAction::login);
    Q_EMIT status->model()->actionRequested(StatusAction::closeBanner);
    EXPECT_EQ(actions, (std::vector<StatusAction>{StatusAction::login, StatusAction::closeBanner}));
}

// A session cut off from the service: the line and the chip say so, and once it answers again
// one notice tells the user, once per loss; a new session starts with nothing to recover from.
TEST(PlayerStatusPart, ALostConnectionIsToldAndItsReturnNoticed)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    test::SessionHarness h;
    PlayerScreenContext &c = *rig.context;
    rig.translation()->translate = TranslateState::on;
    rig.translation()->session = h.trackSession(95);
    // What a window's request tells the session, as its run does.
    const auto reach
        = [&](bool reached) { static_cast<WindowRunContext &>(*c.translationFacts().session).serviceReached(reached); };
    status->refresh();
    EXPECT_NE(statusLineContent(status->model()->state()).text, UiText::serviceUnreachable());

    reach(false);
    status->refresh();
    const PlayerStatusState &state = status->model()->state();
    EXPECT_TRUE(state.serviceUnreachable);
    const StatusLineContent line = statusLineContent(state);
    EXPECT_EQ(line.text, UiText::serviceUnreachable());
    EXPECT_TRUE(line.error);
    EXPECT_EQ(status->line()->content().text, UiText::serviceUnreachable());
    ASSERT_TRUE(translateChipContent(state));
    EXPECT_EQ(translateChipContent(state)->text, UiText::unstableNetwork());
    EXPECT_FALSE(translateChipContent(state)->busy) << "no spinner for a wait on the network";
    status->refresh();
    EXPECT_TRUE(rig.notified.empty());

    reach(true);
    status->refresh();
    status->refresh();
    EXPECT_FALSE(status->model()->state().serviceUnreachable);
    EXPECT_EQ(rig.notified, (std::vector<QString>{UiText::serviceReachedAgain()}));

    // Cut off, then replaced by a new session that never was: nothing to announce.
    reach(false);
    status->refresh();
    rig.translation()->session = h.trackSession(95);
    status->refresh();
    EXPECT_EQ(rig.notified.size(), 1u);
    for (const auto &session : h.sessions)
        session->dispose();
    rig.translation()->session.reset();
}

} // namespace
} // namespace vx
