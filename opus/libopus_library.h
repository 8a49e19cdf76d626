// libopus loaded at run time by absolute path, never through the loader's search.
// Thread contract: open and use it on any thread; each encoding worker opens its own handle.
#pragma once

#include <QString>

#include <memory>
#include <stdexcept>

namespace vx {

// The library file is missing, does not load, or lacks a symbol we call.
class LibopusLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where libopus lives: the absolute path fixed at build time (the build machine's libopus
// soname in its library folder); when that file is absent, the same file name in the folder
// the C library was loaded from (the platform's multiarch folder).
QString libopusPath();

class LibopusLibrary {
public:
    // Throws LibopusLoadError for a relative path or a file that does not load.
    static std::shared_ptr<LibopusLibrary> open(const QString &absolutePath);
    ~LibopusLibrary();
    LibopusLibrary(const LibopusLibrary &) = delete;
    LibopusLibrary &operator=(const LibopusLibrary &) = delete;

    // Throws LibopusLoadError when the library lacks the symbol.
    void *symbol(const char *name) const;
    const QString &path() const { return _path; }

private:
    LibopusLibrary(void *handle, QString path) : _handle(handle), _path(std::move(path)) {}
    void *_handle;
    QString _path;
};

// LibopusLibrary::open(libopusPath()).
std::shared_ptr<LibopusLibrary> openLibopus();

} // namespace vx
