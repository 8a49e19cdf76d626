// The brand's light and dark looks: one ThemeRoles value that custom widgets read, and the
// QPalette and style sheet that give the stock widgets the same colours.
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

namespace vx {

enum class Brightness { light, dark };
enum class ThemeMode { light, dark, system };

// The colour scheme by role, and the few component colours set on top of it.
struct ThemeRoles {
    Brightness brightness = Brightness::dark;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor onSurfaceVariant, outline, outlineVariant, shadow, scrim;
    QColor inverseSurface, onInverseSurface, inversePrimary, surfaceTint;
    // Component settings.
    QColor textButtonForeground;
    QColor noticeBackground, noticeAction, noticeText;
    // The brand mark's tile.
    QColor brandTile;

    bool isDark() const { return brightness == Brightness::dark; }
    // The title bar's background: the lowest surface container in the dark look, the surface
    // in the light one.
    QColor titleBarBackground() const { return isDark() ? surfaceContainerLowest : surface; }
};

ThemeRoles brandTheme(Brightness brightness);

// "dark" → dark, "light" → light, "system" → follow the system, anything else → dark.
ThemeMode themeModeFor(const QString &appearance);
Brightness resolveBrightness(ThemeMode mode, bool systemIsDark);
// Whether the desktop's own palette is dark (read before our palette replaces it).
bool systemPrefersDark();

QPalette paletteFor(const ThemeRoles &theme);
// Buttons by role: a QPushButton with the property "vxRole" set to "filled", "text",
// "outlined" or "destructive" takes that look.
QString styleSheetFor(const ThemeRoles &theme);

// The look in use; screens listen to the notifier and repaint.
class ThemeNotifier : public ChangeNotifier {
    Q_OBJECT
public:
    const ThemeRoles &roles() const { return _roles; }
    void set(const ThemeRoles &roles);

private:
    ThemeRoles _roles = brandTheme(Brightness::dark);
};
ThemeNotifier &currentTheme();

// Makes `theme` the look of the whole application (palette, style sheet, current roles).
void applyTheme(const ThemeRoles &theme);

// The application's logo tile: a square with corners rounded by a quarter of its side.
class BrandMark : public QWidget {
    Q_OBJECT
public:
    explicit BrandMark(int size, QWidget *parent = nullptr);
    int side() const { return _size; }
    qreal cornerRadius() const { return _size / 4.0; }
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _size;
};

// Sets the button's role property and refreshes its style.
void setButtonRole(QWidget *button, const char *role);

} // namespace vx
