// Packs a folder of many small files and a folder of one large file with Zip64StoreWriter and,
// in the same run and on the same data, with `zip -0 -r -q` as the baseline. Prints both times
// and their ratio. Usage: zip64_pack_bench [work-folder]  (default: a temporary folder)
//   WENDRO_BENCH_FILES (default 20000), WENDRO_BENCH_BIG_MIB (default 2048), WENDRO_BENCH_ROUNDS (2)
#include "modules/lan_share/services/zip64_file_stream.h"
#include "modules/lan_share/services/zip64_store_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/stat.h>

using namespace wendro::lan_share;

namespace {

void writeFile(const QString &path, qint64 size, std::mt19937_64 &rng, QByteArray &scratch)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
    while (size > 0) {
        const qint64 n = std::min<qint64>(size, scratch.size());
        auto *words = reinterpret_cast<quint64 *>(scratch.data());
        for (qint64 i = 0; i < (n + 7) / 8; ++i)
            words[i] = rng();
        f.write(scratch.constData(), n);
        size -= n;
    }
}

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

void compare(const char *label, const QString &parent, const QString &name, int rounds, double goal)
{
    const QString folder = parent + QLatin1Char('/') + name;
    const QString ours = parent + QStringLiteral("/ours.zip");
    const QString theirs = parent + QStringLiteral("/zip0.zip");
    qint64 bestOurs = std::numeric_limits<qint64>::max();
    qint64 bestZip = std::numeric_limits<qint64>::max();
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first so that neither always meets a warmer cache.
        if (round % 2 == 0) {
            bestOurs = std::min(bestOurs, packWithWriter(folder, ours));
            bestZip = std::min(bestZip, packWithZip(parent, name, theirs));
        } else {
            bestZip = std::min(bestZip, packWithZip(parent, name, theirs));
            bestOurs = std::min(bestOurs, packWithWriter(folder, ours));
        }
    }
    checkWithUnzip(ours);
    const double o = bestOurs / 1e9;
    const double z = bestZip / 1e9;
    std::printf("%-28s ours %8.3f s   zip -0 %8.3f s   ratio %.3f   (goal <= %.2f: %s)   sizes %lld / %lld\n",
                label, o, z, o / z, goal, o / z <= goal ? "met" : "NOT met",
                static_cast<long long>(QFileInfo(ours).size()), static_cast<long long>(QFileInfo(theirs).size()));
    std::fflush(stdout);
    QFile::remove(ours);
    QFile::remove(theirs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int fileCount = qEnvironmentVariableIsSet("WENDRO_BENCH_FILES") ? qEnvironmentVariableIntValue("WENDRO_BENCH_FILES") : 20000;
    const qint64 bigMiB = qEnvironmentVariableIsSet("WENDRO_BENCH_BIG_MIB") ? qEnvironmentVariableIntValue("WENDRO_BENCH_BIG_MIB") : 2048;
    const int rounds = qEnvironmentVariableIsSet("WENDRO_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("WENDRO_BENCH_ROUNDS") : 2;

    std::unique_ptr<QTemporaryDir> tmp;
    QString work;
    if (argc > 1) {
        work = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(work);
    } else {
        tmp = std::make_unique<QTemporaryDir>();
        work = tmp->path();
    }

    std::mt19937_64 rng(20240517);
    QByteArray scratch(1 << 20, Qt::Uninitialized);

    const QString smallParent = work + QStringLiteral("/small");
    QDir().mkpath(smallParent + QStringLiteral("/files"));
    std::uniform_int_distribution<qint64> size(1024, 64 * 1024);
    for (int i = 0; i < fileCount; ++i) {
        const QString dir = smallParent + QStringLiteral("/files/d%1").arg(i / 200, 3, 10, QLatin1Char('0'));
        if (i % 200 == 0)
            QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/f%1.bin").arg(i), size(rng), rng, scratch);
    }
    std::printf("prepared %d files of 1-64 KiB\n", fileCount);
    compare("folder of small files", smallParent, QStringLiteral("files"), rounds, 0.5);
    QDir(smallParent).removeRecursively();

    const QString bigParent = work + QStringLiteral("/big");
    QDir().mkpath(bigParent + QStringLiteral("/one"));
    writeFile(bigParent + QStringLiteral("/one/huge.bin"), bigMiB << 20, rng, scratch);
    std::printf("prepared one file of %lld MiB\n", static_cast<long long>(bigMiB));
    compare("one large file", bigParent, QStringLiteral("one"), rounds, 1.0);
    QDir(bigParent).removeRecursively();
    return 0;
}
