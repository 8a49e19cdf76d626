// The navigator's notice strip as a host of notices with one action (the resume notice).
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/resume_snack.h"

#include <QPointer>

namespace vx {

class Navigator;

class NavigatorNotices final : public NoticeHost {
    Q_OBJECT
public:
    explicit NavigatorNotices(Navigator *navigator, QObject *parent = nullptr);

    std::shared_ptr<ShownNotice> showNotice(const QString &text, const QString &actionLabel,
                                            std::function<void()> action) override;

private:
    QPointer<Navigator> _navigator;
};

} // namespace vx
