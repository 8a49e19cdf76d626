// One headless player session that plays a span of a file into a PCM file, behind a small
// interface so the extractor can be driven by scripted sessions in tests.
// Thread contract: UI thread; the session's streams are Qt signals delivered there.
#pragma once

#include "player/player.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vx {

class ExtractionSession : public QObject {
    Q_OBJECT
public:
    ~ExtractionSession() override = default;

    // Sets one player property from its text form.
    virtual QCoro::Task<void> setProperty(const QString &name, const QString &value) = 0;
    // Opens one media item; playback starts at once.
    virtual QCoro::Task<void> open(const QString &media) = 0;
    // Disposes the player; called once.
    virtual QCoro::Task<void> dispose() = 0;

Q_SIGNALS:
    // True when playback reached the end of the media (or of the requested span).
    void completed(bool reached);
    // Playback position in seconds.
    void position(double seconds);
    // Every log message of the player.
    void log(const vx::PlayerLogMessage &message);
    // The texts of the log messages that end an extraction (isExtractionFatalLog).
    void error(const QString &text);

protected:
    // Emits `log`, then `error` when the message is of a fatal kind.
    void deliverLog(const PlayerLogMessage &message);
};

using ExtractionSessionFactory = std::function<std::shared_ptr<ExtractionSession>()>;

// The player configuration of extraction sessions: null video output, log messages from "warn"
// up, a 32 MiB demuxer buffer and the protocols a local file or a loopback stream needs.
PlayerConfig extractionPlayerConfig(const QString &title = QStringLiteral("vx-extract"));

// Player options of headless extraction beyond the configuration, as name and value: what a
// player that only decodes one span of audio into a file can go without (a demuxer thread, the
// hunt for companion files next to the video) and the downmix that keeps a loud stereo source
// from clipping in mono. Applied before the player starts.
const std::vector<std::pair<QString, QString>> &extractionTuningOptions();

// A session over a real libmpv player, registered with NativePlayers while it lives.
class NativeExtractionSession final : public ExtractionSession {
    Q_OBJECT
public:
    // Throws PlayerError when the player cannot be made or started.
    NativeExtractionSession();
    ~NativeExtractionSession() override;

    QCoro::Task<void> setProperty(const QString &name, const QString &value) override;
    // A path is loaded as an absolute file path; only "http(s)://" and "fd://" addresses are
    // handed to libmpv as addresses.
    QCoro::Task<void> open(const QString &media) override;
    QCoro::Task<void> dispose() override;

    Player *player() const { return _player.get(); }

private:
    std::unique_ptr<Player> _player;
};

// The extractor's default factory: a new native session per run.
std::shared_ptr<ExtractionSession> createNativeExtractionSession();

} // namespace vx
