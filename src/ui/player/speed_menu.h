// The playback rates the player offers, how they read, and the speed button of the controls
// with its menu. Also the dark menu every popup of the controls uses.
// Thread contract: UI thread only; the text rules are pure.
#pragma once

#include <QAbstractButton>

#include <array>
#include <functional>

class QMenu;

namespace vx {

inline constexpr std::array<double, 7> kPlaybackRates{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
inline constexpr int kMenuItemHeight = 48;

// The rate in its shortest decimal form with at least one digit after the point, then "x":
// "1.0x", "0.75x", "2.0x".
QString rateLabel(double rate);
// The rate as the speed control event names it: a whole rate without a fraction ("2"), else its
// shortest decimal form ("0.75").
QString speedOption(double rate);

// A popup menu in the controls' dark look, items kMenuItemHeight high. Shown with popup(),
// never exec(): a nested event loop would re-enter the screen.
QMenu *newControlsMenu(QWidget *parent);

// The speed button: reads the current rate ("1.0x") and opens the menu of rates, the current
// one checked and under the pointer. Choosing a rate calls `choose`.
class SpeedMenuButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SpeedMenuButton(std::function<void(double)> choose, QWidget *parent = nullptr);

    void setRate(double rate);
    void setScale(double scale);
    double rate() const { return _rate; }
    QMenu *menu() const { return _menu; }
    // Opens the menu over the button.
    void openMenu();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void refreshMenu();
    QFont labelFont() const;

    std::function<void(double)> _choose;
    QMenu *_menu;
    double _rate = 1.0;
    double _scale = 1.0;
    bool _hover = false;
};

} // namespace vx
