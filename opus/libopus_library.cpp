#include "opus/libopus_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

#ifndef VX_LIBOPUS_PATH
#define VX_LIBOPUS_PATH "/usr/lib/x86_64-linux-gnu/libopus.so.0"
#endif

namespace vx {

namespace {

QString loaderFolderOfLibc()
{
    Dl_info info{};
    // Any libc function will do: its object's path names the multiarch folder.
    if (dladdr(reinterpret_cast<void *>(&::getpid), &info) == 0 || !info.dli_fname)
        return {};
    const QString libc = QFile::decodeName(info.dli_fname);
    if (!QFileInfo(libc).isAbsolute())
        return {};
    return QFileInfo(libc).absolutePath();
}

} // namespace

QString libopusPath()
{
    const QString configured = QString::fromUtf8(VX_LIBOPUS_PATH);
    if (QFileInfo(configured).isAbsolute() && QFile::exists(configured))
        return configured;
    const QString folder = loaderFolderOfLibc();
    if (!folder.isEmpty()) {
        const QString candidate = QDir(folder).filePath(QFileInfo(configured).fileName());
        if (QFile::exists(candidate))
            return candidate;
    }
    // Nothing better: the open fails with a clear error naming the configured path.
    return configured;
}

std::shared_ptr<LibopusLibrary> LibopusLibrary::open(const QString &absolutePath)
{
    if (!QFileInfo(absolutePath).isAbsolute())
        throw LibopusLoadError("libopus path is not absolute: " + absolutePath.toStdString());
    // RTLD_NODELETE: each worker opens and closes its own handle, and the library should stay
    // mapped between windows rather than be relocated afresh for every one.
    void *handle = ::dlopen(QFile::encodeName(absolutePath).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char *why = ::dlerror();
        throw LibopusLoadError("cannot load libopus: " + std::string(why ? why : absolutePath.toStdString()));
    }
    return std::shared_ptr<LibopusLibrary>(new LibopusLibrary(handle, absolutePath));
}

LibopusLibrary::~LibopusLibrary()
{
    if (_handle)
        ::dlclose(_handle);
}

void *LibopusLibrary::symbol(const char *name) const
{
    ::dlerror();
    void *address = ::dlsym(_handle, name);
    if (!address)
        throw LibopusLoadError(std::string("libopus lacks ") + name);
    return address;
}

std::shared_ptr<LibopusLibrary> openLibopus()
{
    return LibopusLibrary::open(libopusPath());
}

} // namespace vx
