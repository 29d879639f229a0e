#pragma once

// What the file system of a receive folder can hold, checked against a whole offer before the
// first byte is written: the largest file it stores, the names it refuses, and whether it tells
// names apart by case.
#include "transfer_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wend {

// Failure messages of a refused destination begin with this marker, so that both sides show the
// text for a name the save location cannot hold.
inline constexpr const char *kNameUnsupportedMarker = "receive_name_unsupported: ";

struct DestinationTraits {
    std::string fileSystem;                    // "FAT", "exFAT", "NTFS", ... or "" when unknown
    std::optional<std::uint64_t> largestFile;  // in bytes; none when not known to be limited
    bool ignoresCase = false;
};

// The file system type the kernel's statfs magic names, or what a FUSE mount (by its type in
// /proc/self/mountinfo, else the boot sector of its source when readable) stores.
DestinationTraits destinationTraits(const std::string &folder, const std::string &probeName);

// Why `offer` cannot be received into `folder`, which holds the prepared file `probeName` (used
// to learn whether names are told apart by case, and beside which refused names are tried), or
// nothing. The first problem found is named with the item it concerns.
struct DestinationRefusal {
    StableErrorCode code;
    std::string message;
};
std::optional<DestinationRefusal> checkOfferFits(const OfferDescription &offer, const std::string &folder,
                                                 const std::string &probeName);

// Whether the files of `sizes` (the first of which already holds `firstHeld` bytes) and `folders`
// new folders fit on the file system holding `path`, counted as it stores them: each file in
// whole clusters or blocks, each folder in one. A refusal (file_too_large) when they do not; none
// when they do, and none when the file system does not say: one that reports no blocks at all,
// as FUSE network mounts may, has an unknown free space, not none.
std::optional<DestinationRefusal> checkFreeSpace(const std::string &path, std::uint64_t firstHeld,
                                                 const std::vector<std::uint64_t> &sizes, std::uint64_t folders);

// Case folding as FAT and exFAT compare names: every code point lowered, the text otherwise kept.
std::string foldCase(const std::string &utf8);

} // namespace wend
