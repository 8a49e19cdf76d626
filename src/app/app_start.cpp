#include "src/app/app_start.h"

#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>

#include <cstdio>

namespace {

// One line per event on standard output, arguments as a JSON list so that no argument can
// break the line or pose as another one.
void report(const char *event, const QStringList &arguments)
{
    const QByteArray list = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    std::fprintf(stdout, "%s %s\n", event, list.constData());
    std::fflush(stdout);
}

// Until the desktop shell takes over the file-drop channel: forwarded launches and dropped
// files are reported and nothing else happens to them.
class FileDropReporter : public QObject {
public:
    FileDropReporter(vx::BinaryMessenger &messenger, QObject *parent)
        : QObject(parent)
        , _channel(messenger, QString::fromLatin1(vx::kFileDropChannel))
    {
        _channel.setMethodCallHandler([](const vx::MethodCall &call, vx::MethodReply) {
            const auto arguments = call.arguments.textList();
            if (!arguments)
                return;
            if (call.method == QLatin1String(vx::kLaunchMethod))
                report(vx::kLaunchMethod, *arguments);
            else if (call.method == QLatin1String(vx::kDropMethod))
                report(vx::kDropMethod, *arguments);
        });
    }

private:
    vx::MethodChannel _channel;
};

} // namespace

namespace vx {

int startApp(Engine *engine)
{
    report("start", engine->entryArguments());
    auto *view = new QLabel(QStringLiteral("Veltrano"));
    view->setAlignment(Qt::AlignCenter);
    new FileDropReporter(engine->appMessenger(), view);
    engine->setRootView(view);
    return 0;
}

} // namespace vx
