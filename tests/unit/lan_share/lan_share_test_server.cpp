// A link-share server over one local file, driven through stdin and reporting on stdout as JSON
// lines, for the conformance tests (real curl, wget and raw sockets against the real server) and
// the benchmark.
//
// Options: --file PATH (required) [--name NAME] [--lang zh|en] [--chunked] [--stall-monitor]
//          [--head-deadline-ms N] [--idle-ms N] [--stall-ms N] [--max-connections N]
//          [--max-connections-per-address N] [--linger-ms N]
// Commands: advance <ms> (moves the monotonic and the boot clock on), suspend <ms> (moves only
//           the boot clock on, as a machine that slept), stop, restart, lang zh|en, stall,
//           stall start, stall stop, rss, dispose, quit. The UI-thread stall monitor (a 1 ms
//           timer) runs from --stall-monitor or `stall start` until `stall stop`; `stall` reports
//           the longest stall since the last report.
// Events: started, snapshot, active, stall, rss, disposed, error.
#include "l10n/app_l10n.h"
#include "modules/lan_share/services/file_lan_share_readable_source.h"
#include "modules/lan_share/services/lan_share_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace wendro::lan_share;

namespace {

// Serves the file through the chunk stream only, as a source without a descriptor would.
class ChunkOnlySource : public LanShareReadableSource {
public:
    // Length, stream and identity are passed on to the file source. Whatever else the base class
    // offers keeps its default here, and that is what takes the server down the chunk path.
    explicit ChunkOnlySource(QString path) : _file(std::move(path)) {}
    QCoro::Task<std::int64_t> length() override { return _file.length(); }
    QCoro::AsyncGenerator<QByteArray> openRead(std::int64_t start, std::optional<std::int64_t> end) override
    {
        return _file.openRead(start, end);
    }
    std::optional<LanShareFileIdentity> fileIdentity() override { return _file.fileIdentity(); }

private:
    FileLanShareReadableSource _file;
};

class TestSources : public LanShareSourceRepository {
public:
    TestSources(QString path, bool chunked) : _path(std::move(path)), _chunked(chunked) {}
    // Each download gets a source object of its own, so parallel downloads share no read position.
    // The prepared value is ignored, as the path is fixed for the whole run.
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource) override
    {
        if (_chunked)
            co_return std::make_shared<ChunkOnlySource>(_path);
        co_return std::make_shared<FileLanShareReadableSource>(_path);
    }
    // Preparing and releasing belong to the application, not to this server.
    QCoro::Task<PreparedLanShareSource> prepare(wendro::peer_transfer::TransferFile, CancelCheck, Progress) override
    {
        // The co_return below is not reached, but it makes this function a coroutine. The
        // exception is then kept in the task and comes out when the task is awaited, not at the
        // call.
        throw std::logic_error("not part of the test server");
        co_return PreparedLanShareSource{};
    }
    // The served file belongs to whoever started the program, so disposing must not delete it.
    QCoro::Task<void> disposePrepared(PreparedLanShareSource, bool) override { co_return; }
    QCoro::Task<void> releaseSourceToken(wendro::peer_transfer::TransferFile) override { co_return; }

private:
    QString _path;
    bool _chunked;
};

// An event is one line, because dump without an indent writes no line breaks and escapes those
// inside strings. The flush is needed since stdout to a pipe is buffered in blocks, and the driver
// would otherwise wait for an event that was already printed.
void print(const nlohmann::ordered_json &event)
{
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// Missing values are written as null, so a reader finds the same keys in every snapshot. The
// ordered JSON type keeps them in the order of assignment.
nlohmann::ordered_json snapshotJson(const LanShareServerSnapshot &snapshot)
{
    nlohmann::ordered_json out;
    out["event"] = "snapshot";
    out["active"] = snapshot.isActive;
    out["stopReason"] = snapshot.stopReason ? nlohmann::ordered_json(text(lanShareStopReasonName(*snapshot.stopReason))) : nullptr;
    out["sessionId"] = snapshot.session ? nlohmann::ordered_json(text(snapshot.session->id)) : nullptr;
    // Set to an array outright, so that a snapshot without downloads gives [] and not null.
    out["downloads"] = nlohmann::ordered_json::array();
    for (const LanShareDownloadRecord &record : snapshot.downloads) {
        nlohmann::ordered_json r;
        r["id"] = text(record.id);
        r["clientAddress"] = text(record.clientAddress);
        r["userAgent"] = text(record.userAgent);
        r["status"] = text(lanShareDownloadStatusName(record.status));
        r["transferredBytes"] = record.transferredBytes;
        r["totalBytes"] = record.totalBytes;
        r["message"] = record.message ? nlohmann::ordered_json(text(*record.message)) : nullptr;
        r["startedAt"] = record.startedAt.toMSecsSinceEpoch();
        out["downloads"].push_back(r);
    }
    return out;
}

long residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:   5120 kB" loses its first six characters and the blanks, and the
        // first word left is 5120. The result is -1 when the file cannot be opened or has no such
        // line.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString path;
    QString name;
    QString language = QStringLiteral("en");
    bool chunked = false;
    bool stallMonitor = false;
    LanShareServerLimits limits;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // The argument that follows, or an empty text at the end of the list. Options that take a
        // value also step i over it, so a value that looks like an option is not read as one.
        // Arguments that match no option are skipped.
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (arg == QLatin1String("--file")) {
            path = next, ++i;
        } else if (arg == QLatin1String("--name")) {
            name = next, ++i;
        } else if (arg == QLatin1String("--lang")) {
            language = next, ++i;
        } else if (arg == QLatin1String("--chunked")) {
            chunked = true;
        } else if (arg == QLatin1String("--stall-monitor")) {
            stallMonitor = true;
        } else if (arg == QLatin1String("--head-deadline-ms")) {
            // Text that is not a number reads as 0. Limits whose option is not given keep the
            // server's defaults.
            limits.headDeadline = std::chrono::milliseconds(next.toLongLong()), ++i;
        } else if (arg == QLatin1String("--idle-ms")) {
            limits.idleTimeout = std::chrono::milliseconds(next.toLongLong()), ++i;
        } else if (arg == QLatin1String("--stall-ms")) {
            limits.stallTimeout = std::chrono::milliseconds(next.toLongLong()), ++i;
        } else if (arg == QLatin1String("--max-connections")) {
            limits.maxConnections = next.toInt(), ++i;
        } else if (arg == QLatin1String("--max-connections-per-address")) {
            limits.maxConnectionsPerAddress = next.toInt(), ++i;
        } else if (arg == QLatin1String("--linger-ms")) {
            limits.lingerTimeout = std::chrono::milliseconds(next.toLongLong()), ++i;
        }
    }
    if (path.isEmpty()) {
        std::cerr << "usage: lan_share_test_server --file PATH [options]\n";
        return 2;
    }

    // Filled in by hand, as TestSources cannot prepare anything. Digest, size and identity are
    // taken once, and a restart uses the same values again.
    PreparedLanShareSource prepared;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::cerr << "cannot open " << path.toStdString() << "\n";
            return 2;
        }
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        // Reading in blocks of 4 MiB keeps memory use flat for large files, which matters when the
        // resident size is measured. The block need not be cleared, since just the bytes read are
        // hashed.
        QByteArray block(4 << 20, Qt::Uninitialized);
        for (qint64 got; (got = file.read(block.data(), block.size())) > 0;)
            EVP_DigestUpdate(context, block.constData(), static_cast<size_t>(got));
        unsigned char digest[32];
        EVP_DigestFinal_ex(context, digest, nullptr);
        EVP_MD_CTX_free(context);
        prepared.sha256 = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 32).toHex());
        prepared.sizeBytes = file.size();
    }
    prepared.downloadName = name.isEmpty() ? QFileInfo(path).fileName() : name;
    prepared.source.displayName = prepared.downloadName;
    prepared.source.sizeBytes = prepared.sizeBytes;
    prepared.fileIdentity = FileLanShareReadableSource::measure(path);

    // The offsets are shared pointers because the clock's functions are copied into the server
    // while the commands below go on changing the same two values.
    auto offset = std::make_shared<std::chrono::milliseconds>(0);
    auto slept = std::make_shared<std::chrono::milliseconds>(0);
    LanShareClock clock;
    clock.monotonic = [offset] { return std::chrono::steady_clock::now() + *offset; };
    // After advance 1000 and suspend 5000 the monotonic clock is 1 second ahead and this one 6
    // seconds, as on a machine that slept for 5.
    clock.sinceBoot = [offset, slept] { return wendro::core::sinceBoot() + *offset + *slept; };
    // The language is looked up at each call and held by reference, so the lang command works on a
    // running server. The variable is declared before the server and so outlives it.
    auto messages = [&language]() -> const wendro::l10n::AppLocalizations & { return wendro::l10n::appLocalizationsFor(language); };

    LanShareServer server(std::make_shared<TestSources>(path, chunked),
                          [](bool active) { print({{"event", "active"}, {"value", active}}); }, messages, clock, limits);
    QObject::connect(&server, &LanShareServer::snapshots, &server, [](const LanShareServerSnapshot &s) { print(snapshotJson(s)); });

    // This coroutine uses its captures after it has been suspended. That works because the lambda
    // is a named local that lives until main returns; a temporary one would be gone by then.
    auto startLink = [&]() -> QCoro::Task<void> {
        try {
            // Listening on the loopback address keeps the test server out of reach of other
            // machines.
            const LanShareSession session = co_await server.start(LanNetworkAddress{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}, prepared);
            nlohmann::ordered_json event;
            event["event"] = "started";
            event["url"] = text(session.url);
            event["port"] = server.port();
            event["token"] = text(session.token);
            event["sessionId"] = text(session.id);
            event["sha256"] = text(prepared.sha256);
            event["expiresAt"] = session.expiresAt.toMSecsSinceEpoch();
            print(event);
        } catch (const std::exception &error) {
            // A failed start is reported as an event, so the driver can tell it from a start that
            // is just slow.
            print({{"event", "error"}, {"message", error.what()}});
        }
    };

    // The longest gap between two turns of the event loop beyond the timer's own interval.
    QElapsedTimer sinceTick;
    qint64 longestStallUs = 0;
    QTimer tick;
    // A coarse timer may be late by its own tolerance, and that lateness would be counted as a
    // stall.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        const qint64 gap = sinceTick.nsecsElapsed() / 1000;
        sinceTick.restart();
        // The gap is in microseconds and the timer's interval is 1000 of them, so a gap of 6500
        // gives a stall of 5500, printed as 5.5 ms. A tick that comes early gives a negative
        // number, which the maximum drops.
        longestStallUs = std::max(longestStallUs, gap - 1000);
    });
    // The elapsed timer has to run before the first tick reads it. Calling this again while the
    // monitor runs just begins a new measurement.
    auto startMonitor = [&] {
        longestStallUs = 0;
        sinceTick.start();
        tick.start();
    };
    // The set-up from here to the first turn of the event loop counts as a gap too. A driver that
    // wants to leave it out asks for one stall report first.
    if (stallMonitor)
        startMonitor();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray buffered;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        // One read for each notification: there is data now, but a second read could block the
        // event loop and with it the server.
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            // At the end of input the notifier would fire again and again, so it is switched off.
            // Quitting here also means that the server ends with its driver when the pipe closes.
            input.setEnabled(false);
            app.quit();
            return;
        }
        buffered.append(chunk, got);
        qsizetype newline;
        // A read may bring several commands or a part of one. From "advance 500\nsto" the first
        // line is carried out, and "sto" waits in the buffer for the rest.
        while ((newline = buffered.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = buffered.left(newline).trimmed().split(' ');
            buffered.remove(0, newline + 1);
            // value gives an empty array where a word is missing, so a blank line matches no
            // command and a missing number counts as 0.
            const QByteArray command = words.value(0);
            if (command == "advance") {
                *offset += std::chrono::milliseconds(words.value(1).toLongLong());
                // Just the clock that the server reads has moved. Qt's own timers go on in real
                // time, so a deadline is noticed when the server next looks at its clock.
                print({{"event", "advanced"}});
            } else if (command == "suspend") {
                *slept += std::chrono::milliseconds(words.value(1).toLongLong());
                print({{"event", "suspended"}});
            } else if (command == "stop") {
                // What the tasks use comes in as parameters: a temporary lambda's captures are
                // gone by the time its coroutine resumes.
                [](LanShareServer &server) -> QCoro::Task<void> {
                    // The event is printed after the stop has been awaited, so a driver that reads
                    // it knows that the stop is complete.
                    co_await server.stop(LanShareStopReason::manual);
                    print({{"event", "stopped"}});
                }(server);
            } else if (command == "restart") {
                // startLink can be passed by reference because it is a local of main and outlives
                // the task. The old session is stopped before the new one starts, and the new one
                // reports itself with a started event.
                [](LanShareServer &server, const decltype(startLink) &startLink) -> QCoro::Task<void> {
                    co_await server.stop(LanShareStopReason::manual);
                    co_await startLink();
                }(server, startLink);
            } else if (command == "lang") {
                language = QString::fromLatin1(words.value(1));
                print({{"event", "lang"}});
            } else if (command == "stall" && words.value(1) == "start") {
                // The two forms with a second word have to be tested before the bare stall, which
                // would otherwise take them as well.
                startMonitor();
                print({{"event", "stall"}, {"maxMs", 0.0}});
            } else if (command == "stall" && words.value(1) == "stop") {
                tick.stop();
                print({{"event", "stall"}, {"maxMs", double(longestStallUs) / 1000.0}});
                longestStallUs = 0;
            } else if (command == "stall") {
                print({{"event", "stall"}, {"maxMs", double(longestStallUs) / 1000.0}});
                // Clearing the value makes each report cover just the time since the one before.
                // With the monitor off, a bare stall therefore reports 0.
                longestStallUs = 0;
            } else if (command == "rss") {
                print({{"event", "rss"}, {"kb", residentKilobytes()}});
            } else if (command == "dispose") {
                [](LanShareServer &server) -> QCoro::Task<void> {
                    co_await server.dispose();
                    print({{"event", "disposed"}});
                }(server);
            } else if (command == "quit") {
                // This only asks the event loop to end. Commands already in the buffer are still
                // carried out before the handler returns.
                app.quit();
            }
        }
    });

    // The coroutine runs up to its first suspension right here and goes on once the event loop
    // turns. The task is dropped, which QCoro allows: the coroutine finishes all the same.
    startLink();
    const int code = app.exec();
    return code;
}
