#include "src/ui/player/navigator_notices.h"

#include "src/ui/kit/navigator.h"

#include <QTimer>

namespace vx {

namespace {

// One notice on the strip: closing it takes it down only while the strip still shows it.
class StripNotice final : public ShownNotice {
public:
    StripNotice(Navigator *navigator, QString text) : _navigator(navigator), _text(std::move(text)) {}

    void close() override
    {
        if (_closed)
            return;
        _closed = true;
        if (_navigator && _navigator->noticeText() == _text)
            _navigator->hideNotice();
        Q_EMIT closed();
    }

private:
    QPointer<Navigator> _navigator;
    QString _text;
    bool _closed = false;
};

} // namespace

NavigatorNotices::NavigatorNotices(Navigator *navigator, QObject *parent) : NoticeHost(parent), _navigator(navigator)
{
}

std::shared_ptr<ShownNotice> NavigatorNotices::showNotice(const QString &text, const QString &actionLabel,
                                                          std::function<void()> action)
{
    if (!_navigator)
        return nullptr;
    auto notice = std::make_shared<StripNotice>(_navigator, text);
    _navigator->showNotice(text, actionLabel, std::move(action));
    // The strip shows at once; the caller listens once this returns.
    const std::weak_ptr<StripNotice> weak = notice;
    QTimer::singleShot(0, notice.get(), [weak] {
        if (const auto shown = weak.lock())
            Q_EMIT shown->becameVisible();
    });
    return notice;
}

} // namespace vx
