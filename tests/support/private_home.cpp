/*
 * Points the home variables into one temporary folder and puts them back, with the saved list
 * carrying the old values from constructor to destructor.
 */
#include "tests/support/private_home.h"

#include <QDir>

namespace vx::test {

namespace {

constexpr std::pair<const char *, const char *> kHomeFolders[] = {{"HOME", ""},
                                                                  {"XDG_CONFIG_HOME", ".config"},
                                                                  {"XDG_DATA_HOME", ".local/share"},
                                                                  {"XDG_CACHE_HOME", ".cache"},
                                                                  {"XDG_STATE_HOME", ".local/state"}};

} // namespace

PrivateHome::PrivateHome()
{
    // Nothing is saved in this case, so the destructor leaves the environment alone too.
    if (!_home.isValid())
        return;
    for (const auto &[variable, folder] : kHomeFolders) {
        _saved.emplace_back(variable, qgetenv(variable));
        const QString path = _home.path() + QLatin1Char('/') + QLatin1String(folder);
        QDir().mkpath(path);
        qputenv(variable, path.toLocal8Bit());
    }
}

PrivateHome::~PrivateHome()
{
    for (const auto &[variable, value] : _saved) {
        // qgetenv gives a null array for an unset variable, but an empty one for a variable set to
        // nothing.
        if (value.isNull())
            qunsetenv(variable);
        else
            qputenv(variable, value);
    }
}

} // namespace vx::test
