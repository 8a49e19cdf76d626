#include "host/review_channel.h"

#include "engine/host_channels.h"
#include "platform/package_identity/package_identity.h"

#include <QPointer>
#include <QWidget>

namespace vx {

QString FormatHResultText(const QString &word, uint32_t code)
{
    return word + QStringLiteral(":0x") + QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper();
}

void RequestStoreReview(QWidget *window, MethodReply reply)
{
    Q_UNUSED(window);
    // This platform has no store with a rate-and-review dialog; a packaged identity would be the
    // only way to reach one, and no layer here provides it. Either way the answer is a text.
    if (!packageIdentity()->isPackaged()) {
        reply.success(QString::fromLatin1(kReviewNoPackage));
        return;
    }
    reply.success(QStringLiteral("exception"));
}

std::unique_ptr<MethodChannel> ReviewChannel(BinaryMessenger &messenger, QWidget *window)
{
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kReviewChannel));
    QPointer<QWidget> mainWindow(window);
    channel->setMethodCallHandler([mainWindow](const MethodCall &call, MethodReply reply) {
        // Case matters: "Request" is another method.
        if (call.method == QLatin1String(kReviewRequestMethod))
            RequestStoreReview(mainWindow, std::move(reply));
        else
            reply.notImplemented();
    });
    return channel;
}

} // namespace vx
