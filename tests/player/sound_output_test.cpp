// Whether a player is given the null audio output: only where no sound server, no playback
// device and no ALSA configuration of the user's shows itself.
#include "player/sound_output.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

// A throwaway folder tree for one case, with `places` pointing into it, so the sound devices and
// settings of the machine running the tests have no say. The paths hold only while the Rig lives,
// since `root` deletes the tree with it.
struct Rig {
    QTemporaryDir root;
    SoundPlaces places;

    Rig()
    {
        for (const char *dir : {"snd", "run", "run-pulse", "shm", "home", "etc"})
            QDir(root.path()).mkpath(QLatin1String(dir));
        places.deviceDir = path("snd");
        places.runtimeDir = path("run");
        places.systemRuntimeDir = path("run-pulse");
        places.sharedMemoryDir = path("shm");
        places.homeDir = path("home");
        places.configDir = path("etc");
    }
    QString path(const char *relative) const { return root.filePath(QLatin1String(relative)); }
    // Creates an empty file, parent folders included: "shm/jack-1000/default/jack_0" first makes
    // "shm/jack-1000/default". Sockets and device nodes are plain files here too, so a case turns
    // on paths alone. A failed ASSERT_TRUE leaves only this function; the calling loop goes on.
    void make(const char *relative) const
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << relative;
    }
};

TEST(SoundOutputTest, NullOutputOnlyWhereSoundCannotGoAnywhere)
{
    struct Case {
        const char *name;
        std::vector<const char *> entries;
        bool serverNamed;
        bool possible;
    };
    // In the ALSA rows the last letter decides: "pcmC0D0c" captures, "pcmC0D3p" plays.
    const Case cases[] = {
        {"nothing at all", {}, false, false},
        // Capture devices, mixer controls and timers play nothing.
        {"only capture and control nodes", {"snd/pcmC0D0c", "snd/controlC0", "snd/timer", "snd/seq"}, false, false},
        {"an unrelated runtime folder", {"run/bus", "run/pulse/pid", "shm/sem.other"}, false, false},
        {"an ALSA playback device", {"snd/controlC0", "snd/pcmC0D3p"}, false, true},
        {"a PipeWire socket", {"run/pipewire-0"}, false, true},
        {"a PulseAudio socket", {"run/pulse/native"}, false, true},
        {"a system-wide PulseAudio", {"run-pulse/native"}, false, true},
        {"a JACK server", {"shm/jack-1000/default/jack_0"}, false, true},
        {"a user's ALSA configuration", {"home/.asoundrc"}, false, true},
        {"a system ALSA configuration", {"etc/asound.conf"}, false, true},
        {"a server named in the environment", {}, true, true},
    };
    for (const Case &c : cases) {
        // A new tree for each case, or the entries of an earlier one would still count.
        Rig rig;
        for (const char *entry : c.entries)
            rig.make(entry);
        rig.places.serverNamed = c.serverNamed;
        EXPECT_EQ(soundOutputPossible(rig.places), c.possible) << c.name;
        // Where sound is possible no output is named at all; otherwise it is "null".
        EXPECT_EQ(defaultAudioOutput(rig.places), c.possible ? std::nullopt : std::optional(QStringLiteral("null")))
            << c.name;
    }
}

TEST(SoundOutputTest, MissingFoldersMeanNothingThere)
{
    SoundPlaces places;
    places.deviceDir = QStringLiteral("/nonexistent/snd");
    places.sharedMemoryDir = QStringLiteral("/nonexistent/shm");
    // An unset runtime folder must not make the sockets relative to the working folder.
    QTemporaryDir cwd;
    const QString previous = QDir::currentPath();
    // The working folder belongs to the whole process, so it is put back below. The check in
    // between is an EXPECT, which carries on after a failure and so still reaches that line.
    QDir::setCurrent(cwd.path());
    QDir().mkpath(QStringLiteral("pulse"));
    // Bait: a lookup relative to the working folder would find these two files and report sound as
    // possible.
    QFile(QStringLiteral("pulse/native")).open(QIODevice::WriteOnly);
    QFile(QStringLiteral("pipewire-0")).open(QIODevice::WriteOnly);
    EXPECT_FALSE(soundOutputPossible(places));
    QDir::setCurrent(previous);
}

} // namespace
} // namespace vx
