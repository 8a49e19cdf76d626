// Takes memory from libmpv the way our player does and, as asked, leaves one piece of it behind,
// so the leak check can be seen to report what our code leaks. "clean" gives everything back, and
// "player" lets a player go right before the end, as our programs do.
#include "base/work_before_exit.h"
#include "player/player.h"

#include <QCoreApplication>

#include <mpv/client.h>

#include <chrono>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

mpv_handle *startedCore()
{
    mpv_handle *core = mpv_create();
    if (!core || mpv_set_option_string(core, "vo", "null") < 0 || mpv_set_option_string(core, "ao", "null") < 0
        || mpv_set_option_string(core, "config", "no") < 0 || mpv_initialize(core) < 0) {
        std::fprintf(stderr, "no core\n");
        std::exit(3);
    }
    return core;
}

// A block of our own, made on libmpv's thread and lost there.
void wakeupThatLeaks(void *)
{
    void *volatile block = std::malloc(48);
    block = nullptr;
}

// Each leak is made in a frame of its own, and that stack is written over afterwards: the check
// scans stacks conservatively, and a stale copy of the pointer would hide the leak.
[[gnu::noinline]] void clobberStack()
{
    volatile char scratch[64 * 1024];
    for (auto &byte : scratch)
        byte = 0;
}

[[gnu::noinline]] void leakString(mpv_handle *core)
{
    char *text = mpv_get_property_string(core, "mpv-version");
    (void)text;
}

[[gnu::noinline]] void leakNode(mpv_handle *core)
{
    mpv_node node{};
    if (mpv_get_property(core, "options/vo", MPV_FORMAT_NODE, &node) < 0)
        std::exit(4);
}

[[gnu::noinline]] void leakInCallback(mpv_handle *core)
{
    mpv_set_wakeup_callback(core, &wakeupThatLeaks, nullptr);
    mpv_request_log_messages(core, "info");
    mpv_wait_event(core, 1);
    mpv_set_wakeup_callback(core, nullptr, nullptr);
}

[[gnu::noinline]] void giveEverythingBack(mpv_handle *core)
{
    mpv_free(mpv_get_property_string(core, "mpv-version"));
    mpv_node node{};
    if (mpv_get_property(core, "options/vo", MPV_FORMAT_NODE, &node) < 0)
        std::exit(4);
    mpv_free_node_contents(&node);
}

// A player let go just before the program ends, as a program of ours does: its core is destroyed
// on a worker, and the program ends only once that is done.
int letPlayerGoAndEnd(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    {
        auto player = std::make_unique<vx::Player>();
        vx::PlayerConfig config;
        config.audioOutput = QStringLiteral("null");
        player->configure(config);
        player->initialize();
    }
    return vx::awaitWorkBeforeExit(std::chrono::seconds(60)) ? 0 : 5;
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_NUMERIC, "C");
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "player") == 0)
        return letPlayerGoAndEnd(argc, argv);
    mpv_handle *core = startedCore();
    if (std::strcmp(mode, "string") == 0) {
        leakString(core);
    } else if (std::strcmp(mode, "node") == 0) {
        leakNode(core);
    } else if (std::strcmp(mode, "callback") == 0) {
        leakInCallback(core);
    } else if (std::strcmp(mode, "clean") == 0) {
        giveEverythingBack(core);
    } else {
        std::fprintf(stderr, "usage: vx_leak_probe string|node|callback|clean|player\n");
        return 2;
    }
    clobberStack();
    mpv_terminate_destroy(core);
    return 0;
}
