#include "engine_bridge.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <dlfcn.h>

namespace wendro::engine {

namespace {
constexpr std::uint32_t kContentHash = 0x57454e44u;
constexpr const char *kLibraryFile = "libwend_transfer_ffi.so";
} // namespace

EngineBridge &EngineBridge::instance()
{
    static EngineBridge bridge;
    return bridge;
}

QCoro::Task<void> EngineBridge::init()
{
    if (_handle)
        throw core::StateError(QStringLiteral("EngineBridge.init() has already been called"));
    const QByteArray dir = qgetenv("WEND_TRANSFER_FFI_DIR");
    QString path = dir.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(dir);
    path += QLatin1Char('/') + QString::fromLatin1(kLibraryFile);
    void *handle = dlopen(QFileInfo::exists(path) ? QFile::encodeName(path).constData() : kLibraryFile,
                          RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw core::ArgumentError(QStringLiteral("Failed to load the transfer engine: %1").arg(QString::fromLocal8Bit(dlerror())));
    auto hash = reinterpret_cast<std::uint32_t (*)()>(dlsym(handle, "engine_content_hash"));
    if (!hash)
        throw core::ArgumentError(QStringLiteral("engine_content_hash not found: the library may be the wrong one"));
    if (hash() != kContentHash) {
        const std::uint32_t actual = hash();
        dlclose(handle);
        throw core::StateError(QStringLiteral("Content hash on the app side (%1) does not match the engine side (%2)")
                                   .arg(kContentHash)
                                   .arg(actual));
    }
    _handle = handle;
    co_return;
}

} // namespace wendro::engine
