#include "player/sound_output.h"

#include <QDir>
#include <QFileInfo>

namespace vx {

namespace {

bool anyEntry(const QString &dir, const QStringList &patterns, QDir::Filters filters)
{
    return !dir.isEmpty() && !QDir(dir).entryList(patterns, filters).isEmpty();
}

bool exists(const QString &dir, const char *name)
{
    return !dir.isEmpty() && QFileInfo::exists(QDir(dir).filePath(QLatin1String(name)));
}

} // namespace

SoundPlaces SoundPlaces::system()
{
    SoundPlaces places;
    places.deviceDir = QStringLiteral("/dev/snd");
    places.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    places.systemRuntimeDir = QStringLiteral("/run/pulse");
    places.sharedMemoryDir = QStringLiteral("/dev/shm");
    places.homeDir = QDir::homePath();
    places.configDir = QStringLiteral("/etc");
    places.serverNamed = !qEnvironmentVariableIsEmpty("PULSE_SERVER") || !qEnvironmentVariableIsEmpty("PIPEWIRE_REMOTE");
    return places;
}

bool soundOutputPossible(const SoundPlaces &places)
{
    if (places.serverNamed)
        return true;
    // The sockets a PipeWire or PulseAudio server listens on.
    if (exists(places.runtimeDir, "pipewire-0") || exists(places.runtimeDir, "pulse/native")
        || exists(places.systemRuntimeDir, "native"))
        return true;
    // A JACK server's folder, named after the user (jack-<uid>) or the server (jack_db-<uid>).
    if (anyEntry(places.sharedMemoryDir, {QStringLiteral("jack-*"), QStringLiteral("jack_db-*")},
                 QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        return true;
    // An ALSA playback device, or a configuration that may send ALSA's default elsewhere.
    if (anyEntry(places.deviceDir, {QStringLiteral("pcmC*D*p")}, QDir::System | QDir::Files))
        return true;
    return exists(places.homeDir, ".asoundrc") || exists(places.configDir, "asound.conf");
}

std::optional<QString> defaultAudioOutput(const SoundPlaces &places)
{
    if (soundOutputPossible(places))
        return std::nullopt;
    return QStringLiteral("null");
}

} // namespace vx
