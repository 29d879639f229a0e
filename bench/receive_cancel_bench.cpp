// Cancelling a receive through the real Linux host (its platform channel with the real receive
// service; only the file panel is replaced), with a 1 ms timer watching the host's UI thread:
//   a file:    prepareReceive, its data written and flushed, then cleanupReceive (the partial
//              file unlinked);
//   a folder:  beginReceiveFolder, its members received one by one (prepareReceive, data
//              written, commitReceive), then cleanupReceiveFolder (the staging tree removed).
// Prints, for each, the longest UI-thread gap during the cancel with its goal (< 16 ms) beside two
// controls measured in the same run: the same timer while the UI thread has nothing to do for as
// long just before (idle), and the same removal done directly on the UI thread (what a cancel
// costs the window when the removal runs there). The longest gap while the folder's members are
// received is printed too, without a goal.
// Then, with another write of WENDRO_BENCH_BUSY_MIB flushed beside them as a receive in progress
// makes it (a busy disk), two steps a cancel or the start of a receive takes on the UI thread:
//   a settings write: one host setting changed (setString), against the same change with its
//              write waited for on the UI thread (the control);
//   an archive release: a temporary folder archive of WENDRO_BENCH_FILE_MIB, registered and
//              released (releaseSource) without being kept for a resume, against the same
//              file unlinked on the UI thread.
// Usage: receive_cancel_bench [work-folder]
//   WENDRO_BENCH_FILE_MIB (2048), WENDRO_BENCH_FOLDER_MIB (2048), WENDRO_BENCH_FOLDER_FILES (300),
//   WENDRO_BENCH_ROUNDS (3), WENDRO_BENCH_FILL (write: real data, flushed as a long receive leaves
//   it; fallocate: blocks reserved without data, much cheaper to remove), WENDRO_BENCH_BUSY_MIB
//   (3072; 0 skips the busy-disk figures)
#include "bench_host.h"
#include "host/platform/host_settings.h"
#include "host/receive/linux_receive_service.h"
#include "host/receive/receive_file_system.h"

#include "channel/message_codec.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

using namespace wendro;
using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;
using wendro::bench::GapMonitor;
using wendro::bench::idleGap;

namespace {

// One frame at 60 Hz.
constexpr double kGapGoalMs = 16.0;

QString s(const char *text)
{
    return QString::fromLatin1(text);
}

// A random id of 32 lower-case hex digits, as the engine makes them.
QString newId(std::mt19937_64 &rng)
{
    return QStringLiteral("%1%2").arg(rng(), 16, 16, QLatin1Char('0')).arg(rng(), 16, 16, QLatin1Char('0'));
}

// `size` bytes at `path`, as the receive leaves them before a cancel.
void fill(const QString &path, qint64 size, bool write, QByteArray &scratch)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        qFatal("cannot open %s", encoded.constData());
    if (!write) {
        if (::posix_fallocate(fd, 0, size) != 0)
            qFatal("cannot reserve %lld bytes for %s", static_cast<long long>(size), encoded.constData());
    } else {
        for (qint64 left = size; left > 0;) {
            const ssize_t n = ::write(fd, scratch.constData(), size_t(std::min<qint64>(left, scratch.size())));
            if (n <= 0)
                qFatal("cannot write %s", encoded.constData());
            left -= n;
        }
    }
    if (::fsync(fd) != 0)
        qFatal("cannot flush %s", encoded.constData());
    ::close(fd);
}

// Another write beside the measured steps, as a long receive makes it: `size` bytes written to
// `path` and flushed every 64 MiB, again and again, until it goes.
class BusyDisk {
public:
    BusyDisk(const QString &path, qint64 size, const QByteArray &scratch)
        : _path(QFile::encodeName(path)), _thread([this, size, &scratch] { run(size, scratch); })
    {
    }
    ~BusyDisk()
    {
        _stop = true;
        _thread.join();
        ::unlink(_path.constData());
    }
    BusyDisk(const BusyDisk &) = delete;
    BusyDisk &operator=(const BusyDisk &) = delete;

private:
    void run(qint64 size, const QByteArray &scratch)
    {
        const int fd = ::open(_path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            qFatal("cannot open %s", _path.constData());
        constexpr qint64 kFlushEvery = qint64(64) << 20;
        while (!_stop) {
            if (::lseek(fd, 0, SEEK_SET) != 0)
                qFatal("cannot rewind %s", _path.constData());
            for (qint64 done = 0; done < size && !_stop;) {
                const ssize_t n = ::write(fd, scratch.constData(), size_t(std::min<qint64>(size - done, scratch.size())));
                if (n <= 0)
                    qFatal("cannot write %s", _path.constData());
                if ((done + n) / kFlushEvery != done / kFlushEvery)
                    ::fdatasync(fd);
                done += n;
            }
        }
        ::close(fd);
    }

    QByteArray _path;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

class Host {
public:
    explicit Host(const QString &root)
    {
        host::LinuxTransferPlatformOptions options;
        options.settings = std::make_shared<host::HostSettings>(root + QStringLiteral("/config/host_settings.json"));
        options.applicationDataFolder = root + QStringLiteral("/data");
        options.cacheFolder = root + QStringLiteral("/cache");
        options.temporaryFolder = root + QStringLiteral("/tmp");
        options.localePreferencesFile = root + QStringLiteral("/config/preferences.json");
        options.preferredLanguages = [] { return QStringList{QStringLiteral("en")}; };
        options.activities = std::make_unique<bench::NoActivities>();
        auto panel = std::make_unique<bench::PresetPanel>();
        _panel = panel.get();
        options.presenter = std::move(panel);
        options.attentionTimer = std::make_unique<bench::NoTimer>();
        options.receiveServiceFactory = [](host::ReceiveServiceHost &platform) {
            return std::make_unique<host::LinuxReceiveService>(platform);
        };
        QDir().mkpath(options.cacheFolder);
        QDir().mkpath(options.temporaryFolder);
        _platform = std::make_unique<host::LinuxTransferPlatform>(std::move(options));
    }

    // One call of the platform channel, answered through the event loop as the app sees it.
    ChannelValue call(const char *method, ChannelValue arguments = {})
    {
        auto reply = std::make_shared<std::optional<channel::ChannelReply>>();
        _platform->handlePlatformCall({s(method), std::move(arguments)}, channel::MethodResult([reply](QByteArray bytes) {
                                          *reply = channel::MessageCodec::decodeReply(bytes);
                                      }));
        while (!*reply)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!(*reply)->isSuccess())
            qFatal("%s was refused", method);
        return (*reply)->value;
    }
    ChannelMap operation(const char *kind, ChannelMap arguments)
    {
        arguments.insert(s("kind"), s(kind));
        ChannelMap answer = call("performOperation", arguments).toMap();
        if (answer.contains(s("errorCode")))
            qFatal("%s failed: %s", kind, qPrintable(answer.value(s("message")).toString()));
        return answer;
    }
    host::HostSettings &settings() { return _platform->settings(); }
    QString pickDestination(const QString &folder)
    {
        _panel->path = folder;
        return call("pickDestinationDirectory").toMap().value(s("destinationToken")).toString();
    }

private:
    bench::PresetPanel *_panel = nullptr;
    std::unique_ptr<host::LinuxTransferPlatform> _platform;
};

struct Figures {
    double longestGapMs = 0.0;
    // Of the longest gap: the UI thread's CPU time and its wait for a core.
    double longestCpuMs = 0.0;
    double longestWaitMs = 0.0;
    double mostCpuInAGapMs = 0.0;
    double idleGapMs = 0.0;
    double inlineGapMs = 0.0;
    double receivingGapMs = -1.0;
    std::vector<qint64> cancel;
};

// The call `cancel` answered, with the UI thread watched, beside the idle control for as long.
void watchCancel(Figures &figures, const std::function<void()> &cancel)
{
    const qint64 span = figures.cancel.empty() ? 1000 : std::min<qint64>(figures.cancel.back() / 1000000, 5000);
    figures.idleGapMs = std::max(figures.idleGapMs, idleGap(std::chrono::milliseconds(std::max<qint64>(span, 200))));
    GapMonitor gaps;
    QElapsedTimer timer;
    timer.start();
    gaps.start();
    cancel();
    figures.cancel.push_back(timer.nsecsElapsed());
    gaps.stop();
    if (gaps.longestMs() > figures.longestGapMs) {
        figures.longestGapMs = gaps.longestMs();
        figures.longestCpuMs = gaps.longestCpuMs();
        figures.longestWaitMs = gaps.longestWaitMs();
    }
    figures.mostCpuInAGapMs = std::max(figures.mostCpuInAGapMs, gaps.mostCpuMs());
}

// The control: `remove` run directly on the UI thread with the same timer watching.
double inlineGap(const std::function<void()> &remove)
{
    GapMonitor gaps;
    gaps.start();
    // The timer's first tick, so that the gap starts at the removal.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    remove();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    gaps.stop();
    return gaps.longestMs();
}

void print(const char *label, const Figures &f, int rounds)
{
    std::printf("%-34s cancel %7.3f s   longest UI gap %7.1f ms (%.1f ms of it on a core, %.1f ms waiting for one; "
                "idle %.1f ms; removal on the UI thread %.1f ms; most UI-thread CPU in one gap %.1f ms; goal < %.0f ms: %s)",
                label, bench::median(f.cancel), f.longestGapMs, f.longestCpuMs, f.longestWaitMs, f.idleGapMs, f.inlineGapMs,
                f.mostCpuInAGapMs, kGapGoalMs, f.longestGapMs < kGapGoalMs ? "PASS" : "BELOW");
    if (f.receivingGapMs >= 0)
        std::printf("   longest UI gap while receiving %.1f ms", f.receivingGapMs);
    std::printf("   medians of %d\n", rounds);
    std::fflush(stdout);
}

Figures cancelFile(Host &host, const QString &folder, qint64 size, bool write, int rounds, std::mt19937_64 &rng,
                   QByteArray &scratch)
{
    Figures figures;
    const QString token = host.pickDestination(folder);
    for (int round = 0; round < rounds; ++round) {
        const ChannelMap prepared = host.operation(
            "prepareReceive", {{s("commitProfile"), s("POSIX_ATOMIC_V1")}, {s("token"), token}, {s("transferId"), newId(rng)},
                               {s("fileId"), newId(rng)}, {s("fileName"), s("large.bin")}, {s("sizeBytes"), size}});
        const QString path = prepared.value(s("path")).toString();
        fill(path, size, write, scratch);
        watchCancel(figures, [&] {
            const ChannelMap answer =
                host.operation("cleanupReceive", {{s("commitToken"), prepared.value(s("commitToken"))}, {s("preservePartial"), false}});
            if (answer.value(s("cleanupResult")).toString() != s("temporary_deleted"))
                qFatal("the partial file was not deleted");
        });
        if (QFileInfo::exists(path))
            qFatal("the partial file is still there");
    }
    const QString same = folder + QStringLiteral("/inline.bin");
    fill(same, size, write, scratch);
    const QByteArray encoded = QFile::encodeName(same);
    figures.inlineGapMs = inlineGap([&] { ::unlink(encoded.constData()); });
    host.call("performOperation", ChannelMap{{s("kind"), s("releaseDestination")}, {s("token"), token}});
    return figures;
}

// The members' relative paths, in folders of at most 100.
QStringList memberPaths(int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("d%1/member-%2.bin").arg(i / 100).arg(i, 3, 10, QLatin1Char('0')));
    return paths;
}

Figures cancelFolder(Host &host, const QString &folder, int count, qint64 total, bool write, int rounds,
                     std::mt19937_64 &rng, QByteArray &scratch)
{
    Figures figures;
    figures.receivingGapMs = 0.0;
    const QStringList members = memberPaths(count);
    ChannelList directories;
    for (int d = 0; d <= (count - 1) / 100; ++d)
        directories.append(QStringLiteral("d%1").arg(d));
    const qint64 each = total / count;
    for (int round = 0; round < rounds; ++round) {
        const QString token = host.pickDestination(folder);
        const QString transferId = newId(rng);
        host.operation("beginReceiveFolder", {{s("commitProfile"), s("POSIX_ATOMIC_V1")}, {s("token"), token},
                                              {s("transferId"), transferId}, {s("fileName"), s("Photos")},
                                              {s("directories"), directories}});
        // Each member as the engine receives it: prepared, written, committed, one after another.
        GapMonitor receiving;
        double longestReceiving = 0.0;
        for (const QString &member : members) {
            const QString name = member.section(QLatin1Char('/'), -1);
            const ChannelMap base{{s("commitProfile"), s("POSIX_ATOMIC_V1")}, {s("token"), token}, {s("fileName"), name},
                                  {s("relativePath"), member}};
            ChannelMap prepare = base;
            prepare.insert(s("fileId"), newId(rng));
            prepare.insert(s("sizeBytes"), each);
            receiving.start();
            const ChannelMap prepared = host.operation("prepareReceive", prepare);
            receiving.stop();
            longestReceiving = std::max(longestReceiving, receiving.longestMs());
            fill(prepared.value(s("path")).toString(), each, write, scratch);
            ChannelMap commit = base;
            commit.insert(s("commitToken"), prepared.value(s("commitToken")));
            receiving.start();
            host.operation("commitReceive", commit);
            receiving.stop();
            longestReceiving = std::max(longestReceiving, receiving.longestMs());
        }
        figures.receivingGapMs = std::max(figures.receivingGapMs, longestReceiving);
        const QString staging = folder + QStringLiteral("/.wend-folder-") + transferId + QStringLiteral(".part");
        watchCancel(figures, [&] {
            const ChannelMap answer =
                host.operation("cleanupReceiveFolder", {{s("token"), token}, {s("preservePartial"), false}});
            if (answer.value(s("cleanupResult")).toString() != s("folder_removed"))
                qFatal("the staging folder was not removed");
        });
        if (QFileInfo::exists(staging))
            qFatal("the staging folder is still there");
        host.call("performOperation", ChannelMap{{s("kind"), s("releaseDestination")}, {s("token"), token}});
    }
    // The same tree, removed the way the receive side removes it, on the UI thread.
    const QString same = QStringLiteral("inline");
    for (const QString &member : members) {
        const QString path = folder + QLatin1Char('/') + same + QLatin1Char('/') + member;
        QDir().mkpath(QFileInfo(path).absolutePath());
        fill(path, each, write, scratch);
    }
    const QByteArray encoded = QFile::encodeName(folder);
    const int folderFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    figures.inlineGapMs = inlineGap([&] {
        if (host::removeTree(folderFd, same) != 0)
            qFatal("the inline tree was not removed");
    });
    ::close(folderFd);
    return figures;
}

// One host setting changed, as the start of every receive changes one, each round a new value.
Figures writeSetting(Host &host, int rounds, std::mt19937_64 &rng)
{
    Figures figures;
    host::HostSettings &settings = host.settings();
    // Once the file has been written, as by any receive before, a change is not waited for.
    settings.setString(QStringLiteral("LINUX_BENCH_WRITTEN"), QStringLiteral("yes"));
    settings.flush();
    for (int round = 0; round < rounds; ++round) {
        const QString key = QStringLiteral("LINUX_RECEIVE_PARTIAL_FOLDER_") + newId(rng);
        watchCancel(figures, [&] {
            if (!settings.setString(key, QStringLiteral("/home/someone/Downloads")))
                qFatal("the setting was not written");
        });
        settings.remove(key);
    }
    // The same change with its write waited for here, as the settings did before.
    const QString key = QStringLiteral("LINUX_RECEIVE_PARTIAL_FOLDER_") + newId(rng);
    figures.inlineGapMs = inlineGap([&] {
        settings.apply({{key, QJsonValue(QStringLiteral("/home/someone/Downloads"))}});
        settings.flush();
    });
    settings.remove(key);
    settings.flush();
    return figures;
}

// A temporary folder archive of `size` bytes in the host's cache, registered as a source and
// released without being kept for a resume.
Figures releaseArchive(Host &host, const QString &cache, qint64 size, bool write, int rounds, QByteArray &scratch)
{
    Figures figures;
    const QString archive = cache + QStringLiteral("/folder.zip");
    for (int round = 0; round < rounds; ++round) {
        fill(archive, size, write, scratch);
        const QString token = host.call("registerTemporarySource", ChannelMap{{s("path"), archive}, {s("displayName"), s("Photos.zip")},
                                                                              {s("mediaType"), s("application/zip")},
                                                                              {s("sizeBytes"), size}})
                                  .toMap()
                                  .value(s("sourceToken"))
                                  .toString();
        watchCancel(figures, [&] {
            if (host.operation("releaseSource", {{s("token"), token}}).value(s("cleanupResult")).toString() != s("source_released"))
                qFatal("the archive was not released");
        });
        if (QFileInfo::exists(archive))
            qFatal("the archive is still there");
    }
    fill(archive, size, write, scratch);
    const QByteArray encoded = QFile::encodeName(archive);
    figures.inlineGapMs = inlineGap([&] { ::unlink(encoded.constData()); });
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("wendro.*.info=false"));
    const QStringList arguments = app.arguments().mid(1);
    const auto setting = wendro::bench::envSetting;
    const qint64 fileMiB = setting("WENDRO_BENCH_FILE_MIB", 2048);
    const qint64 folderMiB = setting("WENDRO_BENCH_FOLDER_MIB", 2048);
    const int folderFiles = std::max(1, setting("WENDRO_BENCH_FOLDER_FILES", 300));
    const int rounds = std::max(1, setting("WENDRO_BENCH_ROUNDS", 3));
    const QByteArray fillMode = qgetenv("WENDRO_BENCH_FILL");
    const bool write = fillMode != "fallocate";
    const qint64 busyMiB = setting("WENDRO_BENCH_BUSY_MIB", 3072);

    std::unique_ptr<QTemporaryDir> tmp;
    QString work;
    if (!arguments.isEmpty()) {
        work = arguments.first();
        QDir().mkpath(work);
    } else {
        tmp = std::make_unique<QTemporaryDir>();
        work = tmp->path();
    }
    const QString downloads = work + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    const QString hostRoot = work + QStringLiteral("/host");
    Host host(hostRoot);
    std::mt19937_64 rng(20261217);
    QByteArray scratch(4 << 20, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(scratch.data());
    for (qsizetype i = 0; i < scratch.size() / 8; ++i)
        words[i] = rng();

    std::printf("data %s; %d rounds\n", write ? "written and flushed" : "reserved with fallocate", rounds);
    if (fileMiB > 0) {
        const Figures figures = cancelFile(host, downloads, fileMiB << 20, write, rounds, rng, scratch);
        const QString label = QStringLiteral("file of %1 MiB").arg(fileMiB);
        print(qPrintable(label), figures, rounds);
    }
    if (folderMiB > 0) {
        const Figures figures = cancelFolder(host, downloads, folderFiles, folderMiB << 20, write, rounds, rng, scratch);
        const QString label = QStringLiteral("folder of %1 files, %2 MiB").arg(folderFiles).arg(folderMiB);
        print(qPrintable(label), figures, rounds);
    }
    if (busyMiB > 0) {
        // The busy write shares the settings' and the cache's disk.
        const BusyDisk busy(work + QStringLiteral("/busy.bin"), busyMiB << 20, scratch);
        const QString busyLabel = QStringLiteral(", busy disk (%1 MiB)").arg(busyMiB);
        print(qPrintable(QStringLiteral("settings write") + busyLabel), writeSetting(host, rounds, rng), rounds);
        if (fileMiB > 0) {
            const Figures figures = releaseArchive(host, hostRoot + QStringLiteral("/cache"), fileMiB << 20, write, rounds, scratch);
            print(qPrintable(QStringLiteral("archive of %1 MiB released").arg(fileMiB) + busyLabel), figures, rounds);
        }
    }
    return 0;
}
