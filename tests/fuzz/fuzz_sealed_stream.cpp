// Sealed frames on a transfer's blocking socket. An even first byte: the rest arrives as raw
// bytes from the peer and is read frame by frame until the stream refuses or ends. An odd one:
// the rest is cut into messages (a length byte, then that many bytes), sealed by one stream and
// opened by the other, which must give back every message as it was sent.
#include "sealed_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

wend::SessionKeys keysOf(bool sending)
{
    const wend::Bytes a(32, 0x11);
    const wend::Bytes b(32, 0x22);
    return sending ? wend::SessionKeys{a, b, 0, 0} : wend::SessionKeys{b, a, 0, 0};
}

void readRaw(const std::uint8_t *data, std::size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fds[1], data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    wend::SealedStream stream(fds[0], keysOf(false));
    try {
        for (;;)
            stream.receive();
    } catch (const std::exception &) {
    }
}

void roundTrip(const std::uint8_t *data, std::size_t size)
{
    std::vector<wend::Bytes> messages;
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t n = std::min<std::size_t>(data[pos] + 1u, size - pos - 1);
        messages.emplace_back(data + pos + 1, data + pos + 1 + n);
        pos += 1 + n;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    wend::SealedStream sender(fds[0], keysOf(true));
    wend::SealedStream receiver(fds[1], keysOf(false));
    for (const auto &message : messages) {
        if (message.empty())
            continue;
        sender.send(message);
        const wend::Buffer got = receiver.receive();
        if (!std::equal(got.begin(), got.end(), message.begin(), message.end()))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A socket's buffer holds what one input sends without a reader.
    if (size == 0 || size > 64 * 1024)
        return 0;
    if (data[0] % 2 == 0)
        readRaw(data + 1, size - 1);
    else
        roundTrip(data + 1, size - 1);
    return 0;
}
