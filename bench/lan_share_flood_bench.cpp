// The link-share server's UI thread under a connection flood: sixteen client addresses each keep
// forty sockets open to the link and open a new one at once whenever the server closes one, so
// the server refuses connections as fast as the flood can make them. Meanwhile a browser-like
// client from an address of its own downloads the file again and again. Prints the longest gap
// of a 1 ms timer on the UI thread (the thread the server runs on) during the flood, with the
// goal (< 16 ms) as PASS/BELOW, beside the same timer's longest gap while the link sits idle for
// as long just before (the control); each gap with the UI thread's CPU time in it and its wait
// for a core. Also prints how many connections the flood made and how many downloads succeeded.
// Usage: lan_share_flood_bench   (WENDRO_BENCH_FLOOD_SECONDS: 10, WENDRO_BENCH_ADDRESSES: 16,
//                                 WENDRO_BENCH_SOCKETS: 40 per address, WENDRO_BENCH_FLOOD_THREADS: 4)
#include "gap_monitor.h"

#include "l10n/app_l10n.h"
#include "modules/lan_share/services/file_lan_share_readable_source.h"
#include "modules/lan_share/services/lan_share_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace wendro;
using namespace wendro::lan_share;
using wendro::bench::GapMonitor;

namespace {

constexpr double kGapGoalMs = 16.0;

class FileSources : public LanShareSourceRepository {
public:
    explicit FileSources(QString path) : _path(std::move(path)) {}
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource) override
    {
        co_return std::make_shared<FileLanShareReadableSource>(_path);
    }
    QCoro::Task<PreparedLanShareSource> prepare(peer_transfer::TransferFile, CancelCheck, Progress) override
    {
        throw std::logic_error("not part of the bench");
        co_return PreparedLanShareSource{};
    }
    QCoro::Task<void> disposePrepared(PreparedLanShareSource, bool) override { co_return; }
    QCoro::Task<void> releaseSourceToken(peer_transfer::TransferFile) override { co_return; }

private:
    QString _path;
};

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

sockaddr_in endpoint(const std::string &address, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return to;
}

// A socket bound to `from`, connecting (without waiting) to the server; -1 when none can be made.
int connectFrom(const std::string &from, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in source = endpoint(from, 0);
    const sockaddr_in to = endpoint("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One thread of the flood, for the addresses from `first` on, every `step`-th: each keeps
// `sockets` connections, and each one the server ends is replaced at once.
void flood(int first, int step, int addresses, std::uint16_t port, int sockets, const std::atomic<bool> &stop,
           std::atomic<long> &made)
{
    std::vector<std::string> from;
    for (int i = first; i < addresses; i += step)
        from.push_back("127.0.1." + std::to_string(10 + i));
    std::vector<pollfd> places(from.size() * static_cast<std::size_t>(sockets), pollfd{-1, POLLIN, 0});
    while (!stop.load()) {
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (places[i].fd < 0 && (places[i].fd = connectFrom(from[i % from.size()], port)) >= 0)
                made.fetch_add(1);
        }
        if (::poll(places.data(), places.size(), 5) <= 0)
            continue;
        for (pollfd &place : places) {
            if (place.fd < 0 || !(place.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char byte;
            const ssize_t got = ::recv(place.fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(place.fd);
                place.fd = -1;
            }
        }
    }
    for (pollfd &place : places) {
        if (place.fd >= 0)
            ::close(place.fd);
    }
}

// One download as a browser makes it, from `from`: whether the whole body arrived in time.
bool download(const std::string &from, std::uint16_t port, const std::string &path, qint64 size, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in source = endpoint(from, 0);
    const sockaddr_in to = endpoint("127.0.0.1", port);
    bool whole = false;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0
        && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: flood-bench\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string received;
            char chunk[65536];
            QElapsedTimer clock;
            clock.start();
            for (ssize_t got; clock.elapsed() < timeoutMs && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                received.append(chunk, static_cast<std::size_t>(got));
            const std::size_t headEnd = received.find("\r\n\r\n");
            whole = received.rfind("HTTP/1.1 200", 0) == 0 && headEnd != std::string::npos
                && static_cast<qint64>(received.size() - headEnd - 4) == size;
        }
    }
    ::close(fd);
    return whole;
}

// Runs the event loop for `span` with the UI thread watched; the longest gap.
GapMonitor &watch(GapMonitor &gaps, std::chrono::milliseconds span)
{
    gaps.start();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < span.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    gaps.stop();
    return gaps;
}

template<typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    [](QCoro::Task<T> t, std::optional<T> &out, std::exception_ptr &error) -> QCoro::Task<void> {
        try {
            out = co_await std::move(t);
        } catch (...) {
            error = std::current_exception();
        }
    }(std::move(task), result, failure);
    while (!result && !failure)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The refusal log lines are the server's own business; the bench prints its figures only.
    QLoggingCategory::setFilterRules(QStringLiteral("wendro.lanshare*=false"));
    const int seconds = envInt("WENDRO_BENCH_FLOOD_SECONDS", 10);
    const int addresses = envInt("WENDRO_BENCH_ADDRESSES", 16);
    const int perAddress = envInt("WENDRO_BENCH_SOCKETS", 40);
    const int threads = std::min(envInt("WENDRO_BENCH_FLOOD_THREADS", 4), addresses);

    QTemporaryDir work;
    if (!work.isValid())
        qFatal("no temporary folder");
    const QString path = work.filePath(QStringLiteral("shared.bin"));
    constexpr qint64 kSize = 200000;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(kSize, 'w')) != kSize)
            qFatal("cannot write %s", qPrintable(path));
    }
    PreparedLanShareSource prepared;
    prepared.sha256 = QStringLiteral("00");
    prepared.sizeBytes = kSize;
    prepared.downloadName = QStringLiteral("shared.bin");
    prepared.source.displayName = prepared.downloadName;
    prepared.source.sizeBytes = kSize;
    prepared.fileIdentity = FileLanShareReadableSource::measure(path);

    LanShareServer server(std::make_shared<FileSources>(path), [](bool) {},
                          []() -> const l10n::AppLocalizations & { return l10n::appLocalizationsFor(QStringLiteral("en")); });
    const LanShareSession session =
        awaitTask(server.start(LanNetworkAddress{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}, prepared));
    const std::uint16_t port = server.port();
    const std::string linkPath = "/s/" + session.token.toStdString();

    // The control: the same timer while the link sits idle for as long.
    GapMonitor idle;
    watch(idle, std::chrono::seconds(seconds));

    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < threads; ++i)
        flooders.emplace_back(flood, i, threads, addresses, port, perAddress, std::cref(stop), std::ref(made));
    std::atomic<int> tried{0};
    std::atomic<int> served{0};
    std::atomic<bool> browserDone{false};
    std::thread browser([&] {
        // The flood first takes every place it may.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; !stop.load(); ++i) {
            // Five devices, as many as a link serves: each is known to it after its first download.
            const bool whole = download("127.0.2." + std::to_string(10 + i % 5), port, linkPath, kSize, 8000);
            if (stop.load())
                break;
            tried.fetch_add(1);
            served.fetch_add(whole ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        browserDone = true;
    });
    GapMonitor during;
    watch(during, std::chrono::seconds(seconds));
    stop = true;
    for (std::thread &flooder : flooders)
        flooder.join();
    // The browser's last download may still wait for its answer: the loop runs until it ends.
    while (!browserDone.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    browser.join();

    std::printf("flood of %d addresses x %d sockets (%d threads) for %d s: %ld connections made (%.0f/s); downloads served %d/%d\n",
                addresses, perAddress, threads, seconds, made.load(), double(made.load()) / seconds, served.load(), tried.load());
    std::printf("longest UI gap during the flood %.1f ms (its CPU %.1f ms, wait for a core %.1f ms; most CPU in one gap "
                "%.1f ms); idle control %.1f ms (CPU %.1f ms, wait %.1f ms); goal < %.0f ms: %s\n",
                during.longestMs(), during.longestCpuMs(), during.longestWaitMs(), during.mostCpuMs(), idle.longestMs(),
                idle.longestCpuMs(), idle.longestWaitMs(), kGapGoalMs, during.longestMs() < kGapGoalMs ? "PASS" : "BELOW");
    std::fflush(stdout);
    awaitTask([](LanShareServer &s) -> QCoro::Task<bool> {
        co_await s.dispose();
        co_return true;
    }(server));
    return 0;
}
