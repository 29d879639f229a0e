#pragma once

// What two engines say to each other about a transfer, after the secure handshake: the message
// types, the offer description, deterministic file ids and the digests both sides compute.
#include "wire.h"

#include <blake3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wend {

// The first byte of every sealed message.
enum class MessageType : std::uint8_t {
    quickText = 1,
    quickTextAck = 2,
    offer = 10,       // sender: one part of the offer description (more, bytes)
    accept = 11,      // receiver: resume (bool)
    reject = 12,      // receiver: the user declined
    refuse = 13,      // receiver: code, retryable, message
    expired = 14,     // receiver: nobody answered in time
    fileBegin = 20,   // sender: file index
    resumePoint = 21, // receiver: file index, bytes held, BLAKE3 of those bytes
    data = 22,        // sender: the next bytes of the current file
    fileEnd = 23,     // sender: file index, BLAKE3 of the whole file
    transferEnd = 24, // sender: BLAKE3 of the whole transfer (file digest or folder digest)
    committing = 25,  // receiver: everything verified, committing now
    done = 26,        // receiver: committed; its own digest of the whole transfer
    failure = 27,     // either side: code, retryable, message
    cancel = 28,      // either side: the user cancelled
    working = 29,     // either side, from version 2: how far its own work is (bytes, files)
};

// The version of a running transfer's messages that this build speaks, carried after the accept's
// resume flag (a receiver of version 1 sends none, and a sender of version 1 reads none). Version
// 2 adds the work report; a side sends one only to a peer that said it speaks version 2: the
// receiver in its accept, the sender with a first report before its first file.
inline constexpr std::uint8_t kTransferVersion = 2;

// Starts the text of a protocol_mismatch when this device got a message of a type it knows where
// none of that type belongs: the other side broke the order of the exchange, which a peer of
// another version does not do (a version unknown here shows as a type unknown here, or as an
// offer version refused). The application names it apart from a version mismatch. A peer's
// failure or refusal never carries the mark on: it is this device's finding, not a peer's claim.
inline constexpr std::string_view kOutOfOrderMark = "peer_out_of_order: ";
std::string outOfOrder(std::string_view what);
// What a failure says of an unexpected message of `type` from `peer` ("the sender"): out of
// order when the type is one this build knows, otherwise a type unknown here.
std::string unexpectedMessage(std::uint8_t type, std::string_view peer);
// `text` without the mark, for what a peer says.
std::string withoutOutOfOrderMark(std::string text);

using Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// The largest plain payload of one data message, and the largest sealed frame either side reads.
inline constexpr std::size_t kDataChunk = 1024 * 1024;
inline constexpr std::size_t kOfferPart = 512 * 1024;
inline constexpr std::size_t kMaxOfferBytes = 64 * 1024 * 1024;

struct OfferFile {
    std::string relativePath;
    std::uint64_t sizeBytes = 0;
};

// Everything the receiver learns about an offer before it is accepted.
struct OfferDescription {
    std::string transferId; // 32 lower-case hexadecimal digits
    bool resumeRequested = false;
    std::string fileName;
    std::uint64_t sizeBytes = 0;
    std::optional<std::string> mediaType;
    bool isFolder = false;
    std::vector<std::string> directories;
    std::vector<OfferFile> files; // a folder's files in order; empty for a single file

    std::uint32_t fileCount() const { return isFolder ? static_cast<std::uint32_t>(files.size()) : 1; }
    // The size of the n-th file of the transfer.
    std::uint64_t sizeOf(std::size_t index) const { return isFolder ? files[index].sizeBytes : sizeBytes; }
    // The n-th file's relative path; empty for a single file.
    std::string pathOf(std::size_t index) const { return isFolder ? files[index].relativePath : std::string(); }
};

// Thrown for an offer or message that breaks the rules below.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes encodeOffer(const OfferDescription &offer);
// Decodes and checks an offer from a peer: a well-formed transfer id, names that are valid UTF-8
// without NUL, no empty, absolute or dot-segment paths, no duplicate files, sizes that add up.
OfferDescription decodeOffer(const Bytes &bytes);
// The same checks on an offer this device is about to send.
void checkOffer(const OfferDescription &offer);

bool isTransferId(const std::string &text);
std::string lowerCase(std::string text);

// 32 hexadecimal digits derived from the transfer id and the file's relative path only, so a
// resumed transfer names the same temporary files.
std::string fileIdFor(const std::string &transferId, const std::string &relativePath);

// BLAKE3 of a folder: the domain text, then per file in ascending byte order of the relative path
// its length (u32), the path, the size (u64) and the file's own digest.
Digest folderDigest(const std::vector<OfferFile> &files, const std::vector<Digest> &digests);

std::string hexOf(const Digest &digest);

class Blake3 {
public:
    Blake3() { blake3_hasher_init(&_hasher); }
    void update(const void *data, std::size_t size) { blake3_hasher_update(&_hasher, data, size); }
    Digest finish() const
    {
        Digest out{};
        blake3_hasher_finalize(&_hasher, out.data(), out.size());
        return out;
    }

private:
    blake3_hasher _hasher;
};

} // namespace wend
