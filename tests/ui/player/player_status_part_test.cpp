// The status part alone: the shared facts it reads into the model, where it puts the status line,
// and the surfaces' actions it passes on.
#include "src/ui/player/player_status_part.h"

#include "src/ui/player/player_status_line.h"
#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

TEST(PlayerStatusPart, TheModelShowsTheSharedFacts)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    EXPECT_EQ(rig.context->status, status->model());
    PlayerScreenContext &c = *rig.context;
    c.look.translate = TranslateState::needLogin;
    c.look.captionsHidden = true;
    c.look.controlsVisible = false;
    c.media.duration = 95;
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
    c.disposed = true;
    c.look.translate = TranslateState::off;
    status->refresh();
    EXPECT_EQ(status->model()->state().translate, TranslateState::needLogin);
}

// The status line stands in the caption panel now (the layout part's test places it): placing
// the status surfaces says so and leaves the picture where the page layout put it.
TEST(PlayerStatusPart, PlacingLeavesThePictureToThePageLayout)
{
    PartsRig rig;
    PlayerStatusPart *status = rig.addStatus();
    rig.context->look.translate = TranslateState::needLogin;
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

} // namespace
} // namespace vx
