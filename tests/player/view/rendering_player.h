// A player that renders through the view (no audio device, paused until a test starts it).
#pragma once

#include "player/player.h"

#include <QString>

#include <memory>

namespace vx::test {

inline std::unique_ptr<Player> renderingPlayer()
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.videoOutput = QStringLiteral("libmpv");
    player->configure(config);
    player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
    player->setOption(QStringLiteral("pause"), QStringLiteral("yes"));
    player->initialize();
    return player;
}

} // namespace vx::test
