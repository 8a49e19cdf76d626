/*
 * Turns an appearance setting into the look of the whole application. The setting gives a mode,
 * the mode and the desktop's own palette give a brightness, and the brightness gives a set of
 * color roles. Applying a theme derives a palette and a style sheet from those roles, installs
 * both, and then publishes the roles through one shared notifier, to which painted widgets such as
 * the brand mark listen. The desktop palette has to be read before the first theme replaces it, so
 * it is captured once and kept.
 */
#include "src/ui/kit/theme.h"

#include "src/ui/kit/focus_ring.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace vx {

namespace {

// fromRgba keeps the alpha byte, which the QColor(QRgb) constructor ignores; the fully transparent
// surfaceTint depends on it.
QColor argb(quint32 value)
{
    return QColor::fromRgba(value);
}

constexpr quint32 kWhite = 0xFFFFFFFF;
constexpr quint32 kBlack = 0xFF000000;

// The application palette as first read. Once a theme is applied, QApplication::palette() returns
// the theme's colors and no longer tells what the desktop prefers.
QPalette basePalette;
bool basePaletteTaken = false;

} // namespace

// In each pick the dark value comes first and the light one second: surface is 0xFF10161D in dark
// and 0xFFF7F8F5 in light. Roles set through argb alone are the same in both.
ThemeRoles brandTheme(Brightness brightness)
{
    ThemeRoles t;
    t.brightness = brightness;
    const bool dark = brightness == Brightness::dark;
    auto pick = [dark](quint32 d, quint32 l) { return argb(dark ? d : l); };
    t.primary = pick(0xFFF5A623, 0xFFF5A623);
    t.onPrimary = pick(0xFF10161D, 0xFF22303F);
    t.primaryContainer = pick(0xFF3A2C12, 0xFFFFF1D6);
    t.onPrimaryContainer = pick(0xFFFFE3AD, 0xFF22303F);
    t.secondary = pick(0xFFFFB84D, 0xFFA66108);
    t.onSecondary = pick(0xFF10161D, kWhite);
    t.secondaryContainer = pick(0xFF3A2C12, 0xFFFFF1D6);
    t.onSecondaryContainer = pick(0xFFFFF6E8, 0xFF22303F);
    t.tertiary = pick(0xFFFFF6E8, 0xFF22303F);
    t.onTertiary = pick(0xFF10161D, kWhite);
    t.tertiaryContainer = pick(0xFF26313C, 0xFFEFEFEA);
    t.onTertiaryContainer = pick(0xFFFFF6E8, 0xFF22303F);
    t.error = pick(0xFFF2B8B5, 0xFFB3261E);
    t.onError = pick(0xFF601410, kWhite);
    t.errorContainer = pick(0xFF8C1D18, 0xFFF9DEDC);
    t.onErrorContainer = pick(0xFFF9DEDC, 0xFF410E0B);
    t.surface = pick(0xFF10161D, 0xFFF7F8F5);
    t.onSurface = pick(0xFFFFF6E8, 0xFF22303F);
    t.surfaceDim = pick(0xFF10161D, 0xFFEFEFEA);
    t.surfaceBright = pick(0xFF2C3843, kWhite);
    t.surfaceContainerLowest = pick(0xFF0B1015, kWhite);
    t.surfaceContainerLow = pick(0xFF161E26, kWhite);
    t.surfaceContainer = pick(0xFF1A232C, kWhite);
    t.surfaceContainerHigh = pick(0xFF1D2731, kWhite);
    t.surfaceContainerHighest = pick(0xFF26313C, 0xFFEFEFEA);
    t.onSurfaceVariant = pick(0xFF9AA4AE, 0xFF5C6672);
    t.outline = pick(0xFF4A5662, 0xFFC9CCC4);
    t.outlineVariant = pick(0xFF26313C, 0xFFE4E5DE);
    t.shadow = argb(kBlack);
    t.scrim = argb(kBlack);
    t.inverseSurface = pick(0xFFFFF6E8, 0xFF22303F);
    t.onInverseSurface = pick(0xFF10161D, 0xFFF7F8F5);
    t.inversePrimary = pick(0xFFA66108, 0xFFF5A623);
    t.surfaceTint = argb(0x00000000);
    t.textButtonForeground = pick(0xFFF5A623, 0xFFA66108);
    t.noticeBackground = pick(0xFF26313C, 0xFF22303F);
    t.noticeAction = argb(0xFFF5A623);
    t.noticeText = pick(0xFFFFF6E8, kWhite);
    t.brandTile = pick(0xFF1D2731, 0xFF10161D);
    return t;
}

// The match is exact and case-sensitive; an empty or unknown setting, "Light" included, falls
// through to dark.
ThemeMode themeModeFor(const QString &appearance)
{
    if (appearance == QLatin1String("light"))
        return ThemeMode::light;
    if (appearance == QLatin1String("system"))
        return ThemeMode::system;
    return ThemeMode::dark;
}

// systemIsDark counts only in system mode. The dark case breaks to the final return, which also
// answers for a value outside the enum.
Brightness resolveBrightness(ThemeMode mode, bool systemIsDark)
{
    switch (mode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::system:
        return systemIsDark ? Brightness::dark : Brightness::light;
    case ThemeMode::dark:
        break;
    }
    return Brightness::dark;
}

// Dark means the window background has a lower lightness than its text: 30 against 220 is dark,
// while equal values count as light. Before the application object exists nothing is captured, so
// a later call can still take the real palette.
bool systemPrefersDark()
{
    if (!basePaletteTaken && qApp) {
        basePalette = QApplication::palette();
        basePaletteTaken = true;
    }
    // One arm is a temporary, so the conditional yields a copy, and the reference keeps that copy
    // alive to the end of the function.
    const QPalette &palette = basePaletteTaken ? basePalette : QPalette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QPalette paletteFor(const ThemeRoles &t)
{
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, t.surface);
        p.setColor(group, QPalette::WindowText, t.onSurface);
        p.setColor(group, QPalette::Base, t.surfaceContainerLow);
        p.setColor(group, QPalette::AlternateBase, t.surfaceContainer);
        p.setColor(group, QPalette::Text, t.onSurface);
        p.setColor(group, QPalette::Button, t.surfaceContainerHigh);
        p.setColor(group, QPalette::ButtonText, t.onSurface);
        p.setColor(group, QPalette::BrightText, t.error);
        p.setColor(group, QPalette::Highlight, t.primary);
        p.setColor(group, QPalette::HighlightedText, t.onPrimary);
        p.setColor(group, QPalette::ToolTipBase, t.inverseSurface);
        p.setColor(group, QPalette::ToolTipText, t.onInverseSurface);
        p.setColor(group, QPalette::PlaceholderText, t.onSurfaceVariant);
        p.setColor(group, QPalette::Link, t.textButtonForeground);
        p.setColor(group, QPalette::Mid, t.outline);
        p.setColor(group, QPalette::Midlight, t.outlineVariant);
        p.setColor(group, QPalette::Dark, t.surfaceContainerLowest);
        p.setColor(group, QPalette::Shadow, t.shadow);
    }
    // This must follow the loop, which also writes full-strength text colors into the Disabled
    // group and would overwrite the faded ones.
    QColor disabled = t.onSurface;
    disabled.setAlphaF(0.38);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

QString styleSheetFor(const ThemeRoles &t)
{
    // HexArgb writes the alpha too, which the default name() drops. The dark hover color,
    // 0xFFFFF6E8 at 8 percent, becomes #14fff6e8; without alpha it would be a solid fill.
    auto c = [](const QColor &color) { return color.name(QColor::HexArgb); };
    QColor hover = t.onSurface;
    hover.setAlphaF(0.08);
    // The first arg call fills %1 to %9 in one pass, both uses of %7 included. The second call
    // then takes the lowest numbers left, %10 and %11, so the order of the colors must follow the
    // numbering.
    return QStringLiteral(
               "QPushButton[vxRole=\"filled\"] { background: %1; color: %2; border: none; border-radius: 18px;"
               " padding: 8px 20px; min-height: 20px; }"
               "QPushButton[vxRole=\"filled\"]:hover { background: %3; }"
               "QPushButton[vxRole=\"destructive\"] { background: %4; color: %5; border: none; border-radius: 18px;"
               " padding: 8px 20px; min-height: 20px; }"
               "QPushButton[vxRole=\"text\"] { background: transparent; color: %6; border: none; border-radius: 18px;"
               " padding: 8px 12px; min-height: 20px; }"
               "QPushButton[vxRole=\"text\"]:hover { background: %7; }"
               "QPushButton[vxRole=\"outlined\"] { background: transparent; color: %8; border: 1px solid %9;"
               " border-radius: 4px; padding: 0px 12px; min-height: 32px; }"
               "QPushButton[vxRole=\"outlined\"]:hover { background: %7; }"
               "QToolTip { background: %10; color: %11; border: none; padding: 4px; }"
               // The toolkit's dialogs (open, save) draw a button's icon over the start of its
               // word in a right-to-left layout and cut the word at the button's edge.
               "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }")
        .arg(c(t.primary), c(t.onPrimary), c(t.secondary), c(t.error), c(t.onError), c(t.textButtonForeground),
             c(hover), c(t.onSurface), c(t.outline))
        .arg(c(t.inverseSurface), c(t.onInverseSurface));
}

// The roles are stored before the signal goes out, so a listener that reads them back gets the new
// ones. There is no comparison: setting equal roles notifies again.
void ThemeNotifier::set(const ThemeRoles &roles)
{
    _roles = roles;
    notifyChanged();
}

// Created on first use and never deleted, so widgets destroyed late in shutdown can't outlive it.
ThemeNotifier &currentTheme()
{
    static ThemeNotifier *notifier = new ThemeNotifier; // lives for the process, like the look
    return *notifier;
}

void applyTheme(const ThemeRoles &theme)
{
    systemPrefersDark(); // keep the desktop's palette before ours replaces it
    // The style sheet takes away the style's focus frames: the ring stands for them.
    installFocusRings();
    QApplication::setPalette(paletteFor(theme));
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        app->setStyleSheet(styleSheetFor(theme));
    // Published last, so listeners react with the new palette and style sheet already installed.
    currentTheme().set(theme);
}

// The widget is the connection's context, so the connection ends with it although the notifier
// lives on. Mouse events pass to what lies beneath, which lets the mark sit on a clickable parent.
BrandMark::BrandMark(int size, QWidget *parent) : QWidget(parent), _size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&currentTheme(), &ChangeNotifier::changed, this, qOverload<>(&QWidget::update));
}

void BrandMark::paintEvent(QPaintEvent *)
{
    const ThemeRoles &t = currentTheme().roles();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(0, 0, _size, _size);
    QPainterPath path;
    path.addRoundedRect(tile, cornerRadius(), cornerRadius());
    painter.fillPath(path, t.brandTile);
    // A play mark over two caption lines, in the brand's amber.
    const qreal s = _size;
    // Coordinates are fractions of the side, so the mark scales with its size: at 100 the triangle
    // has its corners at (36, 22), (70, 42) and (36, 62).
    QPainterPath play;
    play.moveTo(s * 0.36, s * 0.22);
    play.lineTo(s * 0.70, s * 0.42);
    play.lineTo(s * 0.36, s * 0.62);
    play.closeSubpath();
    painter.fillPath(play, t.primary);
    painter.setPen(Qt::NoPen);
    // A fixed light color serves both themes because brandTile is dark in each of them.
    painter.setBrush(QColor(0xFF, 0xF6, 0xE8));
    // At size 100 the bars run from 22 to 78 and from 32 to 68, both centred on 50. The radius is
    // half the height of 7, which rounds the ends fully.
    painter.drawRoundedRect(QRectF(s * 0.22, s * 0.70, s * 0.56, s * 0.07), s * 0.035, s * 0.035);
    painter.drawRoundedRect(QRectF(s * 0.32, s * 0.81, s * 0.36, s * 0.07), s * 0.035, s * 0.035);
}

// The role is matched by the vxRole selectors in styleSheetFor. The ring radii, 4 for "outlined"
// and 18 for any other role, repeat the border-radius values there and have to change with them.
void setButtonRole(QWidget *button, const char *role)
{
    button->setProperty("vxRole", QString::fromLatin1(role));
    // The ring follows the corners the style sheet gives the role.
    setFocusShape(button, qstrcmp(role, "outlined") == 0 ? 4 : 18);
    // Changing a property doesn't restyle a widget that is already polished; polishing it again
    // makes the style sheet evaluate its property selectors anew.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

} // namespace vx
