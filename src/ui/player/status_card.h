// The status card of the caption panel, shown while translation cannot run yet: a sign (or a
// busy indicator), the text, the sign-in button beside or below the text, and the demo clip's
// attribution. One retained set of widgets, refreshed from the status model on each change.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/painted_face.h"
#include "src/ui/player/player_status.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace vx {

class BusyFocus;
class BusyIndicator;
class StatusIconView;

// Corner radius and inner padding of the card.
inline constexpr int kStatusCardRadius = 12;
inline constexpr int kStatusCardPadding = 14;

class StatusCard : public QWidget {
    Q_OBJECT
public:
    explicit StatusCard(PlayerStatusModel *model, QWidget *parent = nullptr);
    ~StatusCard() override;

    // Reads the model again; hides the card in the states that have none.
    void refresh();

    // What is shown, for the panel and for tests.
    const std::optional<StatusCardContent> &content() const { return _content; }
    bool buttonBeside() const { return _beside; }
    QLabel *textLabel() const { return _text; }
    QPushButton *signInButton() const { return _button; }
    QLabel *attribution() const { return _attribution; }
    StatusIconView *sign() const { return _sign; }
    BusyIndicator *busyIndicator() const { return _busy; }
    BusyIndicator *buttonBusyIndicator() const { return _buttonBusy; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void placeButton();

    QPointer<PlayerStatusModel> _model;
    // Holds the sign-in button's focus while it is disabled for a sign-in under way.
    std::unique_ptr<BusyFocus> _signInFocus;
    std::optional<StatusCardContent> _content;
    QString _look; // the colours and sign-in state the card was last drawn with
    bool _shownOnce = false;
    StatusIconView *_sign;
    BusyIndicator *_busy;
    QLabel *_text;
    QPushButton *_button;
    BusyIndicator *_buttonBusy;
    QLabel *_attribution;
    QHBoxLayout *_row;
    QHBoxLayout *_below;
    bool _beside = true;
    PaintedFace _face;
};

} // namespace vx
