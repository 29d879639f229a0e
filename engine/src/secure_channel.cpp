/*
 * Turns a TCP socket into an authenticated, encrypted message channel. The two sides exchange
 * hellos carrying fresh X25519 keys, sign the hash of both hellos with their Ed25519 identity
 * keys, and derive one AES-256-GCM key per direction from the shared secret. After that, messages
 * are sealed under a per-direction counter, so a handshake has to finish before the first send or
 * receive, and both ends must process frames in the same order. Handshake and sealed frames share
 * one framing, a 4-byte little-endian length and then the body. Connecting, reading and writing
 * each run under a timer that cancels the socket when the peer takes too long.
 */
#include "secure_channel.h"

#include "identity.h"

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace wend {

namespace asio = boost::asio;

namespace {

constexpr char kMagic[4] = {'W', 'N', 'D', 'H'};
constexpr std::uint8_t kVersion = 1;
// Signed ahead of the transcript hash, so a signature made with the same identity key for another
// purpose cannot pass as a handshake signature. Both ends must use identical bytes.
constexpr char kSignaturePrefix[] = "wendro-lan transport handshake v1";

struct PkeyDeleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey newX25519()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                      &EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw std::runtime_error("X25519 key generation failed");
    return Pkey(key);
}

Bytes rawPublic(EVP_PKEY *key)
{
    Bytes out(32);
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32)
        throw std::runtime_error("X25519 public key export failed");
    return out;
}

// Computes the 32-byte shared secret. The peer's key is input from the network, so a failure here
// is reported as AuthenticationFailed rather than as a local error.
Bytes x25519(EVP_PKEY *mine, const Bytes &theirs)
{
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), theirs.size()));
    if (!peer)
        throw AuthenticationFailed("invalid ephemeral key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine, nullptr), &EVP_PKEY_CTX_free);
    Bytes shared(32);
    std::size_t len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1
        || EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32)
        throw AuthenticationFailed("key agreement failed");
    // Certain low-order public keys give an all-zero result whatever our private key is. Accepting
    // it would produce channel keys that anyone could compute.
    bool allZero = true;
    for (auto b : shared)
        allZero = allZero && b == 0;
    if (allZero)
        throw AuthenticationFailed("degenerate ephemeral key");
    return shared;
}

// Extracts and expands `ikm` into 32 bytes, the size of an AES-256 key. Different `info` strings
// give independent keys from the same secret and salt.
Bytes hkdf(const Bytes &ikm, const Bytes &salt, const std::string &info)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                      &EVP_PKEY_CTX_free);
    Bytes out(32);
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1
        || EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1
        || EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char *>(info.data()),
                                       static_cast<int>(info.size()))
               != 1
        || EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1)
        throw std::runtime_error("HKDF failed");
    return out;
}

const EVP_CIPHER *aead()
{
    // Both ends must use the same cipher, so it is fixed rather than picked per CPU.
    return EVP_aes_256_gcm();
}

// Four zero bytes followed by the counter in little-endian order: counter 258 (0x0102) puts 2 in
// byte 4 and 1 in byte 5. The nonce is not transmitted, since each side counts for itself. GCM
// loses its protection if a nonce repeats under one key, so a counter value must not be used
// twice.
Bytes nonceFor(std::uint64_t counter)
{
    Bytes nonce(12, 0);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

void putU32(Bytes &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fixed part takes 4 + 1 + 32 + 32 + 32 = 101 bytes, with the name, platform and port after
// it. parseHello reads the fields in exactly this order, so the two must change together.
Bytes helloBytes(const PeerHello &self, const Bytes &ephemeral, const Bytes &nonce)
{
    WireWriter w;
    w.raw(kMagic, 4);
    w.little(kVersion);
    w.raw(ephemeral.data(), ephemeral.size());
    w.raw(nonce.data(), nonce.size());
    w.raw(self.identityKey.data(), self.identityKey.size());
    write(w, self.displayName);
    write(w, self.platform);
    write(w, self.tcpPort);
    return std::move(w.bytes);
}

struct ParsedHello {
    PeerHello hello;
    Bytes ephemeral;
    std::size_t length = 0; // bytes of the hello itself, without a trailing signature
};

// Checks only the form of a hello. The identity key in it is a mere claim until the caller has
// verified the signature over the transcript. A WireError becomes AuthenticationFailed, so a
// malformed hello and a refused one look alike to the handshake's caller.
ParsedHello parseHello(const Bytes &frame)
{
    try {
        WireReader r(frame.data(), frame.size());
        const auto *magic = r.take(4);
        if (std::memcmp(magic, kMagic, 4) != 0)
            throw AuthenticationFailed("not a transport handshake");
        if (r.little<std::uint8_t>() != kVersion)
            throw AuthenticationFailed("unsupported handshake version");
        ParsedHello p;
        const auto *eph = r.take(32);
        p.ephemeral.assign(eph, eph + 32);
        r.take(32); // the sender's nonce: part of the transcript
        const auto *key = r.take(32);
        p.hello.identityKey.assign(key, key + 32);
        read(r, p.hello.displayName);
        read(r, p.hello.platform);
        read(r, p.hello.tcpPort);
        if (p.hello.displayName.size() > 256)
            throw AuthenticationFailed("display name too long");
        if (!isDeviceKey(p.hello.identityKey))
            throw AuthenticationFailed("the peer's identity key is a key of no device");
        // What the reader consumed: a 204-byte server frame with 64 bytes left over holds a
        // 140-byte hello. The callers use this to tell the hello from the signature behind it.
        p.length = frame.size() - r.remaining();
        return p;
    } catch (const WireError &e) {
        throw AuthenticationFailed(std::string("malformed handshake: ") + e.what());
    }
}

} // namespace

// The role byte keeps a signature made by one side from being sent back as if the other side had
// made it. With a 32-byte hash the input is 34 + 1 + 32 = 67 bytes.
Bytes handshakeSignatureInput(const Bytes &transcriptHash, bool client)
{
    Bytes out(kSignaturePrefix, kSignaturePrefix + sizeof(kSignaturePrefix)); // includes the NUL
    out.push_back(client ? 'C' : 'S');
    out.insert(out.end(), transcriptHash.begin(), transcriptHash.end());
    return out;
}

// Arms the channel's timer for one operation and disarms it when the operation is over, however
// it ends. An expiry that was already queued when its operation completed finds a newer
// generation (or a channel that is gone) and does nothing.
class SecureChannel::TimedOperation {
public:
    // The channel has a single timer and a single current generation. Starting a second timed
    // operation while one is pending would take the timer over and leave the first without a
    // limit.
    explicit TimedOperation(SecureChannel &channel) : _channel(channel), _generation(++channel._generation)
    {
        // A zero timeout means no limit: the timer is not armed and the operation waits as long as
        // the socket does.
        if (channel._timeout == Duration::zero())
            return;
        channel._timer.expires_after(channel._timeout);
        channel._timer.async_wait([&channel, generation = _generation, alive = std::weak_ptr<bool>(channel._alive)](
                                      boost::system::error_code ec) {
            // The order matters: `channel` is a plain reference, so `alive` has to be tested
            // before anything is read through it. Cancelling the timer arrives here as an error
            // code.
            if (ec || alive.expired() || channel._generation != generation)
                return;
            // Cancelling the socket makes the pending operation throw, and its catch block leads
            // to fail(), which recognises the timeout by this value.
            channel._timedOut = generation;
            boost::system::error_code ignored;
            channel._socket.cancel(ignored);
        });
    }
    ~TimedOperation()
    {
        ++_channel._generation;
        _channel._timer.cancel();
    }
    TimedOperation(const TimedOperation &) = delete;
    TimedOperation &operator=(const TimedOperation &) = delete;

    // Rethrows the failure of the operation, as a timeout when the timer ended it.
    [[noreturn]] void fail(std::exception_ptr error) const
    {
        // Comparing generations keeps an old timeout from colouring a later failure. If operation
        // 7 timed out, its destructor moves the count to 8 and the next operation is 9, so an
        // error there is rethrown as it is.
        if (_channel._timedOut == _generation)
            throw ChannelTimedOut("the peer did not answer in time");
        std::rethrow_exception(error);
    }

private:
    SecureChannel &_channel;
    std::uint64_t _generation;
};

SecureChannel::SecureChannel(asio::ip::tcp::socket socket)
    : _socket(std::move(socket)), _timer(_socket.get_executor())
{
}

SecureChannel::~SecureChannel() = default;

// On success the co_return destroys `operation`, which disarms the timer. A failure is kept and
// passed through fail(), so a cancel caused by the timer surfaces as ChannelTimedOut and other
// errors stay unchanged. readExactly and writeFrame follow the same pattern.
asio::awaitable<void> SecureChannel::connect(const asio::ip::tcp::endpoint &endpoint)
{
    std::exception_ptr error;
    {
        TimedOperation operation(*this);
        try {
            co_await _socket.async_connect(endpoint, asio::use_awaitable);
            co_return;
        } catch (const std::exception &) {
            error = std::current_exception();
        }
        operation.fail(error);
    }
}

// One time limit covers all `size` bytes, so a peer that trickles them in does not extend it.
// readFrame calls this twice, giving the header and the body a limit each.
asio::awaitable<void> SecureChannel::readExactly(std::uint8_t *data, std::size_t size)
{
    std::exception_ptr error;
    {
        TimedOperation operation(*this);
        try {
            co_await asio::async_read(_socket, asio::buffer(data, size), asio::use_awaitable);
            co_return;
        } catch (const std::exception &) {
            error = std::current_exception();
        }
        operation.fail(error);
    }
}

asio::awaitable<Bytes> SecureChannel::readFrame(std::size_t limit)
{
    std::uint8_t header[4];
    co_await readExactly(header, sizeof(header));
    // Little-endian: the bytes 0, 1, 0, 0 mean 256. The top byte is widened to unsigned first,
    // because shifting a value of 128 or more by 24 does not fit a signed int.
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    // A length beyond what the protocol allows breaks the format; nothing about it is forged.
    if (length > limit)
        throw WireError("frame too large");
    // Allocated only after the limit check, so the peer's length cannot demand more memory than
    // `limit`. A length of zero gives an empty frame.
    Bytes frame(length);
    co_await readExactly(frame.data(), frame.size());
    co_return frame;
}

// Header and body go out as one buffer under one time limit. `out` lives in the coroutine's frame,
// so it stays valid until the write completes.
asio::awaitable<void> SecureChannel::writeFrame(const Bytes &frame)
{
    Bytes out;
    out.reserve(frame.size() + 4);
    putU32(out, static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
    std::exception_ptr error;
    {
        TimedOperation operation(*this);
        try {
            co_await asio::async_write(_socket, asio::buffer(out), asio::use_awaitable);
            co_return;
        } catch (const std::exception &) {
            error = std::current_exception();
        }
        operation.fail(error);
    }
}

// Both sides compute the same two keys and assign them mirrored: what the client sends with is
// what the server receives with. Using the transcript hash as salt ties the keys to this very
// handshake. Separate keys also let both directions count nonces independently without a clash.
void SecureChannel::deriveKeys(const Bytes &shared, const Bytes &transcriptHash, bool client)
{
    const Bytes c2s = hkdf(shared, transcriptHash, "wendro-lan c2s");
    const Bytes s2c = hkdf(shared, transcriptHash, "wendro-lan s2c");
    _sendKey = client ? c2s : s2c;
    _receiveKey = client ? s2c : c2s;
}

// The client speaks first, but signs only once the server has proved its identity. It returns
// after writing its signature, without waiting for a reply, so a server that rejects the signature
// shows up only in a later operation.
asio::awaitable<PeerHello> SecureChannel::connectHandshake(PeerHello self, std::string expectedDeviceId,
                                                           HandshakeSigner sign)
{
    Pkey eph = newX25519();
    const Bytes clientHello = helloBytes(self, rawPublic(eph.get()), randomBytes(32));
    co_await writeFrame(clientHello);

    const Bytes serverFrame = co_await readFrame(kMaxHandshakeFrame);
    ParsedHello server = parseHello(serverFrame);
    // The last 64 bytes are the Ed25519 signature. The exact size must be established before the
    // frame is split at `server.length` below.
    if (serverFrame.size() != server.length + 64)
        throw AuthenticationFailed("server handshake without signature");
    // A valid signature proves only possession of the key named in the hello. This check ties that
    // key to the device the caller meant to reach.
    if (deviceIdOf(server.hello.identityKey) != expectedDeviceId)
        throw AuthenticationFailed("the peer's key does not belong to the expected device");
    // Both hellos in the order sent, without the server's signature, which cannot cover itself.
    // acceptHandshake must build the same bytes, or neither signature verifies.
    Bytes transcript = clientHello;
    transcript.insert(transcript.end(), serverFrame.begin(), serverFrame.begin() + server.length);
    const Bytes hash = sha256(transcript);
    const Bytes serverSignature(serverFrame.begin() + server.length, serverFrame.end());
    if (!verifyEd25519(server.hello.identityKey, handshakeSignatureInput(hash, false), serverSignature))
        throw AuthenticationFailed("the peer's handshake signature is invalid");

    // No channel timer runs while the signer works, so its time does not count towards the
    // timeout.
    const Bytes mySignature = co_await sign(handshakeSignatureInput(hash, true));
    if (mySignature.size() != 64)
        throw std::runtime_error("identity signature unavailable");
    co_await writeFrame(mySignature);
    deriveKeys(x25519(eph.get(), server.ephemeral), hash, true);
    co_return server.hello;
}

asio::awaitable<PeerHello> SecureChannel::acceptHandshake(PeerHello self, HandshakeSigner sign,
                                                          std::function<void(const PeerHello &)> heard)
{
    const Bytes clientHello = co_await readFrame(kMaxHandshakeFrame);
    ParsedHello client = parseHello(clientHello);
    // The client's signature comes later in a frame of its own, so the hello has to fill this one
    // completely.
    if (client.length != clientHello.size())
        throw AuthenticationFailed("trailing bytes in the client handshake");
    // Called before the client has proved that it holds its key, so the callback gets an
    // unverified claim. The proven identity is the one this coroutine returns.
    if (heard)
        heard(client.hello);

    Pkey eph = newX25519();
    const Bytes serverHello = helloBytes(self, rawPublic(eph.get()), randomBytes(32));
    Bytes transcript = clientHello;
    transcript.insert(transcript.end(), serverHello.begin(), serverHello.end());
    const Bytes hash = sha256(transcript);
    const Bytes mySignature = co_await sign(handshakeSignatureInput(hash, false));
    if (mySignature.size() != 64)
        throw std::runtime_error("identity signature unavailable");
    Bytes serverFrame = serverHello;
    serverFrame.insert(serverFrame.end(), mySignature.begin(), mySignature.end());
    co_await writeFrame(serverFrame);

    const Bytes clientSignature = co_await readFrame(64);
    if (!verifyEd25519(client.hello.identityKey, handshakeSignatureInput(hash, true), clientSignature))
        throw AuthenticationFailed("the peer's handshake signature is invalid");
    // Reached only after the client's signature has verified, so an unproven peer leaves the
    // channel without keys.
    deriveKeys(x25519(eph.get(), client.ephemeral), hash, false);
    co_return client.hello;
}

// Seals one message as ciphertext plus a 16-byte tag. For 100 bytes of plain text the length is
// 116, and 120 bytes go on the wire with the header.
asio::awaitable<void> SecureChannel::send(const Bytes &plain)
{
    if (plain.size() + 16 > kMaxSealedFrame)
        throw std::runtime_error("message too large for one frame");
    const std::uint32_t length = static_cast<std::uint32_t>(plain.size() + 16);
    Bytes aad;
    putU32(aad, length);
    // The counter advances before anything can fail, so a failed send does not lead to its nonce
    // being used again.
    const Bytes nonce = nonceFor(_sendCounter++);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 16);
    int n = 0;
    int total = 0;
    // An update without an output buffer feeds the additional data, which must precede the plain
    // text. It is the same length that writeFrame puts in the header, so altering the header makes
    // the frame fail to open.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aead(), nullptr, _sendKey.data(), nonce.data()) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1
        || EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1)
        throw std::runtime_error("encryption failed");
    total = n;
    // The tag can be fetched only after the final step. GCM ciphertext is as long as its plain
    // text, so the tag belongs directly at `plain.size()`.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &n) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1)
        throw std::runtime_error("encryption failed");
    co_await writeFrame(out);
}

asio::awaitable<Bytes> SecureChannel::receive()
{
    const Bytes sealed = co_await readFrame(kMaxSealedFrame);
    // Without this check the subtraction of the tag size below would wrap around to a huge length.
    if (sealed.size() < 16)
        throw WireError("sealed frame too short");
    Bytes aad;
    putU32(aad, static_cast<std::uint32_t>(sealed.size()));
    // The nonce comes from the local count, so a frame that was dropped, repeated or reordered
    // meets the wrong nonce and fails authentication.
    const Bytes nonce = nonceFor(_receiveCounter++);
    const std::size_t plainSize = sealed.size() - 16;
    Bytes plain(plainSize);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    Bytes tag(sealed.end() - 16, sealed.end());
    // `plain` is filled before the tag is compared, which happens in the final step. The tag
    // therefore has to be set before that step, and on a mismatch the exception discards the
    // unverified bytes.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aead(), nullptr, _receiveKey.data(), nonce.data()) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(plainSize)) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1)
        throw AuthenticationFailed("a sealed frame failed authentication");
    co_return plain;
}

} // namespace wend
