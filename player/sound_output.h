// Whether sound can go anywhere on this machine, asked before a player starts. libmpv learns it
// by opening each of its audio outputs in turn; when every one fails, that takes a few hundred
// milliseconds on the way to the first picture and ends in an error line that reads as a failed
// playback. A machine with nowhere to send sound gets the null output at once instead: the file
// plays the same, its audio decoded and dropped.
// Thread contract: any thread; reads the file system each call (a handful of stat calls).
#pragma once

#include <QString>

#include <optional>

namespace vx {

// Where sound servers and sound devices show themselves.
struct SoundPlaces {
    QString deviceDir; // ALSA's device nodes (/dev/snd): pcmC<card>D<device>p plays
    QString runtimeDir; // the session's runtime folder: pipewire-0, pulse/native
    QString systemRuntimeDir; // a system-wide PulseAudio's folder (/run/pulse)
    QString sharedMemoryDir; // where a JACK server leaves its folder (/dev/shm)
    QString homeDir; // ~/.asoundrc may route ALSA elsewhere
    QString configDir; // /etc: asound.conf, the same system-wide
    bool serverNamed = false; // PULSE_SERVER or PIPEWIRE_REMOTE names a server

    // This process's environment and the usual folders.
    static SoundPlaces system();
};

// True when a sound server listens or a playback device or an ALSA configuration of the user's
// exists: the system's output may then work, and only libmpv can tell.
bool soundOutputPossible(const SoundPlaces &places);

// The audio output to give a player that was not given one: none (libmpv chooses the system's)
// while sound may go somewhere, the null output when it cannot.
std::optional<QString> defaultAudioOutput(const SoundPlaces &places = SoundPlaces::system());

} // namespace vx
