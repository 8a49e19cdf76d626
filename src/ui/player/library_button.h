// The library button of the player: a dark translucent pill with a back arrow and "媒体库" at
// the video area's top corner where reading starts (top-left, or top-right for a language written
// right to left), outside the fading controls so it stays while they hide.
// Shown whenever the screen is not in full screen; a click goes back to the library.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/painted_face.h"

#include <QAbstractButton>

namespace vx {

class DesktopControlsHost;

inline constexpr int kLibraryButtonLeft = 8;
inline constexpr int kLibraryButtonTop = 6;

class LibraryButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit LibraryButton(DesktopControlsHost &host, QWidget *parent = nullptr);

    // Follows the screen: hidden in full screen; keeps its corner and its size.
    void refresh();

    QSize sizeHint() const override;
    // How many times its look was drawn (it is kept between repaints that change nothing).
    int faceDraws() const { return _face.draws(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Its corner of the video area, at its size.
    void place();

    DesktopControlsHost &_host;
    bool _hover = false;
    PaintedFace _face;
    mutable QString _measuredText;
    mutable QString _measuredFont;
    mutable int _textWidth = 0;
};

} // namespace vx
