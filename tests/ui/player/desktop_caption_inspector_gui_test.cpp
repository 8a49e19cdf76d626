// The caption inspector hosted alone on a real display, collapsed and expanded, 360 and 280 wide,
// dark and light: every row inside the panel, nothing overlapping, no label cut, the rows
// stacked at 280, the readouts under their sliders and the timing row in one line below the
// styles. With VX_INSPECTOR_SHOTS set to a folder, each variant is also written there as a PNG.
#include "src/ui/player/desktop_caption_inspector.h"

#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "src/ui/kit/desktop_caption_status_line.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_number_field.h"
#include "src/ui/player/subtitle_export_controls.h"

#include "tests/captions/caption_test_fonts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

// Builds the caption inspector with a stub export session, sizes it so that its body needs no
// scrolling and measures the rectangles of its widgets. The test loops over theme, width and
// expansion; for each variant the fixture's build makes a new panel, fit gives it the height it
// needs and checkLayout compares positions in the panel's coordinates. The order matters, since
// checkLayout expects a scroll range of zero, which fit brings about. The settings are shared by
// the variants, while the theme is global to the application and is put back to dark at the end.
class CuesSession final : public SubtitleExportSession {
public:
    QString mediaId() const override { return QStringLiteral("media-1"); }
    std::optional<QString> srcLang() const override { return QStringLiteral("en"); }
    QString tgtLang() const override { return QStringLiteral("zh"); }
    bool translatesTrack() const override { return false; }
    bool hasTranslatedCues() const override { return true; }
    std::shared_ptr<AnalyticsAttempt> attempt() const override { return nullptr; }
};

// Gives the rectangle of w in the coordinates of the ancestor, so widgets with different parents
// can be compared. The second argument has to be a real ancestor of the first, as mapTo requires.
QRect inside(QWidget *w, QWidget *ancestor)
{
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// Asks whether the widget would show with root on screen, so one inside a collapsed group counts
// as hidden even when it was not hidden itself.
bool shown(QWidget *w, QWidget *root)
{
    return w->isVisibleTo(root);
}

// Visible widgets that are direct parts of a row must not cover one another.
void expectApart(const QList<QWidget *> &parts, QWidget *root, const std::string &where)
{
    for (int i = 0; i < parts.size(); ++i)
        for (int j = i + 1; j < parts.size(); ++j) {
            // A hidden widget keeps whatever geometry it had last, which may lie over a visible
            // one, so pairs with a hidden part are passed over.
            if (!shown(parts[i], root) || !shown(parts[j], root))
                continue;
            const QRect a = inside(parts[i], root);
            const QRect b = inside(parts[j], root);
            EXPECT_FALSE(a.intersects(b)) << where << ": " << parts[i]->metaObject()->className() << " "
                                          << parts[i]->objectName().toStdString() << " overlaps "
                                          << parts[j]->metaObject()->className() << " "
                                          << parts[j]->objectName().toStdString();
        }
}

class InspectorDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running. The measurements depend on the font,
        // so without it they would say nothing about the panel.
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "test fonts are not installed (fonts-dejavu-core, fonts-wqy-microhei)";
        QFont font = test::captionTestFont();
        // A size in pixels keeps the text widths independent of the display's resolution in dots
        // per inch.
        font.setPixelSize(14);
        QApplication::setFont(font);
        // With an outline above zero the row for its darkness is visible too, so the expanded
        // panel is measured with that row in place.
        settings.setCaptionEffect(u"outline", 12);
    }
    // The last variant leaves the light theme applied, and the theme outlives the fixture.
    void TearDown() override { applyTheme(brandTheme(Brightness::dark)); }

    // The export controls and the status line are made without a parent and handed over through
    // the inputs; nothing here deletes them. The stub session is captured by the callback and
    // lives as long as the controls keep it.
    std::unique_ptr<DesktopCaptionInspector> build()
    {
        SubtitleExportServices services;
        services.settings = &settings;
        services.token = [] { return std::optional<QString>(QStringLiteral("tok")); };
        auto session = std::make_shared<CuesSession>();
        auto *exportControls = new SubtitleExportControls(services, [session] { return session; },
                                                          QStringLiteral("local"), [] { return QString(); });
        auto *status = new DesktopCaptionStatusLine;
        status->setStatus(vx::tr("字幕已就绪"), false, std::nullopt, {});
        CaptionInspectorInputs inputs;
        inputs.settings = &settings;
        inputs.targetLanguage = QStringLiteral("zh");
        inputs.sourceLanguage = QStringLiteral("en");
        inputs.sourceLabel = QStringLiteral("音频识别 · English · 30 s windows");
        inputs.offsetKey = QStringLiteral("media-1");
        inputs.translating = true;
        inputs.onTranslate = [](bool) {};
        inputs.exportControls = exportControls;
        inputs.statusLine = status;
        auto inspector = std::make_unique<DesktopCaptionInspector>(inputs);
        return inspector;
    }

    // Tall enough to show the whole body, so every row is looked at.
    void fit(DesktopCaptionInspector &inspector, int width)
    {
        // Lays the panel out at far more height than it needs, then reads how much of it lies
        // outside the viewport and how high the content wants to be at this width. If 60 lie
        // outside and the content wants 900, the panel becomes 960 high. The events have to be
        // processed first, or the sizes read would be those from before the layout.
        inspector.resize(width, 3000);
        QCoreApplication::processEvents();
        const int chrome = inspector.height() - inspector.body()->viewport()->height();
        QWidget *content = inspector.body()->widget();
        const int viewport = inspector.body()->viewport()->width();
        // Wrapped labels grow higher as the panel gets narrower, so the height for the actual
        // width is preferred to the plain size hint.
        const int needed = content->hasHeightForWidth() ? content->heightForWidth(viewport) : content->sizeHint().height();
        inspector.resize(width, chrome + needed);
        QCoreApplication::processEvents();
    }

    void checkLayout(DesktopCaptionInspector &inspector, bool narrow, const std::string &variant)
    {
        QWidget *content = inspector.body()->widget();
        EXPECT_EQ(inspector.stacked(), narrow) << variant;
        // A scroll range of zero shows that the whole body fits, so no row measured below is out
        // of sight.
        EXPECT_EQ(inspector.body()->verticalScrollBar()->maximum(), 0) << variant;

        // Every visible widget lies within the panel's width; no label is cut.
        for (QWidget *w : inspector.findChildren<QWidget *>()) {
            // Child widgets that are windows of their own, such as popups, are not placed inside
            // the panel.
            if (!shown(w, &inspector) || w->isWindow())
                continue;
            const QRect r = inside(w, &inspector);
            EXPECT_GE(r.left(), 0) << variant << " " << w->metaObject()->className() << " " << w->objectName().toStdString();
            // QRect counts its right edge as the last pixel inside, which is 359 in a panel 360
            // wide.
            EXPECT_LE(r.right(), inspector.width() - 1)
                << variant << " " << w->metaObject()->className() << " " << w->objectName().toStdString();
            if (auto *label = qobject_cast<QLabel *>(w); label && !label->text().isEmpty()) {
                if (label->wordWrap()) {
                    EXPECT_LE(label->heightForWidth(label->width()), label->height() + 1)
                        << variant << " cut: " << label->text().toStdString();
                    // Wrapping happens between words: a word wider than the label is cut.
                    const QFontMetrics metrics(label->font());
                    // Words are parted at spaces, so a run without spaces is measured whole,
                    // however long it is.
                    for (const QString &word : label->text().split(u' ', Qt::SkipEmptyParts))
                        EXPECT_LE(metrics.horizontalAdvance(word), label->contentsRect().width())
                            << variant << " cut word: " << word.toStdString();
                }
                else
                    EXPECT_LE(label->sizeHint().width(), label->width() + 1)
                        << variant << " cut: " << label->text().toStdString();
            }
        }

        // The body's pieces follow one another from top to bottom.
        QList<QWidget *> pieces;
        // Takes direct children only. Layouts are children as well, and the cast drops them.
        for (QObject *child : content->children())
            if (auto *w = qobject_cast<QWidget *>(child); w && shown(w, &inspector))
                pieces << w;
        expectApart(pieces, &inspector, variant + " body");
        // Both groups are found by object name and used straight away, so renaming either in the
        // panel has to be followed here.
        for (QWidget *group : {content->findChild<QWidget *>(QStringLiteral("more-styles-group")),
                               content->findChild<QWidget *>(QStringLiteral("timing"))}) {
            QList<QWidget *> inner;
            for (QObject *child : group->children())
                if (auto *w = qobject_cast<QWidget *>(child))
                    inner << w;
            expectApart(inner, &inspector, variant + " " + group->objectName().toStdString());
        }

        for (CaptionSettingRow *row : inspector.rows()) {
            if (!shown(row, &inspector))
                continue;
            EXPECT_EQ(row->stacked(), narrow) << variant << " " << row->label()->text().toStdString();
            expectApart({row->labelPart(), row->control()}, &inspector, variant + " row");
            if (narrow) {
                EXPECT_GE(inside(row->control(), &inspector).top(), inside(row->labelPart(), &inspector).bottom());
            }
        }
        for (QWidget *w : content->findChildren<CaptionSliderRow *>()) {
            auto *row = static_cast<CaptionSliderRow *>(w);
            if (!shown(row, &inspector))
                continue;
            const std::string where = variant + " slider " + row->option().toStdString();
            EXPECT_EQ(row->stacked(), narrow) << where;
            expectApart({row->label(), row->slider(), row->field(), row->readout()}, &inspector, where);
            // A readout can be hidden when it would add nothing to the number field; its place
            // under the slider matters only while it shows.
            if (shown(row->readout(), &inspector)) {
                EXPECT_GE(inside(row->readout(), &inspector).top(), inside(row->slider(), &inspector).bottom()) << where;
            }
            EXPECT_GE(row->slider()->width(), 60) << where;
        }

        // The timing row: below the styles, its controls in one line in their order.
        QWidget *timing = inspector.timingGroup();
        EXPECT_GT(inside(timing, &inspector).top(), inside(inspector.moreStylesButton(), &inspector).bottom()) << variant;
        // The field takes part with its box alone, since the field also holds the error label,
        // which would shift its centre away from the buttons.
        const QList<QWidget *> line{inspector.offsetMinus(), inspector.offsetField()->box(), inspector.offsetPlus(),
                                    inspector.offsetReset()};
        for (int i = 1; i < line.size(); ++i) {
            EXPECT_GT(inside(line[i], &inspector).left(), inside(line[i - 1], &inspector).right()) << variant;
            EXPECT_NEAR(inside(line[i], &inspector).center().y(), inside(line[0], &inspector).center().y(), 2) << variant;
        }
    }

    QTemporaryDir dir;
    // The folder is declared first, so it exists when the store opens its file there and is
    // removed after the settings are gone.
    AppSettings settings{PreferencesStore::open(dir.filePath(QStringLiteral("settings.json"))),
                         [] { return QStringList{QStringLiteral("en-US")}; }};
};

TEST_F(InspectorDisplayTest, EveryVariantLaysOutCleanly)
{
    const QString shots = qEnvironmentVariable("VX_INSPECTOR_SHOTS");
    if (!shots.isEmpty())
        QDir().mkpath(shots);
    for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
        // Applied before the panel is built, so the panel starts out in this theme.
        applyTheme(brandTheme(brightness));
        for (const int width : {360, 280}) {
            for (const bool expanded : {false, true}) {
                // One name such as dark-280-expanded serves the trace, the failure messages and
                // the picture's file name, so a failure can be matched with its picture.
                const std::string variant = std::string(brightness == Brightness::dark ? "dark" : "light") + "-"
                    + std::to_string(width) + "-" + (expanded ? "expanded" : "collapsed");
                SCOPED_TRACE(variant);
                std::unique_ptr<DesktopCaptionInspector> inspector = build();
                // Set before the fit, which would otherwise measure the collapsed content and
                // leave the expanded one scrolling.
                inspector->setExpanded(expanded);
                inspector->show();
                fit(*inspector, width);
                // Of the two widths only 280 lies below 300, where the panel is expected to stack
                // its rows.
                checkLayout(*inspector, width < 300, variant);
                if (!shots.isEmpty()) {
                    const QString file = shots + QStringLiteral("/inspector-%1.png").arg(QString::fromStdString(variant));
                    EXPECT_TRUE(inspector->grab().save(file));
                }
            }
        }
    }
}

} // namespace
} // namespace vx
