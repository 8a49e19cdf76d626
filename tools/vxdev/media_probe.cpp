#include "tools/vxdev/media_probe.h"

#include "player/player.h"
#include "player/player_metadata.h"

#include <exception>
#include <memory>

namespace vx::dev {

namespace {

QCoro::Task<bool> loadInto(Player *player, QString file)
{
    co_await player->loadFileAsync(file);
    co_return true;
}

} // namespace

QCoro::Task<std::optional<double>> probeDuration(QString file)
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.title = QStringLiteral("vx-probe");
    player->configure(config);
    player->setOption(QStringLiteral("vid"), QStringLiteral("no"));
    player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
    player->setOption(QStringLiteral("pause"), QStringLiteral("yes"));
    player->initialize();
    Player *raw = player.get();
    std::optional<double> duration;
    std::exception_ptr error;
    // Named before the co_await: g++ 12 destroys closures made inside an awaited expression twice.
    const auto positive = [](const double &d) { return d > 0; };
    const auto load = [raw, file] { return loadInto(raw, file); };
    try {
        duration = co_await readPlayerMetadata<double>(playerDurationStream(raw), positive, load,
                                                       std::chrono::seconds(30));
    } catch (...) {
        error = std::current_exception();
    }
    co_await player->dispose();
    if (error)
        std::rethrow_exception(error);
    co_return duration;
}

} // namespace vx::dev
