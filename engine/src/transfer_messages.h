#pragma once

// The messages of a running transfer (file begin to cancel, see engine/README.md), one encoder and
// one decoder each. A decoder reads the fields after the type byte and throws WireError when they
// are cut short.
#include "sealed_stream.h"
#include "transfer_protocol.h"

#include <string>

namespace wend {

// A message that is only its type.
Buffer encodeBare(MessageType type);

Buffer encodeFileBegin(std::uint32_t index);
std::uint32_t decodeFileBegin(const Buffer &message);

struct ResumePointMessage {
    std::uint32_t index = 0;
    std::uint64_t held = 0;
    Digest digest{};
};
Buffer encodeResumePoint(const ResumePointMessage &point);
ResumePointMessage decodeResumePoint(const Buffer &message);

// A data message in `buffer` (its capacity is reused) with room for `size` bytes after its type
// byte, to be filled by the caller.
Buffer dataMessage(Buffer buffer, std::size_t size);

struct FileEndMessage {
    std::uint32_t index = 0;
    Digest digest{};
};
Buffer encodeFileEnd(const FileEndMessage &end);
FileEndMessage decodeFileEnd(const Buffer &message);

// Transfer end (the sender's digest of the transfer) and done (the receiver's) carry one digest.
Buffer encodeDigestMessage(MessageType type, const Digest &digest);
Digest decodeDigestMessage(const Buffer &message);

// How far a side's own work is: bytes of the transfer it has finished (on the drive, or hashed
// for a resume) and files it has committed. Both only ever grow. `waiting`: the side is in one
// step of its own work that moves neither (its drive flushes what arrived, or its host commits
// it); it crosses as bit 0 of a flags byte after the counts, which readers that know no flags
// ignore.
struct WorkReport {
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
    bool waiting = false;
    bool operator==(const WorkReport &) const = default;
};
Buffer encodeWorkReport(const WorkReport &report);
WorkReport decodeWorkReport(const Buffer &message);

struct FailureMessage {
    StableErrorCode code = StableErrorCode::internal;
    bool retryable = false;
    std::string message;
};
Buffer encodeFailure(const FailureMessage &failure);
FailureMessage decodeFailure(const Buffer &message);

// The message type of a sealed message; WireError when it is empty.
MessageType typeOf(const Buffer &message);

} // namespace wend
