#pragma once

// Copies of the stand-in engine libraries in temporary folders, one file per bridge.
#include "engine/engine_bridge.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <memory>

namespace wendro::test {

inline QString fakeEnginePath(const char *variant)
{
    return QStringLiteral(WENDRO_FAKE_ENGINES_DIR) + QLatin1Char('/') + QLatin1StringView(variant)
        + QStringLiteral("/libwend_transfer_ffi.so");
}

// Puts the named variant ("good", "badhash") or a broken file ("broken") into dir.
inline void placeEngine(const QString &dir, const char *variant)
{
    QDir().mkpath(dir);
    const QString target = dir + QStringLiteral("/libwend_transfer_ffi.so");
    if (QByteArrayView(variant) == "broken") {
        QFile f(target);
        f.open(QIODevice::WriteOnly);
        f.write("this is not a shared library");
        return;
    }
    QFile::copy(fakeEnginePath(variant), target);
}

// Calls an export of the stand-in engine that the bridge does not know.
template<typename Fn>
Fn fakeExport(engine::EngineLibrary &library, const char *name)
{
    return library.function<Fn>(name);
}

} // namespace wendro::test
