/*
 * Drives a shown SubtitleView with cues, settings, mouse, wheel and touch input, then checks its
 * geometry, painted pixels, stored settings and callbacks. The fixture builds a settings file in a
 * temporary directory, the settings over it and the view over those, and hands each test an input
 * that accepts gestures. Cues, insets and status reach the view through setInput, while a changed
 * setting takes effect without another call. Gestures travel the other way: the view writes the
 * new value to the settings and calls back into the fixture. Animations, fades, delayed reports
 * and painting ahead need the event loop or a wait before their results can be checked.
 */
#include "src/ui/player/subtitle_view.h"

#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "tests/captions/caption_test_fonts.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTemporaryDir>
#include <QTouchEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

namespace vx {
namespace {

// Many expected values below derive from this size: the default bottom margin of 0.08 is 43.2 px
// of 540, and an offset of 0.1 is 96 px of 960.
constexpr int kW = 960;
constexpr int kH = 540;

// Each call makes a new cue object, even for equal text. The layout cache test relies on that,
// because the view tells cues apart by object and not by content.
CuePtr makeCue(QString text, std::optional<QString> source, double start = 0, double end = 5)
{
    return std::make_shared<const Cue>(Cue{start, end, std::move(text), std::move(source)});
}

// Runs the event loop for at least the given time, so that timers and animations can advance. With
// zero it returns without handling a single event.
void pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Settings start out empty for each test, so a check that a key is absent from the store proves
// that the view did not write it.
class SubtitleViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here with the view and the saved locale still null. GoogleTest calls
        // TearDown all the same, so that has to cope with both.
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "caption test fonts are not installed";
        // The UI locale is global to the process. It is saved before it is changed, so that
        // TearDown can give it back to the tests that follow.
        _savedLocale = currentUiLocale();
        setUiLocale(u"en"_qs, QString());
        store = PreferencesStore::open(dir.filePath(u"settings.json"_qs));
        settings = std::make_unique<AppSettings>(store, [] { return QStringList{u"zh-CN"_qs}; });
        view = std::make_unique<SubtitleView>(*settings);
        // Views whose pixels are compared with this one's get the same font; with another, glyph
        // shapes and line widths would differ.
        view->setFont(test::captionTestFont());
        view->resize(kW, kH);
        view->show();
    }
    void TearDown() override
    {
        // The view goes first because it holds callbacks into this fixture, and the report list is
        // declared after it, so it would be destroyed earlier if left to the member order. It is
        // also gone before the locale changes back.
        view.reset();
        if (!_savedLocale.isNull())
            setUiLocale(_savedLocale, QString());
    }

    // The usual starting input. Setting a tap action is what makes the plate take gestures;
    // without one the view lets the mouse through. The time of 1 lies inside the default cue,
    // which runs from 0 to 5.
    SubtitleViewInput gestures()
    {
        SubtitleViewInput input;
        input.cue = cue;
        input.captionTime = 1;
        input.tapAction = [this] { ++taps; };
        input.changeReport = [this](const QString &what) { reports << what; };
        return input;
    }

    // The overlay painted over a plain background of one colour.
    QImage render(QColor background = Qt::black)
    {
        // Calls paintOverlay directly instead of going through the widget's own paint event. The
        // last test checks that both ways give the same pixels.
        QImage image(kW, kH, QImage::Format_ARGB32_Premultiplied);
        image.fill(background);
        QPainter painter(&image);
        view->paintOverlay(painter);
        return image;
    }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton)
    {
        // Moves happen with the left button held, as in a drag.
        const Qt::MouseButtons buttons
            = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
        // sendEvent delivers at once and straight to the view, with no hit test in between.
        // Results can be checked right after the call, and a press outside the plate still reaches
        // the view, which has to turn it down itself.
        QMouseEvent event(type, at, view->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }

    // Moves in four equal steps and lets go at the end point. A drag by -54 px passes through
    // -13.5, -27, -40.5 and -54.
    void drag(QPointF from, QPointF by)
    {
        mouse(QEvent::MouseButtonPress, from);
        for (int step = 1; step <= 4; ++step)
            mouse(QEvent::MouseMove, from + by * step / 4.0, Qt::NoButton);
        mouse(QEvent::MouseButtonRelease, from + by);
    }

    void wheel(QPointF at, int deltaY)
    {
        // Only the angle delta is filled in, with no pixel delta and no scroll phase, as from a
        // plain mouse wheel. In Qt's units 120 is one notch.
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, deltaY), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.get(), &event);
    }

    // Declared in order of dependence: the store's file lives in the directory, the settings use
    // the store and the view refers to the settings. Members are destroyed in reverse, so none
    // outlives what it needs.
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<SubtitleView> view;
    CuePtr cue = makeCue(u"你好，世界"_qs, u"Hello, world"_qs);
    int taps = 0;
    QStringList reports;

private:
    // Stays null when SetUp skipped, which tells TearDown that there is no locale to restore.
    QString _savedLocale;
};

// The average of a channel over a rectangle.
double meanOf(const QImage &image, QRect area, int (*channel)(QRgb))
{
    double sum = 0;
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=. A 4
    // by 4 area gives 16 samples.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            sum += channel(image.pixel(x, y));
            ++n;
        }
    }
    // An empty area gives 0 instead of a division by zero.
    return n ? sum / n : 0;
}

// Compares red, green and blue one by one and ignores alpha. The small default tolerance allows
// for rounding but rejects most blended pixels at the edge of a glyph.
bool near(QRgb pixel, QRgb wanted, int tolerance = 3)
{
    return std::abs(qRed(pixel) - qRed(wanted)) <= tolerance && std::abs(qGreen(pixel) - qGreen(wanted)) <= tolerance
        && std::abs(qBlue(pixel) - qBlue(wanted)) <= tolerance;
}

// Rows (y) of the pixels that show exactly one colour, within the plate.
std::vector<int> rowsOf(const QImage &image, QRectF plate, QRgb colour)
{
    // Holds one entry per matching pixel, so a row appears as often as it has matches. The size is
    // therefore a pixel count, and the smallest and largest entries are the top and bottom rows of
    // that colour.
    std::vector<int> rows;
    const QRect area = plate.toAlignedRect().intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixel(x, y), colour))
                rows.push_back(y);
        }
    }
    return rows;
}

TEST_F(SubtitleViewTest, NothingToShowTakesNoSpace)
{
    // A default input has neither a cue nor a status, so both rectangles must come out empty.
    view->setInput({});
    EXPECT_TRUE(view->plateRect().isEmpty());
    EXPECT_TRUE(view->statusRect().isEmpty());
    const QImage image = render(Qt::white);
    EXPECT_EQ(image.pixel(kW / 2, kH - 40), qRgb(255, 255, 255));
    // Nothing shown: every click goes to what lies beneath.
    EXPECT_TRUE(view->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(SubtitleViewTest, PlateAlphaFollowsTheBackgroundSetting)
{
    // 0 and 100 are the ends of the range, a plate that cannot be seen and one that hides the
    // picture entirely.
    for (const int background : {65, 30, 100, 0}) {
        settings->setCaptionBackground(background);
        view->setInput(gestures());
        const QRectF plate = view->plateRect();
        ASSERT_FALSE(plate.isEmpty());
        const QImage image = render(Qt::white);
        // The left padding of the plate, at mid height: plate colour only, no text.
        const QRect padding(int(std::ceil(plate.left())) + 3, int(plate.center().y()) - 2, 4, 4);
        // Over white, a black plate of opacity a leaves 255 * (1 - a): 89.25 for 65, 178.5 for 30,
        // 0 for 100 and 255 for 0. The tolerance covers rounding of the alpha and of the blend.
        EXPECT_NEAR(meanOf(image, padding, qRed), 255 * (1 - background / 100.0), 2.5) << background;
    }
}

TEST_F(SubtitleViewTest, BorderOnlyInPreviewAndWhileDragging)
{
    // Takes the plate's place at the time of the call, so it finds the edge again after a drag has
    // moved the plate. The backdrop is black by default, so the brightness found there comes from
    // the border.
    auto topEdge = [&](const QImage &image) {
        const QRectF plate = view->plateRect();
        const int x = int(plate.center().x());
        const int y = int(std::floor(plate.top()));
        // The 1 px line may straddle two pixel rows: add up what it left there.
        double sum = 0;
        // Adding the rows makes the result independent of the fraction at which the edge falls. A
        // line split 0.3 to 0.7 between two rows sums to the same 0.7 * 255 = 178.5 as one that
        // fills a single row.
        for (int dy = -1; dy <= 1; ++dy)
            sum += qRed(image.pixel(x, y + dy));
        return sum;
    };
    view->setInput(gestures());
    EXPECT_LT(topEdge(render()), 6);

    SubtitleViewInput preview = gestures();
    preview.preview = true;
    view->setInput(preview);
    EXPECT_NEAR(topEdge(render()), 0.7 * 255, 25);

    view->setInput(gestures());
    const QPointF centre = view->plateRect().center();
    mouse(QEvent::MouseButtonPress, centre);
    // 20 px is far enough to count as a drag and not a tap, which the assertion on dragging()
    // confirms before the border is looked at.
    mouse(QEvent::MouseMove, centre + QPointF(0, -20), Qt::NoButton);
    ASSERT_TRUE(view->dragging());
    EXPECT_NEAR(topEdge(render()), 0.7 * 255, 25);
    mouse(QEvent::MouseButtonRelease, centre + QPointF(0, -20));
    EXPECT_LT(topEdge(render()), 6);
}

TEST_F(SubtitleViewTest, RowColoursPerMode)
{
    // Large glyphs have strokes wide enough to hold fully covered pixels, and those are the ones
    // that match a text colour within the tolerance.
    settings->setCaptionFontSize(48);
    settings->setCaptionTextColor(u"yellow"_qs);
    const CuePtr big = makeCue(u"你好世界"_qs, u"Hello world"_qs);
    SubtitleViewInput input = gestures();
    input.cue = big;

    settings->setSubtitleMode(SubtitleMode::bilingual);
    view->setInput(input);
    QImage image = render();
    std::vector<int> yellow = rowsOf(image, view->plateRect(), kCaptionYellow);
    std::vector<int> grey = rowsOf(image, view->plateRect(), kCaptionSourceGrey);
    // These have to be assertions that stop the test: max_element and min_element on an empty list
    // return end(), which must not be dereferenced.
    ASSERT_GT(yellow.size(), 20u);
    ASSERT_GT(grey.size(), 20u);
    // The translation above, the source text below it.
    EXPECT_LT(*std::max_element(yellow.begin(), yellow.end()), *std::min_element(grey.begin(), grey.end()));

    settings->setCaptionTextColor(u"white"_qs);
    settings->setSubtitleMode(SubtitleMode::translated);
    // No new setInput is needed here; the view takes the new colour and mode from the settings by
    // itself.
    image = render();
    EXPECT_GT(rowsOf(image, view->plateRect(), kCaptionWhite).size(), 20u);
    EXPECT_TRUE(rowsOf(image, view->plateRect(), kCaptionSourceGrey).empty());
    EXPECT_TRUE(rowsOf(image, view->plateRect(), kCaptionYellow).empty());

    // The source text alone is a main row: white, not grey.
    settings->setSubtitleMode(SubtitleMode::source);
    image = render();
    EXPECT_GT(rowsOf(image, view->plateRect(), kCaptionWhite).size(), 20u);
    EXPECT_TRUE(rowsOf(image, view->plateRect(), kCaptionSourceGrey).empty());
}

TEST_F(SubtitleViewTest, EffectsPaintAroundTheGlyphs)
{
    // Without a plate the base stroke is at full strength; outline and shadow add dark pixels
    // outside the glyphs over a white picture.
    settings->setCaptionBackground(0);
    settings->setCaptionFontSize(48);
    view->setInput(gestures());
    // Looks 30 px beyond the plate on each side, since outline and shadow may spill over its edge,
    // and clips that to the image. A pixel counts as dark when both red and blue are below half.
    auto darkPixels = [&] {
        const QImage image = render(Qt::white);
        int dark = 0;
        const QRect area = view->plateRect().toAlignedRect().adjusted(-30, -30, 30, 30).intersected(image.rect());
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                dark += qRed(image.pixel(x, y)) < 128 && qBlue(image.pixel(x, y)) < 128;
        return dark;
    };
    const int plain = darkPixels();
    EXPECT_GT(plain, 0);
    // The effects add up: the outline stays on when the shadow joins it, so each count is compared
    // with the one just before.
    settings->setCaptionEffect(u"outline", 100);
    const int outlined = darkPixels();
    EXPECT_GT(outlined, plain);
    settings->setCaptionEffect(u"shadow", 100);
    settings->setCaptionEffect(u"shadowOpacity", 100);
    EXPECT_GT(darkPixels(), outlined);
}

TEST_F(SubtitleViewTest, PreviewCueAndItsFixedSourceRow)
{
    SubtitleViewInput input = gestures();
    input.cue = nullptr;
    view->setInput(input);
    // Without a cue the view shows nothing, but in preview mode it brings a cue of its own, so
    // that there is a plate to drag and resize.
    EXPECT_TRUE(view->plateRect().isEmpty());

    input.preview = true;
    view->setInput(input);
    EXPECT_FALSE(view->plateRect().isEmpty());
    const CuePtr preview = view->previewCue();
    EXPECT_EQ(preview->text, u"Subtitle preview · drag to move, scroll to resize"_qs);
    EXPECT_EQ(preview->sourceText, u"Subtitle preview · drag to move, scroll to resize"_qs);
    // The main row follows the interface language while the source row stays English. previewCue()
    // has to be asked again after the switch, because the cue fetched earlier is constant and
    // keeps its old text.
    setUiLocale(u"zh-CN"_qs, QString());
    EXPECT_EQ(view->previewCue()->text, u"字幕预览 · 拖动可移动，滚轮调大小"_qs);
    EXPECT_EQ(view->previewCue()->sourceText, u"Subtitle preview · drag to move, scroll to resize"_qs);
}

TEST_F(SubtitleViewTest, LayoutIsCachedPerCueObjectStyleAndGeometry)
{
    SubtitleViewInput input = gestures();
    view->setInput(input);
    const int first = view->plates().layoutCount();
    // Twelve updates that differ only in time, from 1 to 3.75. None of them may cause a new
    // layout, since time moves on constantly during playback.
    for (double t = 1; t < 4; t += 0.25) {
        input.captionTime = t;
        view->setInput(input);
    }
    EXPECT_EQ(view->plates().layoutCount(), first);

    input.cue = makeCue(cue->text, cue->sourceText); // equal, but another cue
    view->setInput(input);
    EXPECT_EQ(view->plates().layoutCount(), first + 1);

    // One change must cost exactly one layout. The exact counts would also show a change that is
    // handled twice, which a mere check for an increase would miss.
    settings->setCaptionWidth(60);
    EXPECT_EQ(view->plates().layoutCount(), first + 2);
    view->resize(800, 450);
    EXPECT_EQ(view->plates().layoutCount(), first + 3);
    settings->setCaptionOffsetX(0.2); // moves the plate, same layout
    EXPECT_EQ(view->plates().layoutCount(), first + 3);
}

// The plate as painted by a view of its own that never painted ahead.
QImage paintedInPlace(AppSettings &settings, const SubtitleViewInput &input, QSize size)
{
    // Shares the caller's settings object, so the style matches by itself; the size and the input
    // have to be passed in. The result is the reference against which a plate painted ahead is
    // compared pixel by pixel.
    SubtitleView fresh(settings);
    fresh.setFont(test::captionTestFont());
    fresh.resize(size);
    fresh.show();
    SubtitleViewInput alone = input;
    alone.upcoming = nullptr;
    fresh.setInput(alone);
    EXPECT_EQ(fresh.plates().prerenderedCount(), 0);
    // Two null images compare equal in Qt, so a missing plate has to be caught here or the
    // comparisons would pass for nothing.
    EXPECT_FALSE(fresh.plateImage().isNull());
    return fresh.plateImage();
}

// Over a screen mirrored for a right-to-left interface, a caption keeps its own direction: the
// plate of an English line and of an Arabic line (each ending in a full stop, which the reading
// direction puts at one end or the other) is the very picture, at the very place, of an overlay
// laid out left to right.
TEST_F(SubtitleViewTest, ACaptionKeepsItsOwnDirectionOverAMirroredScreen)
{
    settings->setSubtitleMode(SubtitleMode::translated);
    // An off-centre caption makes mirrored placement visible. With 0.2 of 960 px the centre
    // belongs at 480 + 192 = 672, whereas a mirrored one would land at 288.
    settings->setCaptionOffsetX(0.2);
    struct Case {
        const char *name;
        QString text;
    } cases[] = {
        {"English", u"Hello, world."_qs},
        {"Arabic", u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645."_qs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SubtitleViewInput input;
        input.cue = makeCue(c.text, std::nullopt);
        input.captionTime = 1;
        std::optional<QImage> first;
        std::optional<QRectF> firstPlace;
        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            SubtitleView overlay(*settings);
            overlay.setLayoutDirection(direction);
            overlay.setFont(test::captionTestFont());
            overlay.resize(kW, kH);
            overlay.show();
            overlay.setInput(input);
            ASSERT_FALSE(overlay.plateImage().isNull());
            // The left-to-right pass comes first and only stores its picture and place; the
            // right-to-left pass is then held against them.
            if (!first) {
                first = overlay.plateImage();
                firstPlace = overlay.plateRect();
                continue;
            }
            EXPECT_EQ(overlay.plateRect(), *firstPlace);
            EXPECT_TRUE(overlay.plateImage() == *first) << "the right-to-left screen painted the caption otherwise";
        }
    }
}

TEST_F(SubtitleViewTest, TheNextCueIsPaintedAheadAndOnlyBlittedWhenItComes)
{
    struct Style {
        int shadow = 0;
        int outline = 0;
        int background = 65;
        bool yellow = false;
    };
    int n = 0;
    // Runs the plain style, a shadow alone, a full shadow with a full outline, and yellow text
    // with a shadow but no plate.
    for (const Style style : {Style{}, Style{60}, Style{100, 100}, Style{60, 0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "shadow " << style.shadow << " outline " << style.outline);
        settings->setCaptionEffect(u"shadow", style.shadow);
        settings->setCaptionEffect(u"outline", style.outline);
        settings->setCaptionBackground(style.background);
        settings->setCaptionTextColor(style.yellow ? u"yellow"_qs : u"white"_qs);
        // The round number goes into texts and times, so nothing painted in an earlier round can
        // match. Round 1 has cues from 10 to 12 and from 13 to 16, with a gap of one second
        // between them.
        const CuePtr now
            = makeCue(u"我本来以为再也不会回到这里 %1"_qs.arg(n), u"I never thought %1"_qs.arg(n), 10 * n, 10 * n + 2);
        const CuePtr next = makeCue(u"可是现在我又站在这栋老房子前面 %1"_qs.arg(n), u"but here I am again %1"_qs.arg(n),
                                    10 * n + 3, 10 * n + 6);
        ++n;
        SubtitleViewInput input = gestures();
        input.cue = now;
        input.captionTime = now->start + 1;
        input.upcoming = next;
        view->setInput(input);
        // Painting ahead finishes at some later time. Without this wait the next cue could arrive
        // too early and be painted in place, and the count below would not rise.
        ASSERT_TRUE(test::waitUntil([&] { return view->plates().prerender().ready(); }));

        // Between the cues the plate goes, and what was painted ahead stays.
        input.cue = nullptr;
        input.captionTime = now->end + 0.5;
        view->setInput(input);
        EXPECT_TRUE(view->plateRect().isEmpty());
        EXPECT_TRUE(view->plates().prerender().ready());

        // Counted just before the cue arrives, so that the difference belongs to this one arrival.
        const int blits = view->plates().prerenderedCount();
        input.cue = next;
        input.captionTime = next->start + 0.5;
        // With nothing more to come no new plate is requested, so ready() turning false below
        // shows that the waiting one was used up.
        input.upcoming = nullptr;
        view->setInput(input);
        EXPECT_EQ(view->plates().prerenderedCount(), blits + 1);
        EXPECT_FALSE(view->plates().prerender().ready());
        EXPECT_TRUE(view->plateImage() == paintedInPlace(*settings, input, view->size())) << "not the same pixels";
        // And it shows.
        EXPECT_FALSE(view->plateRect().isEmpty());
        // Optional output for looking at the plates by eye, written only when the variable names a
        // directory. It has no effect on the checks.
        if (const QString dir = qEnvironmentVariable("VX_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QImage shot(view->size(), QImage::Format_ARGB32_Premultiplied);
            shot.fill(QColor(0x5A, 0x7D, 0x8C));
            QPainter painter(&shot);
            view->paintOverlay(painter);
            painter.end();
            shot.save(u"%1/plate-painted-ahead-%2.png"_qs.arg(dir).arg(n));
        }

        // A change of look after the cue came repaints it in place from the same rows.
        settings->setCaptionBackground(style.background == 0 ? 40 : 0);
        // The background just set differs from the current one in each style, 0 after 65 and 40
        // after 0, so the plate really has to be repainted. The reference view reads the same
        // changed settings.
        EXPECT_TRUE(view->plateImage() == paintedInPlace(*settings, input, view->size()));
    }
}

TEST_F(SubtitleViewTest, APlatePaintedForAnotherCueStyleOrSizeIsNotShown)
{
    const CuePtr now = makeCue(u"我本来以为再也不会回到这里"_qs, u"I never thought"_qs, 0, 2);
    const CuePtr next = makeCue(u"可是现在我又站在这栋老房子前面"_qs, u"but here I am again"_qs, 3, 6);
    const CuePtr other = makeCue(u"另一句话"_qs, u"Something else"_qs, 3, 6);
    SubtitleViewInput input = gestures();
    input.cue = now;
    input.upcoming = next;
    // Captures the input by reference, so it sends whatever the test has put there last, then
    // waits until the upcoming plate is ready.
    const auto paintedAhead = [&] {
        view->setInput(input);
        return test::waitUntil([&] { return view->plates().prerender().ready(); });
    };
    // Brings the given cue on screen and returns 1 if the plate painted ahead was used, 0 if it
    // was painted in place. The pixels must be right in both cases. It works on a copy, so the
    // shared input still has its upcoming cue for the next round.
    const auto arrive = [&](const CuePtr &cue) {
        SubtitleViewInput at = input;
        at.cue = cue;
        at.captionTime = cue->start + 0.5;
        at.upcoming = nullptr;
        const int blits = view->plates().prerenderedCount();
        view->setInput(at);
        EXPECT_TRUE(view->plateImage() == paintedInPlace(*settings, at, view->size())) << "not the same pixels";
        return view->plates().prerenderedCount() - blits;
    };

    // Another cue than the one guessed: painted in place.
    ASSERT_TRUE(paintedAhead());
    EXPECT_EQ(arrive(other), 0);

    // A style change while the next plate waits: the stale one is dropped at once, and whatever
    // shows is the new style's.
    input.cue = now;
    ASSERT_TRUE(paintedAhead());
    settings->setCaptionEffect(u"shadow", 80);
    // Checked with no event loop in between: the setting change itself must drop the old request
    // and make the new one.
    EXPECT_NE(view->plates().prerender().requested(), nullptr) << "painted again in the new style";
    view->plates().prerender().waitForDone();
    EXPECT_EQ(arrive(next), 1);

    // A size change: the same.
    input.cue = now;
    ASSERT_TRUE(paintedAhead());
    view->resize(800, 450);
    // Once the repaint at 800 by 450 is done, the arrival uses it, and the reference is painted at
    // that size too.
    view->plates().prerender().waitForDone();
    EXPECT_EQ(arrive(next), 1);
    view->resize(kW, kH);

    // The preview (caption settings open) paints nothing ahead: its border is not the plate's.
    input.cue = now;
    input.preview = true;
    view->setInput(input);
    EXPECT_EQ(view->plates().prerender().requested(), nullptr);
}

TEST_F(SubtitleViewTest, PlacementRespectsInsetsAndEdges)
{
    SubtitleViewInput input = gestures();
    // The first placement is immediate, so it is checked without pumping. The bottom lies at 540 -
    // 43.2 = 496.8.
    view->setInput(input);
    // Default bottom 0.08 of the height.
    EXPECT_NEAR(view->plateRect().bottom(), kH - 0.08 * kH, 0.5);

    input.bottomInset = 200;
    // An inset larger than the default margin takes over: 200 beats 43.2, so the bottom moves to
    // 340.
    view->setInput(input);
    pump(400); // the move animates
    EXPECT_NEAR(view->plateRect().bottom(), kH - 200, 0.5);

    // A bottom inset that reaches the top bar: the plate keeps three caption sizes below it.
    const double px = scaledCaptionPixels(24, kH);
    input.bottomInset = 520;
    input.topInset = 100;
    view->setInput(input);
    pump(400);
    EXPECT_NEAR(view->plateRect().bottom(), kH - (kH - 100 - 3 * px), 0.5);

    // Sideways by offsetX of the width.
    input.bottomInset = 0;
    input.topInset = 0;
    settings->setCaptionOffsetX(-0.25);
    view->setInput(input);
    pump(400);
    // The centre moves by a quarter of the width, from 480 to 240.
    EXPECT_NEAR(view->plateRect().center().x(), kW / 2 - 0.25 * kW, 0.5);
}

TEST_F(SubtitleViewTest, DragWritesBottomAndOffsetWithClamp)
{
    struct Case {
        QPointF by;
        std::optional<double> bottom; // none: the stored bottom stays untouched
        double offset;
        QString report;
    };
    // Distances become fractions of the view. 54 px up is 0.1 of the height, so the bottom goes
    // from 0.08 to 0.18; 96 px sideways is 0.1 of the width. Offsets stop at 0.4 either way, so
    // 0.6 is cut. The 3 px of height in the third case are too few to count as a vertical move.
    const std::vector<Case> cases{
        {QPointF(0, -54), 0.08 + 54.0 / kH, 0, u"drag"_qs},
        {QPointF(96, 0), std::nullopt, 0.1, u"drag"_qs},
        {QPointF(0.6 * kW, 3), std::nullopt, 0.4, u"drag"_qs}, // sideways only, clamped
        {QPointF(-0.6 * kW, -20), 0.08 + 20.0 / kH, -0.4, u"drag"_qs},
    };
    for (const Case &c : cases) {
        // Removing the keys brings back the defaults, so each case starts from a bottom of 0.08
        // and an offset of 0.
        store->remove(QString::fromLatin1(settings_key::subtitleBottom));
        store->remove(QString::fromLatin1(settings_key::captionOffsetX));
        reports.clear();
        view->setInput(gestures());
        // The plate may still be gliding back from the previous case. It has to be at rest before
        // its centre is read as the place to press.
        pump(300);
        drag(view->plateRect().center(), c.by);
        EXPECT_FALSE(view->dragging());
        if (c.bottom) {
            EXPECT_NEAR(settings->subtitleBottom(), *c.bottom, 1e-9) << c.by.x() << "," << c.by.y();
        } else {
            // Asks for the key and not the value, because writing the default back would look the
            // same by value.
            EXPECT_FALSE(store->containsKey(QString::fromLatin1(settings_key::subtitleBottom)));
        }
        EXPECT_NEAR(settings->captionOffsetX(), c.offset, 1e-9);
        EXPECT_EQ(settings->captionFontSize(), 24);
        // One report for the whole drag, although it consists of four moves.
        EXPECT_EQ(reports, QStringList{c.report});
        EXPECT_EQ(taps, 0);
    }
}

TEST_F(SubtitleViewTest, DragKeepsTheLastCueAfterItEnds)
{
    view->setInput(gestures());
    const QPointF centre = view->plateRect().center();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseMove, centre + QPointF(0, -30), Qt::NoButton);
    SubtitleViewInput ended = gestures();
    ended.cue = nullptr;
    // The cue ends while the button is still down. The plate has to stay until the release, or it
    // would vanish under the pointer.
    view->setInput(ended);
    EXPECT_FALSE(view->plateRect().isEmpty());
    // The plate follows the pointer at once while dragging.
    EXPECT_NEAR(view->plateRect().bottom(), kH - 0.08 * kH - 30, 0.5);
    mouse(QEvent::MouseButtonRelease, centre + QPointF(0, -30));
    // With the drag over and no cue left, nothing holds the plate any longer.
    EXPECT_TRUE(view->plateRect().isEmpty());
}

TEST_F(SubtitleViewTest, TapCallsTheActionAndChangesNothing)
{
    view->setInput(gestures());
    const QPointF centre = view->plateRect().center();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_FALSE(store->containsKey(QString::fromLatin1(settings_key::captionOffsetX)));

    // Outside the plate the press is not the overlay's.
    mouse(QEvent::MouseButtonPress, QPointF(5, 5));
    mouse(QEvent::MouseButtonRelease, QPointF(5, 5));
    EXPECT_EQ(taps, 1);

    // Without a tap action the plate takes no gestures at all.
    SubtitleViewInput passive = gestures();
    // The plate is still shown here, so the drag and the wheel below aim at a real place and must
    // be ignored for lack of a tap action.
    passive.tapAction = nullptr;
    view->setInput(passive);
    EXPECT_TRUE(view->testAttribute(Qt::WA_TransparentForMouseEvents));
    drag(view->plateRect().center(), QPointF(0, -50));
    wheel(view->plateRect().center(), 120);
    EXPECT_EQ(settings->captionFontSize(), 24);
    EXPECT_FALSE(store->containsKey(QString::fromLatin1(settings_key::subtitleBottom)));
}

TEST_F(SubtitleViewTest, WheelBurstGivesOneSizeReport)
{
    view->setInput(gestures());
    const QPointF centre = view->plateRect().center();
    for (int step = 0; step < 5; ++step)
        wheel(centre, 120);
    // Each notch changes the size by 2 at once, so five take it from 24 to 34. Only the report
    // waits.
    EXPECT_EQ(settings->captionFontSize(), 34);
    EXPECT_TRUE(reports.isEmpty()); // reported only once the burst is over
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }, std::chrono::seconds(10)));
    // Waits past another full delay, so that a second report from the same burst would show up.
    pump(kWheelReportDelayMs + 300);
    EXPECT_EQ(reports, QStringList{u"size"_qs});

    reports.clear();
    // The centre is read again because the plate has changed size since the burst.
    wheel(view->plateRect().center(), -120);
    EXPECT_EQ(settings->captionFontSize(), 32);
    ASSERT_TRUE(test::waitUntil([&] { return !reports.isEmpty(); }, std::chrono::seconds(10)));

    // At the largest size a scroll up changes and reports nothing.
    reports.clear();
    settings->setCaptionFontSize(48);
    wheel(view->plateRect().center(), 120);
    EXPECT_EQ(settings->captionFontSize(), 48);
    // Waits out the delay before checking, since a report would not have come any sooner.
    pump(kWheelReportDelayMs + 300);
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(SubtitleViewTest, PinchResizes)
{
    struct Case {
        double ratio;
        int size;
    };
    // The ratio applies to the starting size of 24 and the result is rounded: 28.8 gives 29 and
    // 19.2 gives 19. 72 and 4.8 fall outside the range and are cut to 48 and 16.
    for (const Case c : {Case{1.2, 29}, Case{0.8, 19}, Case{3.0, 48}, Case{0.2, 16}}) {
        settings->setCaptionFontSize(24);
        reports.clear();
        view->setInput(gestures());
        pump(300);
        const QPointF centre = view->plateRect().center();
        const double half = 20;
        auto fingers = [&](double spread) {
            return QList<QPointF>{centre - QPointF(spread, 0), centre + QPointF(spread, 0)};
        };
        EXPECT_TRUE(view->touchPoints(QEvent::TouchBegin, fingers(half)));
        // A stop halfway: for 1.2 the spread goes from 20 to 22 to 24. The size must follow the
        // ratio to the start of the pinch. Scaling the rounded size step by step would give 26 and
        // then 28 instead of 29.
        view->touchPoints(QEvent::TouchUpdate, fingers(half * (1 + c.ratio) / 2));
        view->touchPoints(QEvent::TouchUpdate, fingers(half * c.ratio));
        view->touchPoints(QEvent::TouchEnd, {});
        EXPECT_EQ(settings->captionFontSize(), c.size) << c.ratio;
        EXPECT_EQ(reports, QStringList{u"size"_qs}) << c.ratio;
        EXPECT_EQ(taps, 0);
    }
}

TEST_F(SubtitleViewTest, StatusStripShowsAndFades)
{
    SubtitleViewInput input = gestures();
    // The last field marks the status as transient, which is why this one fades by itself while
    // the error below stays.
    input.status = CaptionStatus{false, u"Translating…"_qs, true};
    view->setInput(input);
    EXPECT_TRUE(view->statusVisible());
    // Above the plate.
    EXPECT_LT(view->statusRect().bottom(), view->plateRect().top());
    ASSERT_TRUE(test::waitUntil([&] { return !view->statusVisible(); }, std::chrono::seconds(10)));

    // A changed status shows again; an error that is not transient stays.
    input.status = CaptionStatus{true, u"Translation failed"_qs, false};
    view->setInput(input);
    EXPECT_TRUE(view->statusVisible());
    // Longer than a transient status would last, so a strip that is still visible is one that
    // really stays.
    pump(kStatusTransientMs + 500);
    EXPECT_TRUE(view->statusVisible());
    // The strip fades in, so the colour is polled for. The wide tolerance of 40 accepts text that
    // is blended with what lies behind it.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const QImage image = render();
            const QPointF c = view->statusRect().center();
            // The error text colour shows somewhere in the middle row of the strip.
            for (int x = int(view->statusRect().left()); x < int(view->statusRect().right()); ++x)
                if (near(image.pixel(x, int(c.y())), 0xFFFFB1AD, 40))
                    return true;
            return false;
        },
        std::chrono::seconds(5)));

    // A status alone, without a cue, still shows.
    input.cue = nullptr;
    view->setInput(input);
    EXPECT_TRUE(view->plateRect().isEmpty());
    EXPECT_FALSE(view->statusRect().isEmpty());
}

TEST_F(SubtitleViewTest, TheWidgetShowsThePlateAndTheStripAsPaintOverlayPaintsThem)
{
    SubtitleViewInput input = gestures();
    // A status that is not transient, so it cannot start to fade out between the two paintings.
    input.status = CaptionStatus{true, u"Translation failed"_qs, false};
    view->setInput(input);
    // Both paintings need the strip at the same opacity, so the fade has to be over first.
    pump(kStatusFadeMs + 200); // faded in
    const QImage painted = render(Qt::transparent);
    // The widgets' own paint: this view's and its children's, over nothing. Only what the mask
    // leaves is rendered, placed at the offset given.
    QImage grabbed(painted.size(), QImage::Format_ARGB32_Premultiplied);
    grabbed.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the pixels
    // around the text and spoil the comparison over a transparent ground.
    view->render(&grabbed, view->mask().boundingRect().topLeft(), QRegion(), QWidget::DrawChildren);
    for (const QRectF &part : {view->plateRect(), view->statusRect()}) {
        ASSERT_FALSE(part.isEmpty());
        const QRect area = part.toAlignedRect();
        EXPECT_TRUE(grabbed.copy(area) == painted.copy(area)) << "differs in " << area.x() << "," << area.y();
    }
}

} // namespace
} // namespace vx
