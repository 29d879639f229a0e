/*
 * A benchmark fills a folder with makeFolder, then picks, builds and releases it through RealHost,
 * whose calls go over the same channels as the application's. Each of these steps blocks in
 * awaitTask, which keeps the event loop turning, so a QCoreApplication must exist and the calls
 * belong on its thread. A cancelled pick or an incomplete build ends the process, while an
 * exception inside a task reaches the caller. idleGap and median serve the measuring itself.
 */
#pragma once

// Pieces the benchmarks share: running a task on the event loop, the real Linux host behind its
// channel handlers on an in-process messenger (only the file panel is replaced), and test data.
#include "gap_monitor.h"

#include "channel/binary_messenger.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "host/platform/linux_transfer_platform.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/zip64/folder_zip64_builder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace wendro::bench {

// Runs the event loop until the task is done.
template<typename T>
T awaitTask(QCoro::Task<T> task)
{
    // Optional, so that T needs no default constructor.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    // The locals are captured by reference, which holds because this function does not return
    // before done is set. The task comes in as a parameter, so the coroutine owns it across
    // suspensions.
    auto runner = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<void> running = runner(std::move(task));
    // Sleeps until an event arrives, so the task's completion has to come through this thread's
    // event loop. A task that finishes without suspending has set done already, and the loop is
    // skipped.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// Tasks without a result need their own overload, since there is no std::optional<void>; it is
// preferred over the template for Task<void>.
inline void awaitTask(QCoro::Task<void> task)
{
    std::exception_ptr error;
    bool done = false;
    auto runner = [&](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<void> running = runner(std::move(task));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
}

// Reports nothing to the system, yet still gives each activity its own number, counting from 1.
class NoActivities : public host::SystemActivities {
public:
    std::uint64_t begin(host::ActivityKind, const QString &) override { return ++_next; }
    void end(std::uint64_t) override {}

private:
    std::uint64_t _next = 0;
};

// Drops the callback it is given, so nothing scheduled on it ever runs.
class NoTimer : public host::AttentionTimer {
public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void cancel() override {}
};

// The file panel answers the path it was told to, as a person would pick it.
class PresetPanel : public host::FilePanelPresenter {
public:
    QString path;
    void present(host::FilePanelKind, Completion completion) override
    {
        // Answers on a later turn of the event loop, not inside present. The path is copied now,
        // so a change to the field before then does not alter this answer.
        QTimer::singleShot(0, [completion, path = path] { completion(path); });
    }
};

// The real host: its platform behind its channel handlers on an in-process messenger, and the
// application's clients of those channels.
class RealHost {
public:
    explicit RealHost(const QString &root) : _root(root)
    {
        host::LinuxTransferPlatformOptions options;
        // Every path set here lies below root, which keeps one run's settings and data apart from
        // another's.
        options.settings = std::make_shared<host::HostSettings>(root + QStringLiteral("/config/host_settings.json"));
        options.applicationDataFolder = root + QStringLiteral("/data");
        options.cacheFolder = cacheFolder();
        options.temporaryFolder = root + QStringLiteral("/tmp");
        options.localePreferencesFile = root + QStringLiteral("/config/preferences.json");
        options.preferredLanguages = [] { return QStringList{QStringLiteral("en")}; };
        options.activities = std::make_unique<NoActivities>();
        auto panel = std::make_unique<PresetPanel>();
        // Taken before the move, since pick and pickFile set the path after the options own the
        // panel.
        _panel = panel.get();
        options.presenter = std::move(panel);
        options.attentionTimer = std::make_unique<NoTimer>();
        QDir().mkpath(cacheFolder());
        QDir().mkpath(root + QStringLiteral("/tmp"));
        _window = std::make_unique<host::MainWindow>(std::make_unique<host::LinuxTransferPlatform>(std::move(options)));
        host::registerFilePickerChannel(_messenger, _window.get());
        host::registerTransferPlatformChannel(_messenger, _window.get());
        // The builder's callback holds a copy of the path instead of a pointer to this object.
        const QString cache = cacheFolder();
        _builder = std::make_shared<peer_transfer::FolderZip64Builder>(platform(), nullptr,
                                                                       peer_transfer::FolderZip64Builder::Messages{},
                                                                       [cache] { return cache; });
    }

    QString cacheFolder() const { return _root + QStringLiteral("/cache"); }

    // Not owned: the host outlives every user of these.
    std::shared_ptr<peer_transfer::NativeTransferPlatform> platform()
    {
        // The empty deleter lets a member be handed out as a shared_ptr: nothing is freed when the
        // last copy goes.
        return std::shared_ptr<peer_transfer::NativeTransferPlatform>(&_platform, [](peer_transfer::NativeTransferPlatform *) {});
    }
    const std::shared_ptr<peer_transfer::FolderZip64Builder> &builder() const { return _builder; }

    peer_transfer::TransferFile pick(const QString &folder)
    {
        // Must be set before the pick starts, because the panel copies it when it is presented.
        _panel->path = folder;
        std::optional<peer_transfer::TransferFile> picked = awaitTask(_picker.pickFolder(std::int64_t(1) << 50));
        if (!picked)
            qFatal("the pick of %s was cancelled", qPrintable(folder));
        return *picked;
    }

    peer_transfer::TransferFile pickFile(const QString &file)
    {
        _panel->path = file;
        std::optional<peer_transfer::TransferFile> picked = awaitTask(_picker.pickSingleFile());
        if (!picked)
            qFatal("the pick of %s was cancelled", qPrintable(file));
        return *picked;
    }

    // The archive's path.
    QString build(const peer_transfer::TransferFile &folder)
    {
        double shown = 0.0;
        const peer_transfer::FolderZip64Artifact artifact =
            awaitTask(_builder->build(folder, [] { return false; }, [&shown](double f, const QString &) { shown = f; }));
        // The fraction reported last has to be exactly 1.0; it is still 0.0 when no progress was
        // reported at all.
        if (shown != 1.0)
            qFatal("the build ended at %f", shown);
        return artifact.path;
    }

    // Takes the source by the token its pick returned, and waits for the platform's answer.
    void release(const peer_transfer::TransferFile &source)
    {
        awaitTask(_platform.dispatch(peer_transfer::PlatformOperationDto::withToken(
            peer_transfer::PlatformOperationKindDto::releaseSource, source.sourceToken)));
    }

private:
    QString _root;
    PresetPanel *_panel = nullptr;
    // The order of these members matters: _platform and _picker are initialised from _messenger,
    // and _picker also from _platform, so each is declared after what it uses.
    channel::InProcessMessenger _messenger;
    std::unique_ptr<host::MainWindow> _window;
    peer_transfer::MethodChannelNativeTransferPlatform _platform{_messenger};
    peer_transfer::MethodChannelNativeFilePicker _picker{_messenger, &_platform};
    std::shared_ptr<peer_transfer::FolderZip64Builder> _builder;
};

// Fills the file with random bytes, one scratch buffer at a time. The scratch must not be empty,
// and its size must be a multiple of 8, because whole words are written into it.
inline void writeFile(const QString &path, qint64 size, std::mt19937_64 &rng, QByteArray &scratch)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
    while (size > 0) {
        const qint64 n = std::min<qint64>(size, scratch.size());
        auto *words = reinterpret_cast<quint64 *>(scratch.data());
        // Rounds up to whole words: for n = 13 it fills 2 words, 16 bytes, of which 13 are
        // written.
        for (qint64 i = 0; i < (n + 7) / 8; ++i)
            words[i] = rng();
        f.write(scratch.constData(), n);
        size -= n;
    }
}

// `count` files of random sizes in folders of 200 under <parent>/files.
inline void makeFolder(const QString &parent, int count, qint64 minSize, qint64 maxSize, std::mt19937_64 &rng,
                       QByteArray &scratch)
{
    QDir().mkpath(parent + QStringLiteral("/files"));
    std::uniform_int_distribution<qint64> size(minSize, maxSize);
    for (int i = 0; i < count; ++i) {
        // File 450 goes to files/d002/f450.bin, as 450 / 200 is 2, padded to three digits.
        const QString dir = parent + QStringLiteral("/files/d%1").arg(i / 200, 3, 10, QLatin1Char('0'));
        // Files come in order, so the first of each 200 makes the folder for the rest.
        if (i % 200 == 0)
            QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/f%1.bin").arg(i), size(rng), rng, scratch);
    }
}

// The whole number in the environment variable `name`, or `fallback` where it is not set.
inline int envSetting(const char *name, int fallback)
{
    // A variable that is set but holds no whole number gives 0, not the fallback.
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// The control: the same timer while the UI thread has nothing to do, for `span`.
inline double idleGap(std::chrono::milliseconds span)
{
    GapMonitor gaps;
    gaps.start();
    QElapsedTimer clock;
    clock.start();
    // The clock is read only between rounds of events, so the run may last somewhat longer than
    // the span.
    while (clock.elapsed() < span.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    gaps.stop();
    return gaps.longestMs();
}

// In seconds, of values in nanoseconds.
inline double median(std::vector<qint64> values)
{
    // Sorts its own copy, leaving the caller's order alone; the values must not be empty.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: 1, 2, 3 and 4 billion give 2.5. Converting each to
    // double before adding keeps the sum from overflowing.
    return (n % 2 ? double(values[n / 2]) : (double(values[n / 2 - 1]) + double(values[n / 2])) / 2.0) / 1e9;
}

} // namespace wendro::bench
