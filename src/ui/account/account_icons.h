// The few line icons of the account screens, painted rather than loaded so they follow the
// look's colours and stay sharp at any scale.
// Thread contract: UI thread only.
#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

namespace vx {

class AccountIcon : public QWidget {
    Q_OBJECT
public:
    enum class Shape { person, wifiOff, chevron, external };

    // `color` none: the muted text colour of the current look.
    explicit AccountIcon(Shape shape, int size = 20, QWidget *parent = nullptr);
    Shape shape() const { return _shape; }
    void setColor(std::optional<QColor> color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Shape _shape;
    std::optional<QColor> _color;
};

} // namespace vx
