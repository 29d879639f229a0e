/*
 * Runs a LinuxTransferPlatform without a desktop: activities, file panels, timer and window are
 * stood in for by fakes that record requests and act when a test tells them to. PlatformFixture
 * hands these to the platform, keeps raw pointers to them and sends calls through callPlatform,
 * which spins the event loop until the encoded reply is decoded. Activities, window and receive
 * service append to one shared log, so a test can check their order against each other. A rebuild
 * closes the old platform before making the next on the same folders, so files and settings carry
 * over.
 */
#pragma once

// Fakes of the platform's boundaries and a fixture that builds a platform over temporary
// folders, for the host tests.
#include "channel/message_codec.h"
#include "channel/method_channel.h"
#include "host/platform/linux_transfer_platform.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

// Readable test output for texts.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace wendro::host::test {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelReply;
using channel::ChannelValue;

using EventLog = std::shared_ptr<QStringList>;

class FakeActivities : public SystemActivities {
public:
    explicit FakeActivities(EventLog log) : _log(std::move(log)) {}
    std::uint64_t begin(ActivityKind kind, const QString &reason) override
    {
        // Tokens count from 1 in each instance. After a rebuild the log goes on but the tokens
        // start at 1 again, so the same "begin presence 1" can stand in it twice.
        const std::uint64_t token = _next++;
        _log->append(QStringLiteral("begin %1 %2").arg(kind == ActivityKind::Presence ? QStringLiteral("presence") : QStringLiteral("awake")).arg(token));
        reasons.append(reason);
        return token;
    }
    void end(std::uint64_t token) override { _log->append(QStringLiteral("end %1").arg(token)); }
    QStringList reasons;

private:
    EventLog _log;
    std::uint64_t _next = 1;
};

class FakePresenter : public FilePanelPresenter {
public:
    struct Panel {
        FilePanelKind kind;
        Completion completion;
    };
    void present(FilePanelKind kind, Completion completion) override { panels.push_back({kind, std::move(completion)}); }
    // Completes the oldest open panel.
    void complete(std::optional<QString> path)
    {
        // A fatal assertion only leaves this function: with no open panel the calling test goes
        // on, but front() is not reached on an empty vector.
        ASSERT_FALSE(panels.empty());
        // The panel leaves the list before its completion runs, so a completion that presents
        // another panel can grow the vector without invalidating the one being answered.
        Panel panel = std::move(panels.front());
        panels.erase(panels.begin());
        panel.completion(std::move(path));
    }
    std::vector<Panel> panels;
};

// Holds one shot at a time and lets no time pass by itself: a second start replaces the first
// shot, and the test decides when it goes off.
class FakeTimer : public AttentionTimer {
public:
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        this->delay = delay;
        pending = std::move(fire);
    }
    void cancel() override { pending = nullptr; }
    void fire()
    {
        // Emptied before the shot runs, so a shot that calls start() again keeps its new callback,
        // and a second fire() without a start does nothing.
        auto shot = std::exchange(pending, nullptr);
        if (shot)
            shot();
    }
    // Keeps the last delay asked for, even after cancel() or fire().
    std::chrono::milliseconds delay{0};
    std::function<void()> pending;
};

class FakeWindow : public AttentionWindow {
public:
    explicit FakeWindow(EventLog log = std::make_shared<QStringList>()) : _log(std::move(log)) {}
    bool isApplicationActive() const override { return active; }
    bool isMinimized() const override { return minimized; }
    int requestAttention() override
    {
        const int id = _next++;
        // The set shrinks on cancel while `requests` only grows: two alerts with the first
        // cancelled leave outstanding {2} and requests 2.
        outstanding.insert(id);
        ++requests;
        _log->append(QStringLiteral("alert %1").arg(id));
        return id;
    }
    void cancelAttention(int id) override
    {
        outstanding.remove(id);
        _log->append(QStringLiteral("cancel alert %1").arg(id));
    }
    void setActivationObserver(std::function<void(bool)> o) override { observer = std::move(o); }
    // The program moves to the front or the back.
    void setActive(bool value)
    {
        // Set before the observer is told, so an observer that asks isApplicationActive() gets the
        // new state.
        active = value;
        if (observer)
            observer(value);
    }

    bool active = true;
    bool minimized = false;
    int requests = 0;
    QSet<int> outstanding;
    std::function<void(bool)> observer;

private:
    EventLog _log;
    int _next = 1;
};

// Records what the platform asks of the receive side.
class FakeReceiveService : public PlatformReceiveService {
public:
    FakeReceiveService(LinuxTransferPlatform &platform, EventLog log) : _platform(platform), _log(std::move(log)) {}
    std::optional<ChannelMap> loadDefaultDestination() override { return std::nullopt; }
    void pickDestinationDirectory(channel::MethodResult result) override
    {
        const FilePanelSlot::Gone gone{QStringLiteral("file_unreadable"), QStringLiteral("The transfer platform is unavailable.")};
        // The completion ignores the path, so it answers success with an empty value whether a
        // folder was chosen or not.
        _platform.filePanels().present(FilePanelKind::DestinationFolder, std::move(result), gone,
                                       [](std::optional<QString>, channel::MethodResult &result) { result.success(ChannelValue()); });
    }
    void clearDefaultDestination() override { _log->append(QStringLiteral("clearDefault")); }
    // Takes no call: the receive calls are tested over the real service (host_receive tests).
    bool answersLater(const QString &, const ChannelMap &, channel::MethodResult &) override { return false; }
    void cleanUpReceivesOfDestination(const QString &token) override
    {
        _log->append(QStringLiteral("cleanUpReceives %1").arg(token));
    }
    void discardPartialReceive(const QString &transferId, bool deletePartial) override
    {
        _log->append(QStringLiteral("discardPartialReceive %1 %2").arg(transferId, deletePartial ? QStringLiteral("true") : QStringLiteral("false")));
    }
    void preserveFolderReceivesOnClose() override
    {
        // The counts are read at the moment of the call, as in "preserveFolderReceives sources=2
        // smoke=0", which shows how much the closing platform still held at this step.
        _log->append(QStringLiteral("preserveFolderReceives sources=%1 smoke=%2")
                         .arg(_platform.sources().size())
                         .arg(_platform.smokeFixtures().size()));
    }
    void dropReceiveHandlesOnClose() override { _log->append(QStringLiteral("dropReceiveHandles")); }

private:
    LinuxTransferPlatform &_platform;
    EventLog _log;
};

// A platform over its own temporary folders with fakes everywhere.
// One call of wend.transfer/platform on `platform`, its answer decoded; none when it was not
// answered within five seconds (some answers come once a write on the settings' writer is done).
inline std::optional<ChannelReply> callPlatform(LinuxTransferPlatform &platform, const QString &method,
                                                ChannelValue arguments = {})
{
    // Shared with the callback: an answer that comes after the wait was given up still writes into
    // living storage, not into a finished stack frame.
    auto reply = std::make_shared<std::optional<ChannelReply>>();
    platform.handlePlatformCall({method, std::move(arguments)}, channel::MethodResult([reply](QByteArray bytes) {
                                    *reply = channel::MessageCodec::decodeReply(bytes);
                                }));
    QDeadlineTimer deadline(5000);
    // A call answered at once skips the loop. Otherwise other queued events are handled here too,
    // so a call can move unrelated pending work forward.
    while (!*reply && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return *reply;
}

class PlatformFixture {
public:
    using ReceiveServiceFactory = decltype(LinuxTransferPlatformOptions::receiveServiceFactory);

    explicit PlatformFixture(bool withReceiveService = true) { build(withReceiveService); }
    // Builds with the receive side `factory` makes instead of the fake.
    explicit PlatformFixture(ReceiveServiceFactory factory) : receiveServiceFactory(std::move(factory)) { build(true); }
    // Builds over real activities instead of the fake.
    explicit PlatformFixture(std::function<std::unique_ptr<SystemActivities>()> activities)
        : activitiesFactory(std::move(activities))
    {
        build(true);
    }

    void build(bool withReceiveService = true)
    {
        // Must come first: the old platform closes while its window and log are still there and
        // before a second one opens the same settings file. The raw pointers to the old fakes are
        // stale from here until they are set again below.
        platform.reset();
        LinuxTransferPlatformOptions options;
        options.settings = std::make_shared<HostSettings>(root.filePath(QStringLiteral("config/host_settings.json")));
        options.applicationDataFolder = root.filePath(QStringLiteral("data"));
        options.cacheFolder = cacheFolder();
        options.temporaryFolder = root.filePath(QStringLiteral("tmp"));
        options.localePreferencesFile = root.filePath(QStringLiteral("config/preferences.json"));
        // Reads the field when asked, so a test can change preferredLanguages without a rebuild.
        options.preferredLanguages = [this] { return preferredLanguages; };
        if (activitiesFactory) {
            options.activities = activitiesFactory();
        } else {
            auto activitiesFake = std::make_unique<FakeActivities>(log);
            // The pointer is taken before ownership moves into the options. With an activities
            // factory given to the constructor there is no fake, and `activities` stays null.
            activities = activitiesFake.get();
            options.activities = std::move(activitiesFake);
        }
        auto presenterFake = std::make_unique<FakePresenter>();
        presenter = presenterFake.get();
        options.presenter = std::move(presenterFake);
        auto timerFake = std::make_unique<FakeTimer>();
        timer = timerFake.get();
        options.attentionTimer = std::move(timerFake);
        // Copied into the options here, so a change to `random` takes effect at the next build().
        if (random)
            options.random = random;
        // Three cases: the test's own factory, the fake when there is none, and with false the
        // option is left as it was constructed.
        if (withReceiveService && receiveServiceFactory) {
            options.receiveServiceFactory = receiveServiceFactory;
        } else if (withReceiveService) {
            EventLog shared = log;
            // The fake looks at the whole platform it belongs to, to record what close left.
            options.receiveServiceFactory = [shared](ReceiveServiceHost &host) {
                // The cast is unchecked and holds only while the host passed in is the
                // LinuxTransferPlatform itself.
                return std::make_unique<FakeReceiveService>(static_cast<LinuxTransferPlatform &>(host), shared);
            };
        }
        // Only the cache and temporary folders are made here; a test that writes into config or
        // data by hand makes the folder first.
        QDir().mkpath(cacheFolder());
        QDir().mkpath(root.filePath(QStringLiteral("tmp")));
        platform = std::make_unique<LinuxTransferPlatform>(std::move(options));
        // The window belongs to the fixture and is the same one after a rebuild, so its counts and
        // open alerts carry over.
        platform->setAttentionWindow(&window);
    }

    QString cacheFolder() const { return root.filePath(QStringLiteral("cache")); }
    QString path(const QString &relative) const { return root.filePath(relative); }

    // One call of wend.transfer/platform; none when it was not answered (yet).
    std::optional<ChannelReply> call(const QString &method, ChannelValue arguments = {})
    {
        return callPlatform(*platform, method, std::move(arguments));
    }
    // The success value of a call that must be answered with a map.
    ChannelMap callMap(const QString &method, ChannelValue arguments = {})
    {
        std::optional<ChannelReply> reply = call(method, std::move(arguments));
        // A refusal by the platform is a successful reply whose map has an errorCode, so it passes
        // here. No answer, an error reply or another type records a failure and gives an empty
        // map, and the test goes on.
        if (!reply || !reply->isSuccess() || !reply->value.isMap()) {
            ADD_FAILURE() << method.toStdString() << " did not answer a map";
            return {};
        }
        return reply->value.toMap();
    }
    ChannelMap operation(const QString &kind, ChannelMap arguments = {})
    {
        arguments.insert(QStringLiteral("kind"), kind);
        return callMap(QStringLiteral("performOperation"), arguments);
    }

    // A file of the given size in the test folder.
    QString writeFile(const QString &relative, qint64 size)
    {
        const QString file = root.filePath(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        // Opening for writing truncates, so writing the same path again with another size replaces
        // the file.
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, 'x'));
        return file;
    }

    // Declared first and so destroyed last: the folder goes only after the platform has closed its
    // files. `log` must also stay above `window`, whose initializer copies it.
    QTemporaryDir root;
    EventLog log = std::make_shared<QStringList>();
    QStringList preferredLanguages{QStringLiteral("en-US")};
    PlatformToken::RandomSource random;
    std::function<std::unique_ptr<SystemActivities>()> activitiesFactory;
    ReceiveServiceFactory receiveServiceFactory;
    FakeActivities *activities = nullptr;
    FakePresenter *presenter = nullptr;
    FakeTimer *timer = nullptr;
    FakeWindow window{log};
    // Declared last and so destroyed first, while the window, the log and the languages it refers
    // to still exist.
    std::unique_ptr<LinuxTransferPlatform> platform;
};

inline QString errorCode(const ChannelMap &map)
{
    return map.value(QStringLiteral("errorCode")).toString();
}
inline QString message(const ChannelMap &map)
{
    return map.value(QStringLiteral("message")).toString();
}

} // namespace wendro::host::test
