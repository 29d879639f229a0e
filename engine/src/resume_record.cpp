/*
 * Turns a note of how much of a partial file is held into a fixed byte layout and back, and stores
 * it in a small file. Writing encodes the record, fills a ".new" file, closes it and renames it;
 * reading loads a bounded number of bytes and leaves every judgement on them to the decoder.
 * Encoder and decoder share the layout and the check, so a change to either must be made in both.
 * No state is kept between calls.
 */
#include "resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace wend {

namespace {

constexpr std::size_t kDigestSize = std::tuple_size_v<Digest>;
constexpr char kMagic[] = "WNDRSM01";
// Leaves out the terminating NUL, so eight characters are written and compared.
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
constexpr char kCheckDomain[] = "wendro-lan resume record v1";
// No record is longer than this (a sender id of 255 bytes).
constexpr std::size_t kLongest = kMagicSize + 1 + 255 + 8 + kDigestSize + kDigestSize;

// The file id is hashed but not stored, so decoding needs the same id from the caller.
Digest checkOf(const std::string &fileId, const std::string &body)
{
    Blake3 hasher;
    hasher.update(kCheckDomain, sizeof(kCheckDomain)); // with its NUL
    hasher.update(fileId.data(), fileId.size());
    hasher.update(body.data(), body.size());
    return hasher.finish();
}

} // namespace

std::string resumeRecordPath(const std::string &partialPath, const std::string &fileId)
{
    // A path without a slash means the current folder; "/a" gives an empty folder and so still a
    // path starting with "/".
    const auto slash = partialPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : partialPath.substr(0, slash);
    return folder + "/.wend-" + fileId + ".resume";
}

std::string encodeResumeRecord(const std::string &fileId, const ResumeRecord &record)
{
    // The length must fit one byte, and the decoder refuses zero. The empty result is what the
    // writer takes as failure.
    if (record.sender.empty() || record.sender.size() > 255)
        return {};
    std::string body(kMagic, kMagicSize);
    body.push_back(static_cast<char>(record.sender.size()));
    body += record.sender;
    for (int i = 0; i < 8; ++i)
        body.push_back(static_cast<char>((record.bytes >> (8 * i)) & 0xFF));
    body.append(reinterpret_cast<const char *>(record.digest.data()), record.digest.size());
    const Digest check = checkOf(fileId, body);
    body.append(reinterpret_cast<const char *>(check.data()), check.size());
    return body;
}

std::optional<ResumeRecord> decodeResumeRecord(const std::string &fileId, const std::string &bytes)
{
    if (bytes.size() < kMagicSize + 1 || bytes.compare(0, kMagicSize, kMagic) != 0)
        return std::nullopt;
    // Without the unsigned cast a length of 200 could turn negative and then into a huge size.
    const std::size_t senderSize = static_cast<unsigned char>(bytes[kMagicSize]);
    const std::size_t bodySize = kMagicSize + 1 + senderSize + 8 + kDigestSize;
    // The exact size rules out cut and extended input, and keeps every offset used below within
    // the buffer.
    if (senderSize == 0 || bytes.size() != bodySize + kDigestSize)
        return std::nullopt;
    const std::string body = bytes.substr(0, bodySize);
    const Digest check = checkOf(fileId, body);
    if (std::memcmp(check.data(), bytes.data() + bodySize, kDigestSize) != 0)
        return std::nullopt;
    ResumeRecord record;
    record.sender = bytes.substr(kMagicSize + 1, senderSize);
    const std::size_t count = kMagicSize + 1 + senderSize;
    for (int i = 0; i < 8; ++i)
        record.bytes |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[count + i])) << (8 * i);
    std::memcpy(record.digest.data(), bytes.data() + count + 8, kDigestSize);
    return record;
}

std::optional<ResumeRecord> readResumeRecord(const std::string &path, const std::string &fileId)
{
    // Never a link, never a fifo that would hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= kLongest) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A failed read or a file that shrank leaves a short buffer, which the decoder's size
            // test refuses.
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return decodeResumeRecord(fileId, bytes);
}

bool writeResumeRecord(const std::string &path, const std::string &fileId, const ResumeRecord &record)
{
    const std::string bytes = encodeResumeRecord(fileId, record);
    if (bytes.empty())
        return false;
    // The same folder keeps the rename within one file system.
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool written = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so this comes before the rename.
    if (::close(fd) != 0)
        written = false;
    if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

bool removeResumeRecord(const std::string &path)
{
    ::unlink((path + ".new").c_str());
    // Only this unlink decides the result; an already absent record counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace wend
