// The status surfaces as widgets: each one retained and refreshed from the model, the card's
// button beside or below its text by the measured fit, the sign-in state, the chip's and the
// line's actions, and every variant rendered offscreen into /tmp/vx-status/ for a look.
#include "src/i18n/ui_format.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/feedback_bubble.h"
#include "src/ui/player/playback_failure_views.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/status_card.h"
#include "src/ui/player/status_icons.h"
#include "src/ui/player/translate_chip.h"

#include "tests/captions/caption_test_fonts.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <set>

namespace vx {
namespace {

// The actions the surfaces asked the model for.
struct ActionLog {
    // Must be created before the clicks it is to count, as it records only signals sent after the
    // connection is made.
    explicit ActionLog(PlayerStatusModel &model)
    {
        QObject::connect(&model, &PlayerStatusModel::actionRequested, &context,
                         [this](StatusAction a) { seen.push_back(a); });
    }
    // Receiver of the connection: when the log is destroyed, Qt drops the connection with it, so a
    // model that lives longer cannot call into a dead log.
    QObject context;
    std::vector<StatusAction> seen;
};

// Pictures are written here for viewing; no test reads them back or compares them.
const QString kShots = QDir::tempPath() + u"/vx-status"_qs;

// Font and theme are set for the whole application before each test, because text widths and
// colours decide several of the results.
class StatusWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Whether a button fits beside its text depends on font metrics, so without the known
        // fonts the tests are skipped and not failed.
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "test fonts are not installed (fonts-dejavu-core, fonts-wqy-microhei)";
        QFont font = test::captionTestFont();
        font.setPixelSize(14);
        QApplication::setFont(font);
        applyTheme(brandTheme(Brightness::dark));
        QDir().mkpath(kShots);
    }

    static void save(QWidget *widget, const QString &name)
    {
        // Lets posted layout and update events run first, so the picture shows the state just set.
        QCoreApplication::processEvents();
        EXPECT_TRUE(widget->grab().save(kShots + u'/' + name + u".png"_qs)) << name.toStdString();
    }

    // A panel of the caption side bar holding one surface, at a given width.
    static std::unique_ptr<QWidget> panel(QWidget *surface, int width)
    {
        // The surface becomes a child of the returned host and is deleted with it, so the caller's
        // raw pointer is good only while the host lives. Tests declare the model before the host,
        // which makes the model outlive the widgets that refer to it.
        auto host = std::make_unique<QWidget>();
        host->setAutoFillBackground(true);
        auto *column = new QVBoxLayout(host.get());
        column->setContentsMargins(12, 12, 12, 12);
        surface->setParent(host.get());
        column->addWidget(surface);
        // The stretch takes the spare height, so the surface stays at the top at its own height.
        column->addStretch(1);
        // The margins take 24 px of the width: a host of 380 leaves 356 for the surface.
        host->resize(width, 200);
        host->show();
        QCoreApplication::processEvents();
        return host;
    }
};

TEST_F(StatusWidgetsTest, TheCardIsRetainedAndFollowsTheState)
{
    PlayerStatusModel model;
    // The state is set before the card exists, so the card has to read the model when it is built
    // and not only on later changes.
    model.update([](PlayerStatusState &s) { s.translate = TranslateState::preparing; });
    auto *card = new StatusCard(&model);
    auto host = panel(card, 380);
    // Kept from the start, so that a later comparison of pointers can show that the label was
    // refreshed and not replaced.
    QLabel *text = card->textLabel();
    QPushButton *button = card->signInButton();
    EXPECT_FALSE(card->isHidden());
    EXPECT_FALSE(card->busyIndicator()->isHidden());
    EXPECT_TRUE(card->sign()->isHidden());
    EXPECT_TRUE(button->isHidden());
    save(host.get(), u"card-preparing"_qs);

    // The translate state is still preparing, yet the failure takes over the card: a banner
    // outranks it, and the busy indicator gives way to the error sign.
    model.update([](PlayerStatusState &s) { s.banner = UiText::playbackError(); });
    EXPECT_EQ(text->text(), u"Can’t play this video"_qs);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), StatusColors::current().error);
    EXPECT_EQ(card->sign()->icon(), StatusIcon::error);
    EXPECT_TRUE(card->busyIndicator()->isHidden());
    EXPECT_TRUE(button->isHidden());
    save(host.get(), u"card-failed"_qs);

    // Both fields change in one update. The banner has to be cleared as well, or it would go on
    // hiding the sign-in state.
    model.update([](PlayerStatusState &s) {
        s.banner.reset();
        s.translate = TranslateState::needLogin;
    });
    EXPECT_EQ(card->textLabel(), text) << "the same label, refreshed";
    EXPECT_EQ(text->text(), u"Sign in to translate"_qs);
    EXPECT_FALSE(button->isHidden());
    EXPECT_TRUE(card->buttonBeside());
    save(host.get(), u"card-signed-out"_qs);

    for (auto [state, name] : {std::pair{TranslateState::unsupported, "card-unsupported"},
                               std::pair{TranslateState::noAudio, "card-no-audio"}}) {
        // The init-capture copies the value into a variable of its own, because a lambda could not
        // capture a structured binding before C++20.
        model.update([state = state](PlayerStatusState &s) { s.translate = state; });
        EXPECT_TRUE(button->isHidden());
        save(host.get(), QString::fromLatin1(name));
    }

    // Once translation is on the card has nothing to show and hides itself as a whole.
    model.update([](PlayerStatusState &s) { s.translate = TranslateState::on; });
    EXPECT_TRUE(card->isHidden());
}

TEST_F(StatusWidgetsTest, TheDemoCardMovesItsButtonBelowWhenTheTextDoesNotFit)
{
    PlayerStatusModel model;
    // The demo adds the attribution text to the signed-out card.
    model.update([](PlayerStatusState &s) {
        s.translate = TranslateState::needLogin;
        s.demoActive = true;
    });
    auto *card = new StatusCard(&model);
    auto wide = panel(card, 720);
    EXPECT_TRUE(card->buttonBeside());
    EXPECT_FALSE(card->attribution()->isHidden());
    EXPECT_TRUE(card->attribution()->text().contains(u"CC BY 3.0"_qs));
    save(wide.get(), u"card-demo-wide"_qs);

    // The new size reaches the card through the layout, so events are processed before the
    // placement is read.
    wide->resize(380, 240);
    QCoreApplication::processEvents();
    EXPECT_FALSE(card->buttonBeside());
    EXPECT_GT(card->signInButton()->geometry().top(), card->textLabel()->geometry().bottom());
    save(wide.get(), u"card-demo-narrow"_qs);

    // Widening again shows that the fit is measured on each resize and that the move below the
    // text is not permanent.
    wide->resize(720, 240);
    QCoreApplication::processEvents();
    EXPECT_TRUE(card->buttonBeside());
}

TEST_F(StatusWidgetsTest, WhileSigningInTheButtonWaitsAndTheChipDoesNothing)
{
    PlayerStatusModel model;
    ActionLog actions(model);
    model.update([](PlayerStatusState &s) { s.translate = TranslateState::needLogin; });
    auto *card = new StatusCard(&model);
    auto host = panel(card, 420);
    // The chip is a child of the host but not in its layout, so it is placed by hand. It also
    // needs its own show(), as a child added to a window already visible stays hidden.
    auto *chip = new TranslateChip(&model, host.get());
    chip->move(12, 150);
    chip->show();

    chip->click();
    card->signInButton()->click();
    // Stops the test here if an action is missing, since the next lines index into the list.
    ASSERT_EQ(actions.seen.size(), 2u);
    EXPECT_EQ(actions.seen[0], StatusAction::login);
    EXPECT_EQ(actions.seen[1], StatusAction::login);

    // The translate state stays at needLogin; only the flag changes, and it alone must block both
    // ways of asking again.
    model.update([](PlayerStatusState &s) { s.signingIn = true; });
    EXPECT_FALSE(card->signInButton()->isEnabled());
    // The wait is also told through the accessible name, so it does not depend on seeing the busy
    // indicator.
    EXPECT_EQ(card->signInButton()->accessibleName(), u"Signing in…"_qs);
    EXPECT_FALSE(card->buttonBusyIndicator()->isHidden());
    EXPECT_EQ(chip->text(), u"Signing in…"_qs);
    chip->click();
    card->signInButton()->click();
    // Still the two entries from before: neither click added a login request.
    EXPECT_EQ(actions.seen.size(), 2u);
    save(host.get(), u"card-signing-in"_qs);
}

TEST_F(StatusWidgetsTest, TheStatusLineAndItsButton)
{
    PlayerStatusModel model;
    ActionLog actions(model);
    auto *line = new PlayerStatusLine(&model);
    auto host = panel(line, 360);
    EXPECT_TRUE(line->isHidden()) << "nothing to say";

    // With 30 s windows, windows 0 and 1 ready means subtitles up to 60 s; from position 10 that
    // leaves the 50 s ahead expected below.
    model.update([](PlayerStatusState &s) {
        s.translate = TranslateState::on;
        s.hasSession = true;
        s.windowPhase = WindowPhase::ready;
        s.duration = 3600;
        s.position = 10;
        s.windowReady = [](int64_t i) { return i <= 1; };
        s.sourceDecided = true;
        s.signedIn = true;
    });
    ClampedText *text = line->textView();
    EXPECT_FALSE(line->isHidden());
    EXPECT_EQ(text->text(), u"Subtitles ready · 50 s ahead"_qs);
    EXPECT_EQ(line->actionButton()->text(), u"Translate all"_qs);
    save(host.get(), u"line-lead"_qs);
    // The button only asks for confirmation through the model; it does not start the run itself.
    line->actionButton()->click();
    ASSERT_EQ(actions.seen.size(), 1u);
    EXPECT_EQ(actions.seen[0], StatusAction::confirmWholeVideo);

    // Every position report refreshes the same line.
    model.update([](PlayerStatusState &s) { s.position = 20; });
    EXPECT_EQ(line->textView(), text);
    EXPECT_EQ(text->text(), u"Subtitles ready · 40 s ahead"_qs);

    // A long failure is cut after two lines.
    model.update([](PlayerStatusState &s) {
        // The stop reason is a code, which the line turns into the user's text; the check below
        // compares with that text and not with the code.
        s.windowPhase = WindowPhase::failed;
        s.stopReason = u"local_source_unavailable"_qs;
        s.signedIn = false;
    });
    EXPECT_EQ(text->text(), UiText::localSourceUnavailable());
    QCoreApplication::processEvents();
    // text() still returns the full message; only the visible lines are cut, and they depend on
    // the width laid out just before.
    const QStringList lines = text->visibleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(u'…'));
    EXPECT_TRUE(line->actionButton()->isHidden());
    save(host.get(), u"line-failure"_qs);
}

// The whole-video run the button confirmed may finish at once, and the button goes with it: the
// keyboard's focus and ring go back to the stop before it, not on to the next one.
TEST_F(StatusWidgetsTest, TheStatusLinesButtonGoingHandsTheKeysToTheStopBeforeIt)
{
    PlayerStatusModel model;
    auto host = std::make_unique<QWidget>();
    auto *column = new QVBoxLayout(host.get());
    // A stop on either side of the status line makes the direction of the focus move visible:
    // going forward would end on the other button.
    auto *before = new QPushButton(u"Translate"_qs, host.get());
    column->addWidget(before);
    auto *line = new PlayerStatusLine(&model, host.get());
    column->addWidget(line);
    auto *after = new QPushButton(u"Subtitle language"_qs, host.get());
    column->addWidget(after);
    host->resize(360, 200);
    host->show();
    // Keyboard focus takes effect only in the active window, so the host is activated explicitly.
    QApplication::setActiveWindow(host.get());
    model.update([](PlayerStatusState &s) {
        s.sourceDecided = true;
        s.signedIn = true;
    });
    QWidget *button = line->actionButton();
    ASSERT_TRUE(button->isVisible());
    // Starts with a focus reason that is not the keyboard, then uses a real Tab key, so the ring
    // on the line's button comes from keyboard movement.
    before->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_EQ(host->focusWidget(), button);
    ASSERT_TRUE(focusRingShown(button));

    // A finished whole-video run leaves nothing to confirm, so the button hides while it holds the
    // focus. Qt's own handling would pass the focus forward, which the line has to prevent.
    model.update([](PlayerStatusState &s) {
        WholeVideoStatus whole;
        whole.done = true;
        s.wholeVideo = whole;
    });
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(host->focusWidget(), before);
    // The ring must move along with the focus, or a keyboard user would lose sight of where they
    // are.
    EXPECT_TRUE(focusRingShown(before));
}

TEST_F(StatusWidgetsTest, BubbleBannerAndUndecodableNotice)
{
    PlayerStatusModel model;
    QWidget video;
    video.resize(960, 540);
    video.setAutoFillBackground(true);
    QPalette black;
    black.setColor(QPalette::Window, QColor(20, 24, 32));
    video.setPalette(black);
    // The three surfaces are children of the video widget and are deleted with it; each follows
    // the same model on its own.
    auto *bubble = new FeedbackBubble(&model, &video);
    auto *banner = new FailureBanner(&model, &video);
    auto *notice = new UndecodableNotice(&model, &video);
    video.show();
    EXPECT_TRUE(bubble->isHidden());
    EXPECT_TRUE(banner->isHidden());
    EXPECT_TRUE(notice->isHidden());

    // One update feeds all three: the preview drives the bubble, the banner text the failure
    // banner, and audio only with hidden controls the notice. 65 s reads 01:05, and 3725 s is 1 h
    // 2 min 5 s, or 1:02:05.
    model.update([](PlayerStatusState &s) {
        s.seekPreview = 65;
        s.duration = 3725;
        s.seekStatus = u"Subtitles ready here"_qs;
        s.banner = UiText::pickNotMediaFile();
        s.audioOnly = true;
        s.controlsVisible = false;
    });
    EXPECT_EQ(bubble->textLabel()->text(), positionOfDuration(u"01:05"_qs, u"1:02:05"_qs));
    // Centred only after the update, because the bubble's width depends on its text.
    bubble->move((video.width() - bubble->width()) / 2, 300);
    banner->place(video.rect());
    notice->place(video.rect());
    EXPECT_EQ(banner->textLabel()->text(),
              u"This file isn't a video or audio file. Please choose a video or audio file."_qs);
    EXPECT_EQ(banner->geometry().top(), kBannerTop);
    EXPECT_EQ(notice->titleLabel()->text(), u"This device can't decode this video's picture"_qs);
    EXPECT_LT(notice->geometry().center().y(), video.rect().center().y());
    // Clicks pass through the notice to the video beneath it.
    EXPECT_TRUE(notice->testAttribute(Qt::WA_TransparentForMouseEvents));
    save(&video, u"video-failure-surfaces"_qs);

    ActionLog actions(model);
    // Closing is a request to the model: the check is on the action sent, not on the banner
    // vanishing.
    banner->closeButton()->click();
    ASSERT_EQ(actions.seen.size(), 1u);
    EXPECT_EQ(actions.seen[0], StatusAction::closeBanner);

    model.update([](PlayerStatusState &s) { s.controlsVisible = true; });
    EXPECT_TRUE(notice->isHidden()) << "the controls cover the middle";
}

// A frame of a video with a few shapes, so the chip and bubble are seen over a picture.
class FakePicture : public QWidget {
protected:
    // Sizes follow the widget: the ellipse's centre is 120 px below the bottom edge and its
    // vertical radius is 260, so a hill 140 px high shows at the foot of the picture.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, QColor(40, 70, 120));
        sky.setColorAt(1, QColor(200, 140, 90));
        p.fillRect(rect(), sky);
        p.setBrush(QColor(30, 40, 30));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(width() / 3, height() + 120), width() / 2, 260);
    }
};

TEST_F(StatusWidgetsTest, ThePlayerWhileTranslating)
{
    PlayerStatusModel model;
    model.update([](PlayerStatusState &s) {
        s.translate = TranslateState::on;
        s.hasSession = true;
        s.windowPhase = WindowPhase::ready;
        s.duration = 1800;
        s.position = 10;
        s.windowReady = [](int64_t i) { return i <= 1; };
        s.sourceDecided = true;
        s.signedIn = true;
    });
    QWidget window;
    window.resize(1200, 600);
    auto *row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *picture = new FakePicture();
    // The picture has the only stretch factor, so it takes what the fixed side panel leaves: 1200
    // - 320 = 880 px.
    row->addWidget(picture, 1);
    auto *side = new QWidget();
    side->setFixedWidth(320);
    side->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(side);
    auto *heading = new QLabel(UiText::translationPanel(), side);
    column->addWidget(heading);
    column->addStretch(1);
    auto *line = new PlayerStatusLine(&model, side);
    column->addWidget(line);
    row->addWidget(side);
    auto *chip = new TranslateChip(&model, picture);
    window.show();
    QCoreApplication::processEvents();
    // The picture has its real width only after the layout has run, so the chip is placed now, 16
    // px from the top right corner.
    chip->move(picture->width() - chip->width() - 16, 16);

    EXPECT_EQ(chip->text(), u"Subtitles"_qs);
    EXPECT_FALSE(chip->busyIndicator()->isVisible());
    EXPECT_EQ(line->textView()->text(), u"Subtitles ready · 50 s ahead"_qs);
    save(&window, u"player-translating"_qs);

    // The chip is busy while the window is worked on; it never shrinks below its text.
    model.update([](PlayerStatusState &s) { s.windowPhase = WindowPhase::extracting; });
    EXPECT_EQ(chip->text(), u"Translating"_qs);
    // isVisible() is true only when the parents are shown too, so this check needs the window on
    // screen, unlike the isHidden() checks elsewhere.
    EXPECT_TRUE(chip->busyIndicator()->isVisible());
    EXPECT_EQ(chip->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    // No layout manages the chip, so it has to resize itself when its text changes.
    EXPECT_GE(chip->width(), QFontMetrics(chip->font()).horizontalAdvance(chip->text()));
    EXPECT_EQ(line->textView()->text(), u"Extracting audio for this segment…"_qs);
    save(&window, u"player-translating-busy"_qs);
}

} // namespace
} // namespace vx
