// Preparing link-share sources through the real Linux host (picked through the picker channel,
// opened with openSource over an in-process messenger; only the file panel is replaced), against
// the command-line tools doing the same work on the same data in the same run:
//   a large file:  PlatformLanShareSourceRepository::prepare (SHA-256 of the file) vs `sha256sum`;
//   a folder:      prepare (ZIP64 store archive + SHA-256 of it) vs `zip -0 -r -q` then `sha256sum`
//                  of that archive.
// Prints the medians, the ratios with their goal (<= 1.0) and the longest gap of a 1 ms timer on
// the UI thread during the preparations (the window stays responsive while workers pack and hash),
// beside the same timer's longest gap while nothing runs for as long, with its goal (< 16 ms).
// Usage: lan_share_prepare_bench [--quick] [work-folder]
//   --quick: 128 MiB and 2,000 files, one round.
//   WENDRO_BENCH_FILE_MIB (2048), WENDRO_BENCH_FILES (20000), WENDRO_BENCH_ROUNDS (3)
#include "bench_host.h"
#include "modules/lan_share/services/platform_lan_share_source_repository.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

using namespace wendro;
using namespace wendro::lan_share;
using wendro::bench::awaitTask;
using wendro::bench::GapMonitor;
using wendro::bench::idleGap;
using wendro::bench::RealHost;

namespace {

QString run(const QString &program, const QStringList &args, const QString &workingDirectory = QString())
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return QString::fromLatin1(process.readAllStandardOutput());
}

QString sha256sum(const QString &path)
{
    return run(QStringLiteral("sha256sum"), {path}).left(64);
}

struct Figures {
    std::vector<qint64> ours;
    std::vector<qint64> baseline;
    double longestGapMs = 0.0;
    double mostCpuInAGapMs = 0.0;
    double idleGapMs = 0.0;
};

// One frame at 60 Hz.
constexpr double kGapGoalMs = 16.0;

void print(const char *label, const Figures &f, int rounds)
{
    const double ours = bench::median(f.ours);
    const double base = bench::median(f.baseline);
    std::printf("%-28s prepare %8.3f s   baseline %8.3f s   ratio %.3f (goal <= 1.00: %s)   longest UI gap %.1f ms "
                "(idle %.1f ms; most UI-thread CPU in one gap %.1f ms; goal < %.0f ms: %s)   medians of %d\n",
                label, ours, base, ours / base, ours / base <= 1.0 ? "PASS" : "BELOW", f.longestGapMs, f.idleGapMs,
                f.mostCpuInAGapMs,
                kGapGoalMs, f.longestGapMs < kGapGoalMs ? "PASS" : "BELOW", rounds);
    std::fflush(stdout);
}

// One preparation, timed, with the UI thread watched; the digest is checked against sha256sum.
PreparedLanShareSource prepareOnce(PlatformLanShareSourceRepository &sources, const peer_transfer::TransferFile &picked,
                                   Figures &figures)
{
    // As long as the last preparation took, at most a few seconds.
    const qint64 span = figures.ours.empty() ? 1000 : std::min<qint64>(figures.ours.back() / 1000000, 5000);
    figures.idleGapMs = std::max(figures.idleGapMs, idleGap(std::chrono::milliseconds(std::max<qint64>(span, 200))));
    GapMonitor gaps;
    double shown = 0.0;
    QElapsedTimer timer;
    timer.start();
    gaps.start();
    const PreparedLanShareSource prepared =
        awaitTask(sources.prepare(picked, [] { return false; }, [&shown](double f, const QString &) { shown = f; }));
    figures.ours.push_back(timer.nsecsElapsed());
    gaps.stop();
    figures.longestGapMs = std::max(figures.longestGapMs, gaps.longestMs());
    figures.mostCpuInAGapMs = std::max(figures.mostCpuInAGapMs, gaps.mostCpuMs());
    if (shown != 1.0)
        qFatal("the preparation ended at %f", shown);
    return prepared;
}

Figures compareFile(RealHost &host, PlatformLanShareSourceRepository &sources, const QString &path, int rounds)
{
    const peer_transfer::TransferFile picked = host.pickFile(path);
    Figures figures;
    const QString expected = sha256sum(path);
    auto ours = [&] {
        const PreparedLanShareSource prepared = prepareOnce(sources, picked, figures);
        if (prepared.sha256 != expected)
            qFatal("digest %s, sha256sum %s", qPrintable(prepared.sha256), qPrintable(expected));
    };
    auto baseline = [&] {
        QElapsedTimer timer;
        timer.start();
        sha256sum(path);
        figures.baseline.push_back(timer.nsecsElapsed());
    };
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first so that neither always meets a warmer cache.
        if (round % 2 == 0) {
            ours();
            baseline();
        } else {
            baseline();
            ours();
        }
    }
    host.release(picked);
    return figures;
}

Figures compareFolder(RealHost &host, PlatformLanShareSourceRepository &sources, const QString &parent, const QString &name,
                      int rounds)
{
    const peer_transfer::TransferFile picked = host.pick(parent + QLatin1Char('/') + name);
    const QString zipped = parent + QStringLiteral("/zip0.zip");
    Figures figures;
    auto ours = [&] {
        const PreparedLanShareSource prepared = prepareOnce(sources, picked, figures);
        if (!prepared.archivePath || prepared.sha256 != sha256sum(*prepared.archivePath))
            qFatal("the archive's digest does not match sha256sum");
        run(QStringLiteral("unzip"), {QStringLiteral("-tq"), *prepared.archivePath});
        awaitTask(sources.disposePrepared(prepared, false));
    };
    auto baseline = [&] {
        QFile::remove(zipped);
        QElapsedTimer timer;
        timer.start();
        run(QStringLiteral("zip"), {QStringLiteral("-0"), QStringLiteral("-r"), QStringLiteral("-q"), zipped, name}, parent);
        sha256sum(zipped);
        figures.baseline.push_back(timer.nsecsElapsed());
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            ours();
            baseline();
        } else {
            baseline();
            ours();
        }
    }
    QFile::remove(zipped);
    host.release(picked);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("wendro.*.info=false"));
    QStringList arguments = app.arguments().mid(1);
    const bool quick = arguments.removeAll(QStringLiteral("--quick")) > 0;
    const auto setting = wendro::bench::envSetting;
    const qint64 fileMiB = setting("WENDRO_BENCH_FILE_MIB", quick ? 128 : 2048);
    const int fileCount = setting("WENDRO_BENCH_FILES", quick ? 2000 : 20000);
    const int rounds = std::max(1, setting("WENDRO_BENCH_ROUNDS", quick ? 1 : 3));

    std::unique_ptr<QTemporaryDir> tmp;
    QString work;
    if (!arguments.isEmpty()) {
        work = arguments.first();
        QDir().mkpath(work);
    } else {
        tmp = std::make_unique<QTemporaryDir>();
        work = tmp->path();
    }
    RealHost host(work + QStringLiteral("/host"));
    PlatformLanShareSourceRepository sources(host.platform(), nullptr, host.builder());

    std::mt19937_64 rng(20240611);
    QByteArray scratch(1 << 20, Qt::Uninitialized);

    if (fileMiB > 0) {
        const QString path = work + QStringLiteral("/large.bin");
        bench::writeFile(path, fileMiB << 20, rng, scratch);
        std::printf("prepared one file of %lld MiB\n", static_cast<long long>(fileMiB));
        const Figures figures = compareFile(host, sources, path, rounds);
        print("file (vs sha256sum)", figures, rounds);
        QFile::remove(path);
    }
    if (fileCount > 0) {
        const QString parent = work + QStringLiteral("/small");
        bench::makeFolder(parent, fileCount, 1024, 64 * 1024, rng, scratch);
        std::printf("prepared %d files of 1-64 KiB\n", fileCount);
        const Figures figures = compareFolder(host, sources, parent, QStringLiteral("files"), rounds);
        print("folder (vs zip -0, sha256sum)", figures, rounds);
        QDir(parent).removeRecursively();
    }
    return 0;
}
