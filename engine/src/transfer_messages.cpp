/*
 * Turns the messages of a running transfer into byte buffers and back. Each encoder starts with
 * the type byte and appends its fields in a fixed order, and the matching decoder skips that byte
 * and takes the fields in the same order, so the two of a pair must change together. Decoders do
 * not compare the type byte with the message they expect: the caller picks the decoder from
 * typeOf(). No state is kept between calls.
 */
#include "transfer_messages.h"

#include <cstring>

namespace wend {

namespace {

WireWriter begun(MessageType type)
{
    WireWriter w;
    w.little(static_cast<std::uint8_t>(type));
    return w;
}

Buffer finished(const WireWriter &w)
{
    return Buffer(w.bytes.begin(), w.bytes.end());
}

// The empty check comes first because size() - 1 would wrap around to a huge length for an empty
// message.
WireReader fieldsOf(const Buffer &message)
{
    if (message.empty())
        throw WireError("empty message");
    return WireReader(message.data() + 1, message.size() - 1);
}

void putDigest(WireWriter &w, const Digest &digest)
{
    w.raw(digest.data(), digest.size());
}

Digest takeDigest(WireReader &r)
{
    Digest digest{};
    std::memcpy(digest.data(), r.take(digest.size()), digest.size());
    return digest;
}

// The flag of a work report whose side is in one step of its own work.
constexpr std::uint8_t kWorkWaiting = 0x01;

} // namespace

MessageType typeOf(const Buffer &message)
{
    if (message.empty())
        throw WireError("empty message");
    // The byte is cast unchecked, so the result may be no enumerator of MessageType; a switch over
    // it has to allow for unknown values.
    return static_cast<MessageType>(message[0]);
}

Buffer encodeBare(MessageType type)
{
    return Buffer{static_cast<std::uint8_t>(type)};
}

Buffer encodeFileBegin(std::uint32_t index)
{
    WireWriter w = begun(MessageType::fileBegin);
    w.little(index);
    return finished(w);
}

std::uint32_t decodeFileBegin(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    return r.little<std::uint32_t>();
}

Buffer encodeResumePoint(const ResumePointMessage &point)
{
    WireWriter w = begun(MessageType::resumePoint);
    w.little(point.index);
    w.little(point.held);
    putDigest(w, point.digest);
    return finished(w);
}

ResumePointMessage decodeResumePoint(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    ResumePointMessage point;
    point.index = r.little<std::uint32_t>();
    point.held = r.little<std::uint64_t>();
    point.digest = takeDigest(r);
    return point;
}

// Pass the buffer with std::move to reuse its capacity. Bytes after the type byte may still be
// left over from earlier use, so the caller must fill all `size` of them: for 1000 bytes of data
// the buffer is 1001 long, with the data from index 1.
Buffer dataMessage(Buffer buffer, std::size_t size)
{
    buffer.resize(1 + size);
    buffer[0] = static_cast<std::uint8_t>(MessageType::data);
    return buffer;
}

Buffer encodeFileEnd(const FileEndMessage &end)
{
    WireWriter w = begun(MessageType::fileEnd);
    w.little(end.index);
    putDigest(w, end.digest);
    return finished(w);
}

FileEndMessage decodeFileEnd(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    FileEndMessage end;
    end.index = r.little<std::uint32_t>();
    end.digest = takeDigest(r);
    return end;
}

// `type` is written as given, and decodeDigestMessage() does not return it, so the two kinds of
// digest message are told apart only through typeOf().
Buffer encodeDigestMessage(MessageType type, const Digest &digest)
{
    WireWriter w = begun(type);
    putDigest(w, digest);
    return finished(w);
}

Digest decodeDigestMessage(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    return takeDigest(r);
}

// The flags byte is written only when waiting, so a report is 13 bytes (1 + 8 + 4) without it and
// 14 with it.
Buffer encodeWorkReport(const WorkReport &report)
{
    WireWriter w = begun(MessageType::working);
    w.little(report.bytes);
    w.little(report.files);
    if (report.waiting)
        w.little<std::uint8_t>(kWorkWaiting);
    return finished(w);
}

// A report that ends after the counts leaves `waiting` at its default, false; a flags byte of 0x03
// gives true, since only bit 0 is looked at.
WorkReport decodeWorkReport(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    WorkReport report;
    report.bytes = r.little<std::uint64_t>();
    report.files = r.little<std::uint32_t>();
    // Flags other than those known here, and anything after them, belong to later versions.
    if (!r.atEnd())
        report.waiting = (r.little<std::uint8_t>() & kWorkWaiting) != 0;
    return report;
}

Buffer encodeFailure(const FailureMessage &failure)
{
    WireWriter w = begun(MessageType::failure);
    write(w, failure.code);
    write(w, failure.retryable);
    write(w, failure.message);
    return finished(w);
}

FailureMessage decodeFailure(const Buffer &message)
{
    WireReader r = fieldsOf(message);
    FailureMessage failure;
    read(r, failure.code);
    read(r, failure.retryable);
    read(r, failure.message);
    return failure;
}

} // namespace wend
