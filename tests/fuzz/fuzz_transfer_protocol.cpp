// One real transfer worker against a scripted hostile peer over a socketpair. The first byte
// chooses the worker (bit 0: it sends, else it receives), whether the transfer resumes (bit 1)
// and whether it is a folder of two files (bit 2). The rest is the peer's script: records of a
// length (u16, little-endian) and that many bytes, each sealed and sent as one message; the n-th
// record of length zero waits (a little) until the worker has said n messages. When the script is
// done the peer gives the worker a moment to answer, stops writing and reads until it closes. Whatever the peer says, the worker must
// end (never hang), and end without a crash or a sanitizer's complaint.
#include "unit/engine_core/fake_transfer_host.h"

#include "runtime.h"
#include "snapshot_feed.h"
#include "transfer_worker.h"

#include "support/temporary_folder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 64;

wend::OfferDescription offerOf(bool folder)
{
    wend::OfferDescription offer;
    offer.transferId = "0123456789abcdef0123456789abcdef";
    offer.fileName = folder ? "Docs" : "photo.jpg";
    offer.isFolder = folder;
    if (folder) {
        offer.directories = {"sub"};
        offer.files = {{"one.txt", kFileSize}, {"sub/two.txt", kFileSize}};
        offer.sizeBytes = 2 * kFileSize;
    } else {
        offer.sizeBytes = kFileSize;
    }
    return offer;
}

struct Setting {
    fs::path folder;
    std::intptr_t callback = 0;
};

const Setting &setting()
{
    static const Setting s = [] {
        // A stall ends within a fraction of a second instead of the usual half minute.
        ::setenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "200", 1);
        Setting made;
        // Removed when the process exits.
        static wendro::test::TemporaryFolder temporary("wend-fuzz-transfer");
        made.folder = temporary.path();
        wend::Runtime::instance().setPostMessage(&wend::FakeHost::post);
        made.callback = wend::Runtime::instance().registerCallback(7, 1);
        return made;
    }();
    return s;
}

// What the worker says, read on a thread of its own so that it never blocks on a full socket.
class Listener {
public:
    explicit Listener(wend::SealedStream &stream)
        : _thread([this, &stream] {
              try {
                  for (;;) {
                      stream.receive();
                      std::lock_guard lock(_mutex);
                      ++_heard;
                      _changed.notify_all();
                  }
              } catch (const std::exception &) {
              }
              std::lock_guard lock(_mutex);
              _closed = true;
              _changed.notify_all();
          })
    {
    }
    ~Listener() { _thread.join(); }

    // Waits (a little) until the worker has said `count` messages.
    void waitFor(int count)
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, 500ms, [&] { return _closed || _heard >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _heard = 0;
    bool _closed = false;
    std::thread _thread;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    const Setting &s = setting();
    const bool sends = data[0] & 1;
    const bool resume = data[0] & 2;
    const bool folder = data[0] & 4;
    const wend::OfferDescription offer = offerOf(folder);

    const fs::path work = s.folder / "run";
    fs::remove_all(work);
    fs::create_directories(work);
    wend::FakeHost host(work);
    host.sourcePath = (work / "source.bin").string();
    std::ofstream(host.sourcePath, std::ios::binary) << std::string(kFileSize, 'x');
    if (folder) {
        // A folder is sent member by member from below the folder the host answers for.
        fs::create_directories(work / "picked" / "sub");
        for (const auto &file : offer.files)
            std::ofstream(work / "picked" / file.relativePath, std::ios::binary) << std::string(kFileSize, 'x');
        host.setSourceFolder(work / "picked");
    }
    if (resume)
        host.heldBytes = std::string(10, 'x'); // what an interrupted transfer left
    wend::FakeHost::current = &host;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    const wend::Bytes one(32, 0x11);
    const wend::Bytes two(32, 0x22);
    wend::TransferWorker::Setup setup;
    setup.direction = sends ? wend::TransferWorker::Direction::send : wend::TransferWorker::Direction::receive;
    setup.fd = fds[0];
    setup.keys = wend::SessionKeys{one, two, 0, 0};
    setup.offer = offer;
    setup.resume = resume;
    setup.callback = std::make_shared<wend::CallbackLease>(s.callback);
    setup.feed = std::make_shared<wend::SnapshotFeed>(0, offer.sizeBytes, offer.fileCount());
    setup.sourceToken = "source";
    setup.destinationToken = "destination";
    setup.peerDeviceId = "the-peer";
    {
        wend::SealedStream peer(fds[1], wend::SessionKeys{two, one, 0, 0});
        auto worker = std::make_shared<wend::TransferWorker>(std::move(setup));
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        worker->start([done] { done->set_value(); });
        {
            Listener listener(peer);
            int waits = 0;
            try {
                for (std::size_t pos = 1; pos + 2 <= size;) {
                    const std::size_t length = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
                    pos += 2;
                    if (length == 0) {
                        listener.waitFor(++waits);
                        continue;
                    }
                    peer.send(data + pos, length);
                    pos += length;
                }
            } catch (const std::exception &) {
                // the worker closed the link
            }
            finished.wait_for(100ms);
            ::shutdown(fds[1], SHUT_WR);
            if (finished.wait_for(20s) != std::future_status::ready)
                std::abort(); // the worker hangs on what the peer said
        }
    }
    wend::FakeHost::current = nullptr;
    return 0;
}
