// Packs three folders (many small files, very many tiny files, one large file) three ways in the
// same run and on the same data: with FolderZip64Builder through the real Linux host (the folder
// picked through the picker channel, every file opened with openSource over an in-process
// messenger; only the file panel is replaced), with Zip64StoreWriter alone, and with
// `zip -0 -r -q` as the baseline. Prints the median of each and the ratios to zip.
// Usage: zip64_pack_bench [work-folder]  (default: a temporary folder)
//   WENDRO_BENCH_FILES (default 20000), WENDRO_BENCH_TINY_FILES (70000),
//   WENDRO_BENCH_BIG_MIB (2048), WENDRO_BENCH_ROUNDS (3)
#include "bench_host.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "infrastructure/zip64/zip64_file_stream.h"
#include "infrastructure/zip64/zip64_store_writer.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <optional>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace wendro::lan_share;
using namespace wendro::peer_transfer;

namespace {

using wendro::bench::awaitTask;
using wendro::bench::RealHost;
using wendro::bench::writeFile;
using wendro::bench::median;
using wendro::bench::makeFolder;

// What the folder builder does per folder: sorted directories, then sorted files, streamed.
qint64 packWithWriter(const QString &folder, const QString &out)
{
    QElapsedTimer timer;
    timer.start();
    const QDir base(folder);
    QStringList dirs;
    QStringList files;
    QDirIterator it(folder, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString rel = base.relativeFilePath(it.filePath());
        (it.fileInfo().isDir() ? dirs : files).append(rel);
    }
    dirs.sort();
    files.sort();
    const QString root = QFileInfo(folder).fileName();
    Zip64StoreWriter writer(out);
    writer.open();
    writer.addDirectory(root);
    for (const QString &d : std::as_const(dirs))
        writer.addDirectory(root + QLatin1Char('/') + d + QLatin1Char('/'));
    QByteArray buffer(Zip64FileChunkStream::kChunkSize, Qt::Uninitialized);
    for (const QString &f : std::as_const(files)) {
        const QString path = folder + QLatin1Char('/') + f;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            qFatal("lstat %s", qPrintable(path));
        Zip64FileChunkStream stream(path, buffer);
        writer.addFile(root + QLatin1Char('/') + f, stream, {}, quint64(st.st_size),
                       qint64(st.st_mtim.tv_sec) * 1000, {});
    }
    writer.finish();
    return timer.nsecsElapsed();
}

qint64 packWithZip(const QString &parent, const QString &name, const QString &out)
{
    QFile::remove(out);
    QElapsedTimer timer;
    timer.start();
    QProcess zip;
    zip.setWorkingDirectory(parent);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-0"), QStringLiteral("-r"), QStringLiteral("-q"), out, name});
    if (!zip.waitForFinished(-1) || zip.exitCode() != 0)
        qFatal("zip failed: %s", zip.readAllStandardError().constData());
    return timer.nsecsElapsed();
}

void checkWithUnzip(const QString &archive)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), archive});
    if (!unzip.waitForFinished(-1) || unzip.exitCode() != 0)
        qFatal("unzip -t refused %s: %s", qPrintable(archive), unzip.readAllStandardOutput().constData());
}

void compare(RealHost &host, const char *label, const QString &parent, const QString &name, int rounds,
             double builderGoal)
{
    const QString folder = parent + QLatin1Char('/') + name;
    const QString ours = parent + QStringLiteral("/ours.zip");
    const QString theirs = parent + QStringLiteral("/zip0.zip");

    QElapsedTimer pickTimer;
    pickTimer.start();
    const TransferFile picked = host.pick(folder);
    const double pickSeconds = pickTimer.nsecsElapsed() / 1e9;

    std::vector<qint64> builder, writer, zip;
    QString built;
    auto runBuilder = [&] {
        if (!built.isEmpty())
            QFile::remove(built);
        QElapsedTimer timer;
        timer.start();
        built = host.build(picked);
        builder.push_back(timer.nsecsElapsed());
    };
    auto runWriter = [&] { writer.push_back(packWithWriter(folder, ours)); };
    auto runZip = [&] { zip.push_back(packWithZip(parent, name, theirs)); };
    // WENDRO_BENCH_BUILDER_ONLY=1 runs the builder alone, for a profiler.
    if (qEnvironmentVariableIntValue("WENDRO_BENCH_BUILDER_ONLY") == 1) {
        for (int round = 0; round < rounds; ++round)
            runBuilder();
        std::printf("%-30s builder %8.3f s (median of %d)\n", label, median(builder), rounds);
        host.release(picked);
        QFile::remove(built);
        return;
    }
    const std::function<void()> order[] = {runBuilder, runWriter, runZip};
    for (int round = 0; round < rounds; ++round) {
        // Rotate who goes first so that none always meets a warmer cache. Each starts once what
        // was written before it (an earlier archive, an earlier folder and its removal) is on
        // the disk, so that none pays for another's writeback.
        for (int k = 0; k < 3; ++k) {
            ::sync();
            order[(round + k) % 3]();
        }
    }
    checkWithUnzip(ours);
    checkWithUnzip(built);
    const double b = median(builder);
    const double w = median(writer);
    const double z = median(zip);
    std::printf("%-30s builder %8.3f s  writer %8.3f s  zip -0 %8.3f s   builder/zip %.3f (goal <= %.2f: %s)  "
                "writer/zip %.3f   pick %.3f s   sizes %lld / %lld / %lld   medians of %d\n",
                label, b, w, z, b / z, builderGoal, b / z <= builderGoal ? "PASS" : "BELOW", w / z, pickSeconds,
                static_cast<long long>(QFileInfo(built).size()), static_cast<long long>(QFileInfo(ours).size()),
                static_cast<long long>(QFileInfo(theirs).size()), rounds);
    std::fflush(stdout);
    host.release(picked);
    QFile::remove(built);
    QFile::remove(ours);
    QFile::remove(theirs);
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The progress lines of the pick and the build go to the log; the bench prints its own.
    QLoggingCategory::setFilterRules(QStringLiteral("wendro.*.info=false"));
    const auto setting = wendro::bench::envSetting;
    const int fileCount = setting("WENDRO_BENCH_FILES", 20000);
    const int tinyCount = setting("WENDRO_BENCH_TINY_FILES", 70000);
    const qint64 bigMiB = setting("WENDRO_BENCH_BIG_MIB", 2048);
    const int rounds = std::max(1, setting("WENDRO_BENCH_ROUNDS", 3));

    std::unique_ptr<QTemporaryDir> tmp;
    QString work;
    if (app.arguments().size() > 1) {
        work = app.arguments().at(1);
        QDir().mkpath(work);
    } else {
        tmp = std::make_unique<QTemporaryDir>();
        work = tmp->path();
    }
    RealHost host(work + QStringLiteral("/host"));

    std::mt19937_64 rng(20240517);
    QByteArray scratch(1 << 20, Qt::Uninitialized);

    if (fileCount > 0) {
        const QString parent = work + QStringLiteral("/small");
        makeFolder(parent, fileCount, 1024, 64 * 1024, rng, scratch);
        std::printf("prepared %d files of 1-64 KiB\n", fileCount);
        compare(host, "folder of small files", parent, QStringLiteral("files"), rounds, 0.6);
        QDir(parent).removeRecursively();
    }
    if (tinyCount > 0) {
        const QString parent = work + QStringLiteral("/tiny");
        makeFolder(parent, tinyCount, 32, 32, rng, scratch);
        std::printf("prepared %d files of 32 bytes\n", tinyCount);
        compare(host, "folder of tiny files", parent, QStringLiteral("files"), rounds, 0.8);
        QDir(parent).removeRecursively();
    }
    if (bigMiB > 0) {
        const QString parent = work + QStringLiteral("/big");
        QDir().mkpath(parent + QStringLiteral("/one"));
        writeFile(parent + QStringLiteral("/one/huge.bin"), bigMiB << 20, rng, scratch);
        std::printf("prepared one file of %lld MiB\n", static_cast<long long>(bigMiB));
        compare(host, "one large file", parent, QStringLiteral("one"), rounds, 1.0);
        QDir(parent).removeRecursively();
    }
    return 0;
}
