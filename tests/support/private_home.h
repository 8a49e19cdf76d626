// A home folder of its own: settings, data, caches and state that code under test finds through
// the standard folders never meet the user's real ones, nor what another test left there.
// Thread contract: the test thread, while no other thread reads the environment.
#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <utility>
#include <vector>

namespace vx::test {

// Points HOME and the XDG home folders (config, data, cache, state) into a new temporary folder
// for as long as it lives, and puts the variables back as they were when it goes.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome &) = delete;
    PrivateHome &operator=(const PrivateHome &) = delete;

    // Removes the folder now, for a process that ends without running destructors.
    void remove() { _home.remove(); }

private:
    QTemporaryDir _home;
    std::vector<std::pair<const char *, QByteArray>> _saved;
};

} // namespace vx::test
