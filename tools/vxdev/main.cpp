#include "tools/vxdev/vxdev.h"

#include "base/app_identity.h"
#include "base/clock_stop.h"
#include "base/local_path.h"
#include "base/work_before_exit.h"
#include "platform/system_proxy/system_proxy.h"

#include <QCoreApplication>

#include <chrono>
#include <clocale>
#include <cstdio>

namespace vx::dev {

std::map<QString, Command> &commands()
{
    static std::map<QString, Command> table;
    return table;
}

void printJson(const QByteArray &json)
{
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {
const Register version("version", [](const QStringList &) {
    printJson(QByteArrayLiteral("{\"product\":\"Veltrano\",\"version\":\"" VX_VERSION "\"}"));
    return 0;
});
} // namespace

} // namespace vx::dev

int main(int argc, char **argv)
{
    // The application's own folders: vxdev settings and the application share one file.
    vx::applyApplicationIdentity();
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // Requests of every subcommand follow the user's proxy setting, as the application's do.
    vx::installSystemProxy();
    // File names need not be UTF-8: the arguments keep their bytes.
    QStringList args = vx::localArguments(argc, argv);
    auto &table = vx::dev::commands();
    if (args.isEmpty() || !table.count(args.first())) {
        QStringList names;
        for (const auto &entry : table)
            names << entry.first;
        std::fprintf(stderr, "usage: vxdev <%s> [options]\n", qPrintable(names.join(QLatin1Char('|'))));
        return 2;
    }
    const QString name = args.takeFirst();
    const int status = table[name](args);
    // Commands drive their work with local loops, so the application's quit, which ends the work
    // still sleeping on the clock (a sign-in attempt's expiry, a gateway's timers), never comes:
    // end it here, before the application goes, so that it lets go of what it holds.
    vx::stopSleepers();
    // The extraction's players may still be destroying their cores on workers.
    vx::awaitWorkBeforeExit(std::chrono::seconds(5));
    return status;
}
