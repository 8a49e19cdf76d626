// The one-line caption status under the player: a text (red when it reports an error) and an
// optional compact action button. Nothing at all when it has neither text nor action.
// Thread contract: UI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vx {

class DesktopCaptionStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit DesktopCaptionStatusLine(QWidget *parent = nullptr);

    void setStatus(const std::optional<QString> &text, bool error, const std::optional<QString> &actionLabel,
                   std::function<void()> action);

    QLabel *label() const { return _label; }
    QPushButton *actionButton() const { return _action; }
    bool isError() const { return _error; }

private:
    void restyle();

    QLabel *_label;
    QPushButton *_action;
    bool _error = false;
    std::function<void()> _callback;
};

} // namespace vx
