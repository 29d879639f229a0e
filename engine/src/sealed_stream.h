#pragma once

// The secure channel's framing on a plain blocking socket, for the transfer threads: each frame
// is its length (u32, little-endian), the AES-256-GCM ciphertext and the 16-byte tag, with the
// length as additional data and the per-direction counter as nonce. Sending and receiving may
// run on two threads at once; each direction on one thread at a time.
#include "secure_channel.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace wend {

// The connection ended or broke.
class LinkClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SealedStream {
public:
    // Takes ownership of the blocking socket descriptor.
    SealedStream(int fd, const SessionKeys &keys);
    ~SealedStream();
    SealedStream(const SealedStream &) = delete;
    SealedStream &operator=(const SealedStream &) = delete;

    // Seals `message` (its first byte is the message type) and writes the frame.
    void send(const Bytes &message);
    // Reads and opens the next frame; LinkClosed at the end, AuthenticationFailed when forged.
    Bytes receive();

    // Wakes a blocked receive (it then sees the end of the stream); callable from any thread.
    void shutdownReceive();
    // Ends the connection both ways; callable from any thread.
    void shutdownBoth();

private:
    void readExactly(std::uint8_t *data, std::size_t size);
    void writeAll(const std::uint8_t *data, std::size_t size);

    int _fd;
    EVP_CIPHER_CTX *_seal = nullptr;
    EVP_CIPHER_CTX *_open = nullptr;
    std::uint64_t _sendCounter;
    std::uint64_t _receiveCounter;
    Bytes _out;
    Bytes _in;
};

// A blocking descriptor of its own for an established asio socket, which is then closed.
int takeDescriptor(boost::asio::ip::tcp::socket &socket);

} // namespace wend
