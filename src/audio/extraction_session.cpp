#include "src/audio/extraction_session.h"

#include "player/native_players.h"
#include "src/audio/extract_diagnostic.h"

#include <QPointer>

namespace vx {

namespace {
constexpr int64_t kExtractionBufferBytes = 33554432;
} // namespace

void ExtractionSession::deliverLog(const PlayerLogMessage &message)
{
    Q_EMIT log(message);
    if (isExtractionFatalLog(message))
        Q_EMIT error(message.text);
}

PlayerConfig extractionPlayerConfig(const QString &title)
{
    PlayerConfig config;
    config.videoOutput = QStringLiteral("null");
    config.title = title;
    config.logLevel = QStringLiteral("warn");
    config.bufferBytes = kExtractionBufferBytes;
    config.protocolWhitelist = {QStringLiteral("udp"),  QStringLiteral("rtp"),   QStringLiteral("tcp"),
                                QStringLiteral("tls"),  QStringLiteral("data"),  QStringLiteral("file"),
                                QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("crypto")};
    return config;
}

const std::vector<std::pair<QString, QString>> &extractionTuningOptions()
{
    static const std::vector<std::pair<QString, QString>> options = {
        // The demuxer's own thread only hands packets across to the decoder here: nothing plays
        // in real time, so reading on the decoding thread saves a thread hop per packet.
        {QStringLiteral("demuxer-thread"), QStringLiteral("no")},
        // Stereo to mono adds both channels at 0.71 each unless normalised: a loud source then
        // clips, and clipped speech translates worse. Normalised, the sum never passes full scale.
        {QStringLiteral("audio-normalize-downmix"), QStringLiteral("yes")},
    };
    return options;
}

NativeExtractionSession::NativeExtractionSession() : _player(std::make_unique<Player>())
{
    _player->configure(extractionPlayerConfig());
    for (const auto &[name, value] : extractionTuningOptions())
        _player->setOption(name, value);
    _player->initialize();
    connect(_player.get(), &Player::propertyChanged, this, [this](PlayerProperty property, const QVariant &value) {
        switch (property) {
        case PlayerProperty::eofReached:
            Q_EMIT completed(value.toBool());
            break;
        case PlayerProperty::timePos:
            if (value.isValid())
                Q_EMIT position(value.toDouble());
            break;
        default:
            break;
        }
    });
    connect(_player.get(), &Player::logMessage, this, [this](const PlayerLogMessage &message) { deliverLog(message); });
    _player->observe(PlayerProperty::eofReached);
    _player->observe(PlayerProperty::timePos);
    NativePlayers::track(_player.get());
}

NativeExtractionSession::~NativeExtractionSession()
{
    NativePlayers::untrack(_player.get());
}

QCoro::Task<void> NativeExtractionSession::setProperty(const QString &name, const QString &value)
{
    return _player->setPropertyAsync(name, value);
}

QCoro::Task<void> NativeExtractionSession::open(const QString &media)
{
    const bool address = media.startsWith(QLatin1String("http://")) || media.startsWith(QLatin1String("https://"))
        || media.startsWith(QLatin1String("fd://"));
    return address ? _player->loadUrlAsync(media) : _player->loadFileAsync(media);
}

QCoro::Task<void> NativeExtractionSession::dispose()
{
    // The session may be dropped while the core winds down; its destructor then untracks.
    QPointer<Player> player(_player.get());
    co_await player->dispose();
    if (player)
        NativePlayers::untrack(player.data());
}

std::shared_ptr<ExtractionSession> createNativeExtractionSession()
{
    return std::make_shared<NativeExtractionSession>();
}

} // namespace vx
