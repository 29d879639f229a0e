// Sealed frames on a transfer's blocking socket, byte for byte: what the stream writes is the
// frame that OpenSSL's one-shot AES-256-GCM seals (length as additional data, the counter as
// nonce), whatever size the message has against the pieces the stream seals and opens it in; a
// frame altered in any piece is refused and gives nothing of its text.
#include "mapped_source.h"
#include "sealed_stream.h"
#include "transfer_protocol.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wend {
namespace {

using Raw = std::vector<std::uint8_t>;

const Bytes kKeyOne(32, 0x11);
const Bytes kKeyTwo(32, 0x22);

// The frame README's layout gives for `message` sealed with `key` under `counter`, sealed here in
// one call, apart from the stream's code.
Raw referenceFrame(const Bytes &key, std::uint64_t counter, const Raw &message)
{
    const auto length = static_cast<std::uint32_t>(message.size() + 16);
    Raw frame(4 + length);
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, frame.data(), 4), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, frame.data() + 4, &n, message.data(), static_cast<int>(message.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, frame.data() + 4 + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 4 + message.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return frame;
}

Raw messageOf(std::size_t size, std::uint8_t seed)
{
    Raw message(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return message;
}

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    int fds[2] = {-1, -1};
};

// Everything the stream writes while `sends` uses it, read from the other end until it is gone.
Raw writtenBy(std::uint64_t firstCounter, const std::function<void(SealedStream &)> &sends)
{
    SocketPair pair;
    Raw raw;
    std::thread reader([&raw, fd = pair.fds[1]] {
        std::uint8_t chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            raw.insert(raw.end(), chunk, chunk + n);
        ::close(fd);
    });
    {
        SealedStream stream(pair.fds[0], SessionKeys{kKeyOne, kKeyTwo, firstCounter, 0});
        sends(stream);
    }
    reader.join();
    return raw;
}

// Everything the stream writes for `messages`.
Raw writtenBy(std::uint64_t firstCounter, const std::vector<Raw> &messages)
{
    return writtenBy(firstCounter, [&messages](SealedStream &stream) {
        for (const Raw &message : messages)
            stream.send(message.data(), message.size());
    });
}

Raw concatenated(Raw first, const Raw &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A file holding `content` in the temporary folder, open for reading and writing; removed at the end.
struct ScratchFile {
    explicit ScratchFile(const Raw &content)
    {
        std::string name = "/tmp/wend-mapped-XXXXXX";
        fd = ::mkstemp(name.data());
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    ~ScratchFile()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    int fd = -1;
    std::string path;
};

// A stream reading `raw` as it arrives from its peer, written by a thread of its own.
struct RawPeer {
    explicit RawPeer(Raw raw) : bytes(std::move(raw))
    {
        stream = std::make_unique<SealedStream>(pair.fds[1], SessionKeys{kKeyTwo, kKeyOne, 0, 0});
        writer = std::thread([this, fd = pair.fds[0]] {
            // Pieces of odd sizes, so that frames and pieces never line up with what one read takes.
            for (std::size_t done = 0, step = 1; done < bytes.size(); step = step * 7 % 100003 + 1) {
                const ssize_t n = ::send(fd, bytes.data() + done, std::min(step, bytes.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~RawPeer()
    {
        stream.reset(); // unblocks a writer still waiting for room
        writer.join();
    }
    SocketPair pair;
    Raw bytes;
    std::unique_ptr<SealedStream> stream;
    std::thread writer;
};

class FrameSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameSizes, AreSealedAsOneFrameAndOpenedAsSent)
{
    const std::size_t size = GetParam();
    const std::vector<Raw> messages{messageOf(size, 1), messageOf(size, 2)};
    const Raw written = writtenBy(41, messages);
    Raw expected = referenceFrame(kKeyOne, 41, messages[0]);
    const Raw second = referenceFrame(kKeyOne, 42, messages[1]);
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the frames differ from the reference";

    RawPeer peer(referenceFrame(kKeyOne, 0, messages[0]));
    Buffer got;
    peer.stream->receive(got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), messages[0].begin(), messages[0].end()));
}

INSTANTIATE_TEST_SUITE_P(Table, FrameSizes,
                         ::testing::Values(1, 17, kSealedPiece - 1, kSealedPiece, kSealedPiece + 1, 3 * kSealedPiece + 5,
                                           kDataChunk + 1, kMaxSealedFrame - 16));

// A message whose head and body lie apart (the body in a mapped file) is the same frame as the
// message in one piece, whatever the body's size up to one piece; a larger body is refused.
class MappedBodies : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MappedBodies, AreSealedAsTheWholeMessage)
{
    const Raw head{static_cast<std::uint8_t>(MessageType::data)};
    const Raw body = messageOf(GetParam(), 5);
    ScratchFile file(body.empty() ? Raw{0} : body);
    const auto window = MappedWindow::map(file.fd, 0, std::max<std::size_t>(body.size(), 1));
    ASSERT_TRUE(window);
    const Raw written = writtenBy(7, [&](SealedStream &stream) {
        stream.send(head.data(), head.size(), window->data(), body.size());
        stream.send(head.data(), head.size(), window->data(), body.size());
    });
    const Raw whole = concatenated(head, body);
    EXPECT_TRUE(written == concatenated(referenceFrame(kKeyOne, 7, whole), referenceFrame(kKeyOne, 8, whole)))
        << "the frames differ from the reference";
}

INSTANTIATE_TEST_SUITE_P(Table, MappedBodies, ::testing::Values(0, 1, 4096, kSealedPiece - 1, kSealedPiece));

TEST(MappedBodies, LargerThanOnePieceAreRefusedWithNothingWritten)
{
    const Raw head{static_cast<std::uint8_t>(MessageType::data)};
    const Raw body = messageOf(kSealedPiece + 1, 6);
    const Raw after = messageOf(40, 7);
    const Raw written = writtenBy(3, [&](SealedStream &stream) {
        EXPECT_THROW(stream.send(head.data(), head.size(), body.data(), body.size()), std::invalid_argument);
        stream.send(after.data(), after.size());
    });
    EXPECT_TRUE(written == referenceFrame(kKeyOne, 3, after));
}

// A body whose file became shorter since it was mapped cannot be read: the send fails before any
// byte of its frame is written, and the next message takes the frame's place, under its counter,
// so the peer reads it as the next frame. Again and again (the lost page is caught every time).
TEST(MappedBodies, WhosePagesAreGoneLeaveNothingOfTheirFrame)
{
    const Raw head{static_cast<std::uint8_t>(MessageType::data)};
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const Raw body = messageOf(4 * page, 8);
    ScratchFile file(body);
    const auto window = MappedWindow::map(file.fd, 0, body.size());
    ASSERT_TRUE(window);
    ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(page)), 0);
    const Raw first = messageOf(30, 9);
    const Raw written = writtenBy(11, [&](SealedStream &stream) {
        for (int i = 0; i < 3; ++i)
            EXPECT_THROW(stream.send(head.data(), head.size(), window->data(), body.size()), FrameDataLost);
        stream.send(first.data(), first.size());
        EXPECT_THROW(stream.send(head.data(), head.size(), window->data() + page, page), FrameDataLost);
        // What the file still holds is sent as ever.
        stream.send(head.data(), head.size(), window->data(), page);
    });
    const Raw kept = concatenated(head, Raw(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(page)));
    EXPECT_TRUE(written == concatenated(referenceFrame(kKeyOne, 11, first), referenceFrame(kKeyOne, 12, kept)));
}

class AlteredFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AlteredFrames, AreRefusedWithNothingOfTheirText)
{
    const Raw message = messageOf(3 * kSealedPiece + 5, 3);
    Raw frame = referenceFrame(kKeyOne, 0, message);
    const std::size_t at = GetParam() < frame.size() ? GetParam() : frame.size() - 1;
    frame[at] ^= 0x40;
    RawPeer peer(frame);
    Buffer got(7, 0xAA);
    EXPECT_THROW(peer.stream->receive(got), AuthenticationFailed);
    EXPECT_TRUE(got.empty());
}

// The first byte of the text, one in a middle piece, the last byte of the text, the tag (the
// index past the end stands for the tag's last byte).
INSTANTIATE_TEST_SUITE_P(Table, AlteredFrames,
                         ::testing::Values(4, 4 + 2 * kSealedPiece + 9, 4 + 3 * kSealedPiece + 4, 4 + 3 * kSealedPiece + 5,
                                           std::size_t(-1)));

// The progress deadline does not run while this side works on a step of its own (its host's
// commit), although a thread of it waits for the silent peer meanwhile; before and after that
// step a peer that sends nothing is ended within a window or two.
TEST(ProgressDeadline, StandsStillWhileThisSideDoesItsOwnWork)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr auto kWindow = 200ms;
    SocketPair pair;
    SealedStream mine(pair.fds[0], SessionKeys{kKeyOne, kKeyTwo, 0, 0});
    SealedStream peer(pair.fds[1], SessionKeys{kKeyTwo, kKeyOne, 0, 0});
    mine.setProgressDeadline(kWindow, 64 * 1024);

    const Raw hello = messageOf(100, 7);
    Buffer received;
    bool stalled = false;
    std::thread waiter([&] {
        try {
            mine.receive(received);
        } catch (const LinkClosed &) {
            stalled = true;
        }
    });
    {
        // Five windows of this side's own work, the peer silent all the while.
        const SealedStream::OwnWork working(mine);
        std::this_thread::sleep_for(5 * kWindow);
        peer.send(hello.data(), hello.size());
    }
    waiter.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(Raw(received.begin(), received.end()), hello);

    const auto start = Clock::now();
    EXPECT_THROW(mine.receive(received), LinkStalled);
    EXPECT_LT(Clock::now() - start, 20 * kWindow) << "a freeze guard: ended within a window or two";
}

} // namespace
} // namespace wend
