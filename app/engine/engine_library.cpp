/*
 * Finds the engine's shared library, opens it with dlopen and calls its C exports through pointers
 * looked up by name. fromEnvironment builds the places to search, and open tries them in turn,
 * returning an EngineLibrary or throwing. The typed wrappers go through function to symbol, which
 * caches addresses, so a missing export shows up at its first use and not when the library opens.
 */
#include "engine/engine_library.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace wendro::engine {

EngineLibraryLocation EngineLibraryLocation::fromEnvironment()
{
    EngineLibraryLocation location;
    if (qEnvironmentVariableIsSet(kOverrideVariable))
        location.overrideDir = qEnvironmentVariable(kOverrideVariable);
    // Never the current folder: a program started from a folder of downloads must not load a
    // library it finds there.
    const QString appDir = QCoreApplication::applicationDirPath();
    location.developmentDir = appDir;
    location.loaderName = QString::fromLatin1(kFileName);
    // With the executable in /opt/app/bin this gives
    // /opt/app/lib/wendro-lan/libwend_transfer_ffi.so; cleanPath folds the /../ as text, without
    // consulting the file system.
    location.installedPath = QDir::cleanPath(appDir + QStringLiteral("/../") + QString::fromLatin1(kInstalledDir) +
                                             QLatin1Char('/') + QString::fromLatin1(kFileName));
    return location;
}

namespace {

// dlerror clears the error it returns, so call this once per failure and keep the text; a second
// call gets the fallback.
QString loaderError()
{
    const char *error = dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown loader error");
}

void *openPath(const QString &path)
{
    if (path.isEmpty())
        return nullptr; // an empty name would give the program itself
    // RTLD_NOW resolves undefined symbols here, so a library with unmet ones fails to open instead
    // of failing at a later call; RTLD_LOCAL keeps its symbols away from libraries loaded
    // afterwards.
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

std::unique_ptr<EngineLibrary> EngineLibrary::open(const EngineLibraryLocation &location)
{
    QStringList tried;
    // An override replaces only the development folder: if the library is not in it, the search
    // still goes on to the loader name.
    const QString dir = location.overrideDir.value_or(location.developmentDir);
    const QString direct = QDir(dir).absoluteFilePath(QString::fromLatin1(EngineLibraryLocation::kFileName));
    // A missing file is only noted in tried, while a file that fails to open throws, so another
    // copy cannot hide a broken build.
    if (QFileInfo::exists(direct)) {
        if (void *handle = openPath(direct))
            return std::unique_ptr<EngineLibrary>(new EngineLibrary(handle, direct, direct));
        throw core::ArgumentError(QStringLiteral("Failed to load the transfer engine from %1: %2").arg(direct, loaderError()));
    }
    tried << QStringLiteral("%1 (does not exist)").arg(direct);

    if (void *handle = openPath(location.loaderName)) {
        tried << location.loaderName;
        return std::unique_ptr<EngineLibrary>(new EngineLibrary(handle, location.loaderName, tried.join(QStringLiteral("; "))));
    }
    const QString loaderNameError = loaderError();
    tried << QStringLiteral("%1 (%2)").arg(location.loaderName, loaderNameError);

    if (void *handle = openPath(location.installedPath)) {
        tried << location.installedPath;
        return std::unique_ptr<EngineLibrary>(
            new EngineLibrary(handle, location.installedPath, tried.join(QStringLiteral("; "))));
    }
    const QString lastError = loaderError();
    throw core::ArgumentError(QStringLiteral("Failed to load the transfer engine: %1 (tried: %2)")
                                  .arg(lastError, tried.join(QStringLiteral("; "))));
}

EngineLibrary::EngineLibrary(void *handle, QString openedFrom, QString debugText)
    : _handle(handle), _openedFrom(std::move(openedFrom)), _debugText(std::move(debugText))
{
}

// There is no dlclose, so function pointers taken from the library remain callable after this
// object is gone.
EngineLibrary::~EngineLibrary() = default;

// Only successful lookups are cached; a missing export is looked up again and throws again on each
// call. The cache has no lock, so calls must not overlap between threads.
void *EngineLibrary::symbol(const char *name)
{
    const QByteArray key(name);
    if (auto it = _symbols.constFind(key); it != _symbols.constEnd())
        return it.value();
    // Clears an error left by an earlier call, so the text read below belongs to this dlsym.
    dlerror();
    void *address = dlsym(_handle, name);
    if (!address) {
        const QString error = loaderError();
        if (key == "engine_content_hash" || key == "engine_store_post_message")
            throw core::ArgumentError(QStringLiteral("Failed to look up the engine export %1: %2. The library at %3 may "
                                                     "not be the transfer engine, or a stale build was loaded "
                                                     "(loader: %4)")
                                          .arg(QString::fromLatin1(name), error, _openedFrom, _debugText));
        throw core::ArgumentError(QStringLiteral("Failed to look up the engine export %1: %2").arg(QString::fromLatin1(name), error));
    }
    _symbols.insert(key, address);
    return address;
}

std::uint32_t EngineLibrary::contentHash()
{
    // Neither compiler nor loader compares the signature in this cast with the library, so it must
    // be kept in step with the engine.
    return function<std::uint32_t (*)()>("engine_content_hash")();
}

void EngineLibrary::storePostMessage(WendPostMessageFn fn)
{
    function<void (*)(WendPostMessageFn)>("engine_store_post_message")(fn);
}

std::intptr_t EngineLibrary::initRuntimeApi(const WendRuntimeApi *api)
{
    return function<std::intptr_t (*)(const WendRuntimeApi *)>("engine_init_runtime_api")(api);
}

WendShutdownFn EngineLibrary::createShutdownCallback()
{
    return function<WendShutdownFn (*)()>("engine_create_shutdown_callback")();
}

// Capacity goes before length; both are 32-bit unsigned, so swapping them would compile without
// complaint.
void EngineLibrary::dispatch(std::int32_t functionId, WendPort port, std::uint8_t *buffer, std::uint32_t capacity,
                             std::uint32_t length)
{
    function<void (*)(std::int32_t, WendPort, std::uint8_t *, std::uint32_t, std::uint32_t)>("engine_dispatch")(
        functionId, port, buffer, capacity, length);
}

void *EngineLibrary::opaqueEncode(std::int64_t objectHandle, WendPort port)
{
    return function<void *(*)(std::int64_t, WendPort)>("engine_opaque_encode")(objectHandle, port);
}

std::int64_t EngineLibrary::opaqueDecode(std::intptr_t opaque)
{
    return function<std::int64_t (*)(std::intptr_t)>("engine_opaque_decode")(opaque);
}

void EngineLibrary::opaqueDrop(std::intptr_t opaque)
{
    function<void (*)(std::intptr_t)>("engine_opaque_drop")(opaque);
}

void EngineLibrary::deliverCallbackOutput(std::int32_t callId, std::uint8_t *buffer, std::uint32_t capacity,
                                          std::uint32_t length)
{
    function<void (*)(std::int32_t, std::uint8_t *, std::uint32_t, std::uint32_t)>("engine_deliver_callback_output")(
        callId, buffer, capacity, length);
}

} // namespace wendro::engine
