#pragma once

// Opens the transfer engine library and binds its exports by name, lazily, on first use.
#include "engine/abi/wend_transfer_ffi.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace wendro::engine {

// Where the library is looked for, in this order:
//  1. libwend_transfer_ffi.so in `overrideDir` when it is set, otherwise in `developmentDir`
//     (the executable's own folder: a build keeps everything there);
//     tried only if the file exists, and a file that exists but does not open ends the search;
//  2. `loaderName`, opened by the system loader (the application library's RUNPATH, which is
//     $ORIGIN: the engine beside the application library, in a build and when installed);
//  3. `installedPath`, the installed layout (../lib/wendro-lan beside the executable's folder).
struct EngineLibraryLocation {
    std::optional<QString> overrideDir;
    QString developmentDir;
    QString loaderName;
    QString installedPath;

    static constexpr const char *kOverrideVariable = "WEND_TRANSFER_FFI_DIR";
    static constexpr const char *kFileName = "libwend_transfer_ffi.so";
    // The private library folder of the installed program, below the installation prefix.
    static constexpr const char *kInstalledDir = "lib/wendro-lan";
    // From the process: the environment variable, the executable's folder, the loader name,
    // and ../lib/wendro-lan/libwend_transfer_ffi.so beside the executable's folder.
    static EngineLibraryLocation fromEnvironment();
};

class EngineLibrary {
public:
    // Tries the candidates in order; throws ArgumentError with the loader's error and the
    // candidates tried when none opens.
    static std::unique_ptr<EngineLibrary> open(const EngineLibraryLocation &location);
    ~EngineLibrary(); // the library stays loaded for the life of the process

    const QString &openedFrom() const { return _openedFrom; }

    // The export `name`, bound on first use; throws ArgumentError when it is missing.
    void *symbol(const char *name);
    template<typename Fn>
    Fn function(const char *name)
    {
        return reinterpret_cast<Fn>(symbol(name));
    }

    std::uint32_t contentHash();
    void storePostMessage(WendPostMessageFn fn);
    std::intptr_t initRuntimeApi(const WendRuntimeApi *api);
    WendShutdownFn createShutdownCallback();
    void dispatch(std::int32_t functionId, WendPort port, std::uint8_t *buffer, std::uint32_t capacity,
                  std::uint32_t length);
    void *opaqueEncode(std::int64_t objectHandle, WendPort port);
    std::int64_t opaqueDecode(std::intptr_t opaque);
    void opaqueDrop(std::intptr_t opaque);
    void deliverCallbackOutput(std::int32_t callId, std::uint8_t *buffer, std::uint32_t capacity, std::uint32_t length);

private:
    EngineLibrary(void *handle, QString openedFrom, QString debugText);

    void *_handle;
    QString _openedFrom;
    QString _debugText;
    QHash<QByteArray, void *> _symbols;
};

} // namespace wendro::engine
