#include "src/ui/player/screen_player.h"

#include "player/native_players.h"
#include "player/sound_output.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

namespace vx {

namespace {

// What the player is made with; everything else stays at the component's defaults.
constexpr char kPlayerTitle[] = "Veltrano";
constexpr char kPlayerLogLevel[] = "warn";
constexpr int64_t kPlayerBufferBytes = 33554432;
const QStringList &playerProtocols()
{
    static const QStringList protocols{QStringLiteral("udp"),  QStringLiteral("rtp"),   QStringLiteral("tcp"),
                                       QStringLiteral("tls"),  QStringLiteral("data"),  QStringLiteral("file"),
                                       QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("crypto")};
    return protocols;
}

constexpr char kCacheFolderPrefix[] = "vx-mpv-cache";

int gPendingDisposals = 0;

} // namespace

std::unique_ptr<Player> makeScreenPlayer(const std::optional<QString> &audioOutput)
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.videoOutput = QStringLiteral("libmpv");
    config.title = QString::fromLatin1(kPlayerTitle);
    config.logLevel = QString::fromLatin1(kPlayerLogLevel);
    config.bufferBytes = kPlayerBufferBytes;
    config.protocolWhitelist = playerProtocols();
    // The last frame stays up at the end, so play after the end starts again from there.
    config.keepOpen = true;
    config.audioOutput = audioOutput ? audioOutput : defaultAudioOutput();
    // The screen paints captions of its own over the picture; the file's subtitles drawn under
    // them by the player would show twice.
    config.drawSubtitles = false;
    player->configure(config);
    player->setPositionThrottle(std::chrono::milliseconds(1000 / kPositionUpdatesPerSecond));
    player->initialize();
    return player;
}

QString makePlayerCacheFolder()
{
    QTemporaryDir folder(QDir::temp().filePath(QString::fromLatin1(kCacheFolderPrefix) + QStringLiteral("-XXXXXX")));
    folder.setAutoRemove(false);
    if (!folder.isValid())
        return {};
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder.path();
}

QCoro::Task<void> disposeScreenPlayer(std::unique_ptr<Player> player, std::optional<LocalMediaHandle> handle,
                                      QString cacheFolder)
{
    ++gPendingDisposals;
    // The render context goes at once (the view is still there), the core on a worker; the file
    // is released only after the player let go of it.
    QCoro::Task<void> disposal = player->dispose();
    co_await std::move(disposal);
    NativePlayers::untrack(player.get());
    player.reset();
    if (handle)
        co_await handle->close(true);
    // The core is gone, so nothing writes to the cache any more.
    if (!cacheFolder.isEmpty())
        QDir(cacheFolder).removeRecursively();
    --gPendingDisposals;
}

int pendingPlayerDisposals()
{
    return gPendingDisposals;
}

} // namespace vx
