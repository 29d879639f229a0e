// The handshake's first frames from a peer: an even first byte plays the client's hello to a
// server, an odd one the server's answer to a client. The peer closes after its bytes.
#include "secure_channel.h"
#include "support/engine_test_identity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace asio = boost::asio;

namespace {

const wend::test::TestIdentity &identity()
{
    static const wend::test::TestIdentity id;
    return id;
}

// One side of the handshake against the peer's bytes. A completed handshake is impossible
// without the peer's key: nothing forged may pass.
asio::awaitable<void> shake(wend::SecureChannel &channel, bool server)
{
    if (server)
        co_await channel.acceptHandshake(identity().hello("fuzz"), identity().signer());
    else
        co_await channel.connectHandshake(identity().hello("fuzz"), identity().deviceId(), identity().signer());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    std::size_t done = 1;
    while (done < size) {
        const ssize_t n = ::write(fds[1], data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    asio::io_context io;
    // The channel speaks over any stream socket; the protocol tag only names the descriptor.
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    wend::SecureChannel channel(std::move(socket));
    channel.setOperationTimeout(std::chrono::seconds(5));
    const bool server = data[0] % 2 == 0;
    asio::co_spawn(io, shake(channel, server), [](std::exception_ptr) {});
    io.run();
    ::close(fds[1]);
    return 0;
}
