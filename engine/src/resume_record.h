#pragma once

// The resume record of a partial file kept in a small hidden file beside it, for file systems that
// keep no extended attributes (exFAT and FAT, most USB sticks): whose data the partial holds (the
// sender's device id), how many of its bytes are known to be on the drive, and the BLAKE3 of
// those bytes. The record is bound to its partial's file id by its own check, so a record copied
// or left beside another partial, or torn, is no record at all; and the digest ties it to the
// partial's content, so bytes the record does not vouch for are never taken as held.
#include "transfer_protocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wend {

struct ResumeRecord {
    std::string sender;      // the sender's verified device id
    std::uint64_t bytes = 0; // bytes of the partial, from its start, on the drive
    Digest digest{};         // BLAKE3 of those bytes
};

// ".wend-<fileId>.resume" in the folder of `partialPath`.
std::string resumeRecordPath(const std::string &partialPath, const std::string &fileId);

// The record's bytes: "WNDRSM01", the sender's length (u8) and id, the byte count (u64, little
// endian), the digest, then BLAKE3 over "wendro-lan resume record v1" (with its NUL), the file id
// and everything before it.
std::string encodeResumeRecord(const std::string &fileId, const ResumeRecord &record);
// The record in `bytes` when they are one, of exactly that form, for `fileId`.
std::optional<ResumeRecord> decodeResumeRecord(const std::string &fileId, const std::string &bytes);

// The record of `fileId` at `path`; none when there is none, or it does not check.
std::optional<ResumeRecord> readResumeRecord(const std::string &path, const std::string &fileId);

// Writes the record of `fileId` at `path` anew: a new file, written, closed and put in the old
// one's place by rename, so that a reader finds the old record or the new one, never part of one
// (some FUSE drivers do not keep a file overwritten in place). False when it could not be written;
// the old record then stays.
bool writeResumeRecord(const std::string &path, const std::string &fileId, const ResumeRecord &record);

// Removes the record at `path` (and a new one not yet put in place), if there; false when one is
// there and cannot be removed.
bool removeResumeRecord(const std::string &path);

} // namespace wend
