/*
 * Decides whether a receive folder can take an offer and words the refusal when it cannot. The
 * file system is told from statfs, and behind FUSE from the mount table or the boot sector; a
 * second look at an existing name shows whether case counts. checkOfferFits holds sizes, then
 * names, then case clashes against those findings and returns at the first that fails, while
 * checkFreeSpace works on its own from statvfs. What cannot be found out does not refuse: an
 * unknown file system sets no size limit, and unknown free space passes. Testing a doubtful name
 * briefly creates a file in the folder.
 */
#include "receive_destination.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <set>

namespace wend {

namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;
constexpr long kFuseMagic = 0x65735546;
constexpr std::uint64_t kFatLargestFile = 0xFFFFFFFFull; // 4 GiB - 1

// Only "FAT" sets largestFile. Any other name, including the empty one of an unknown file system,
// leaves it at its default.
DestinationTraits traitsOf(const std::string &fileSystem)
{
    DestinationTraits traits;
    traits.fileSystem = fileSystem;
    if (fileSystem == "FAT")
        traits.largestFile = kFatLargestFile;
    return traits;
}

// The type and source of the mount that holds `folder`, from /proc/self/mountinfo.
std::pair<std::string, std::string> mountOf(const std::string &folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    // Written the way mountinfo writes its third field, such as "8:1", so the two can be compared
    // as text.
    const std::string device = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return {};
    std::pair<std::string, std::string> found;
    char *line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, mounts) > 0) {
        // "id parent major:minor root point options [optional fields] - type source options"
        const std::string entry(line);
        // The three spaces bracket the device field: in "36 25 0:31 / /mnt" they stand at 2, 5 and
        // 10, so the four characters from 6 on, "0:31", are compared.
        const std::size_t first = entry.find(' ');
        const std::size_t second = first == std::string::npos ? first : entry.find(' ', first + 1);
        const std::size_t third = second == std::string::npos ? second : entry.find(' ', second + 1);
        if (third == std::string::npos || entry.compare(second + 1, third - second - 1, device) != 0)
            continue;
        // The number of optional fields varies from line to line, so type and source are located
        // from the separator instead of by counting fields.
        const std::size_t separator = entry.find(" - ");
        if (separator == std::string::npos)
            continue;
        const std::size_t typeEnd = entry.find(' ', separator + 3);
        if (typeEnd == std::string::npos)
            continue;
        const std::size_t sourceEnd = entry.find(' ', typeEnd + 1);
        // The loop goes on after a match, so of several mounts of one device the last listed
        // counts.
        found = {entry.substr(separator + 3, typeEnd - separator - 3),
                 entry.substr(typeEnd + 1, sourceEnd == std::string::npos ? std::string::npos : sourceEnd - typeEnd - 1)};
    }
    ::free(line);
    std::fclose(mounts);
    return found;
}

// The file system a boot sector names, when the source can be read (an image, or a device this
// user may read).
std::string bootSectorType(const std::string &source)
{
    // A mount source can be a mere label such as "tmpfs"; only an absolute path is opened.
    if (source.empty() || source.front() != '/')
        return {};
    // O_NONBLOCK keeps the open from waiting, as it would on a pipe without a writer.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    char sector[512] = {};
    const ssize_t got = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    // A failed read and a source shorter than one sector both count as unknown.
    if (got != static_cast<ssize_t>(sizeof sector))
        return {};
    // NTFS and exFAT carry their name from byte 3 on; the FAT variants carry it in a type field
    // further back, at 82 or 54.
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0)
        return "NTFS";
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0)
        return "exFAT";
    if (std::memcmp(sector + 82, "FAT32   ", 8) == 0 || std::memcmp(sector + 54, "FAT16   ", 8) == 0
        || std::memcmp(sector + 54, "FAT12   ", 8) == 0)
        return "FAT";
    return {};
}

// Touches ASCII letters only, so the bytes of longer UTF-8 sequences stay as they are.
std::string upperAscii(std::string text)
{
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Whether `folder` finds `name` also under its name in capitals: a file system that ignores case.
bool ignoresCase(const std::string &folder, const std::string &name)
{
    // The answer rests on `name` existing in the folder and holding a lower-case ASCII letter:
    // "probe" is looked up again as "PROBE". Without such a letter both names are the same and
    // nothing can be learned, so the answer is false.
    const std::string upper = upperAscii(name);
    if (upper == name)
        return false;
    struct stat exact {};
    struct stat other {};
    if (::stat((folder + "/" + name).c_str(), &exact) != 0 || ::stat((folder + "/" + upper).c_str(), &other) != 0)
        return false;
    // FUSE file systems may number the two names apart; the same file is then told by what it is.
    return exact.st_dev == other.st_dev
        && (exact.st_ino == other.st_ino
            || (exact.st_size == other.st_size && exact.st_mode == other.st_mode
                && exact.st_mtim.tv_sec == other.st_mtim.tv_sec && exact.st_mtim.tv_nsec == other.st_mtim.tv_nsec));
}

// Characters that FAT, exFAT and the file systems of Windows shares refuse in a name.
bool mayBeRefused(const std::string &name)
{
    // The unsigned type keeps UTF-8 bytes from 0x80 up from counting as negative and so as control
    // characters. The test for c < 0x20 comes first because strchr would also find a zero byte, at
    // the end of its list.
    for (const unsigned char c : name) {
        if (c < 0x20 || std::strchr("\"*:<>?\\|", c) != nullptr)
            return true;
    }
    // This only raises a suspicion; tryName has the last word.
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

// Whether `name` can be made in `folder`: made exclusively and removed again at once. A name
// that is already there can be.
int tryName(const std::string &folder, const std::string &name)
{
    const std::string path = folder + "/" + name;
    // O_EXCL makes sure that the unlink below removes only a file made here. Without it, a file of
    // the user with this name would be opened and then deleted. The result is 0 or an errno value
    // that the caller can put into words.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? 0 : errno;
    ::close(fd);
    // Some file systems keep a name in another form than asked (vfat drops a trailing dot): then
    // the name asked for is not what would be stored.
    struct stat info {};
    const bool kept = ::lstat(path.c_str(), &info) == 0;
    ::unlink(path.c_str());
    return kept ? 0 : EINVAL;
}

std::string quoted(const std::string &item)
{
    return "\"" + item + "\"";
}

// "a/b/c.txt" gives "a/b"; a path without a slash has the empty parent.
std::string parentOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Decodes one UTF-8 sequence at `i` (checked by the offer rules already); gives the code point.
char32_t decodeAt(const std::string &text, std::size_t &i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow and which of its own bits count. For C3 A9 one
    // byte follows: C3 leaves 3, and 3 shifted by six bits joined with 0x29 is E9.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t point = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    // The bound on `i` ends a sequence cut short at the end of the text. `i` is left at the start
    // of the next character, which foldCase relies on to advance.
    while (extra-- > 0 && i < text.size())
        point = (point << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return point;
}

// The reverse of decodeAt: E9 becomes C3 A9 again.
void encodeTo(std::string &out, char32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

} // namespace

std::string foldCase(const std::string &utf8)
{
    // Made once at the first call and kept for the life of the process. If it cannot be made it is
    // null, and then only ASCII letters are folded.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t point = decodeAt(utf8, i);
        if (point < 0x80) {
            if (point >= 'A' && point <= 'Z')
                point += 'a' - 'A';
        } else if (unicode) {
            point = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(point), unicode));
        }
        // The result is built anew because a folded character may take a different number of bytes
        // than the original.
        encodeTo(out, point);
    }
    return out;
}

DestinationTraits destinationTraits(const std::string &folder, const std::string &probeName)
{
    DestinationTraits traits;
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) == 0) {
        switch (static_cast<long>(info.f_type)) {
        case kMsdosMagic:
            traits = traitsOf("FAT");
            break;
        case kExfatMagic:
            traits = traitsOf("exFAT");
            break;
        case kNtfsMagic:
        case kNtfs3Magic:
            traits = traitsOf("NTFS");
            break;
        // All FUSE file systems share this one number, so the mount type is asked first, and the
        // boot sector of the source when the type does not settle it.
        case kFuseMagic: {
            const auto [type, source] = mountOf(folder);
            if (type == "fuse.fusefat" || type == "fuse.vfat")
                traits = traitsOf("FAT");
            else if (type == "fuse.exfat")
                traits = traitsOf("exFAT");
            else
                traits = traitsOf(bootSectorType(source));
            break;
        }
        default:
            break;
        }
    }
    // Set last because traitsOf replaces the whole struct. It is probed even when statfs failed or
    // the type is unknown.
    traits.ignoresCase = ignoresCase(folder, probeName);
    return traits;
}

std::optional<DestinationRefusal> checkOfferFits(const OfferDescription &offer, const std::string &folder,
                                                 const std::string &probeName)
{
    const DestinationTraits traits = destinationTraits(folder, probeName);
    // Carries its own trailing space, so the messages read properly with and without a name.
    const std::string fileSystem = traits.fileSystem.empty() ? std::string() : traits.fileSystem + " ";

    if (traits.largestFile) {
        for (std::uint32_t i = 0; i < offer.fileCount(); ++i) {
            // The limit itself still fits: on FAT 4294967295 bytes pass and 4294967296 are
            // refused.
            if (offer.sizeOf(i) <= *traits.largestFile)
                continue;
            const std::string item = offer.isFolder ? offer.fileName + "/" + offer.pathOf(i) : offer.fileName;
            return DestinationRefusal{StableErrorCode::fileTooLarge,
                                      quoted(item) + " is " + std::to_string(offer.sizeOf(i))
                                          + " bytes; the receive folder's " + fileSystem + "file system holds files of at most "
                                          + std::to_string(*traits.largestFile) + " bytes"};
        }
    }

    // Every name that goes onto the disk, with the item it belongs to.
    std::vector<std::pair<std::string, std::string>> names; // name, item
    names.emplace_back(offer.fileName, offer.fileName);
    std::vector<std::string> paths(offer.directories.begin(), offer.directories.end());
    for (const OfferFile &file : offer.files)
        paths.push_back(file.relativePath);
    // Each distinct name is tested once, however many folders it occurs in; a refusal then names
    // the first item that has it.
    std::set<std::string> seen{offer.fileName};
    for (const std::string &path : paths) {
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::size_t end = slash == std::string::npos ? path.size() : slash;
            // "a/b.txt" in an offer "Trip" gives the name "a" with the item "Trip/a", then "b.txt"
            // with "Trip/a/b.txt".
            const std::string piece = path.substr(start, end - start);
            if (seen.insert(piece).second)
                names.emplace_back(piece, offer.fileName + "/" + path.substr(0, end));
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
    for (const auto &[name, item] : names) {
        if (!mayBeRefused(name))
            continue;
        // Tried directly in the receive folder, also for names that belong deeper in the offer, so
        // no subfolder has to exist yet. Names that mayBeRefused lets pass cause no write at all.
        if (const int error = tryName(folder, name); error != 0)
            return DestinationRefusal{StableErrorCode::destinationCommitUnsupported,
                                      std::string(kNameUnsupportedMarker) + "the receive folder's " + fileSystem
                                          + "file system cannot hold the name of " + quoted(item) + ": "
                                          + std::strerror(error)};
    }

    if (traits.ignoresCase && offer.isFolder) {
        std::map<std::pair<std::string, std::string>, std::string> folded; // (parent, folded name) -> path
        for (const std::string &path : paths) {
            // Folding the parent too catches clashes across folders spelled differently:
            // "Docs/a.txt" and "docs/A.txt" both give the key ("docs", "a.txt").
            const auto key = std::make_pair(foldCase(parentOf(path)), foldCase(lastOf(path)));
            const auto [at, inserted] = folded.emplace(key, path);
            if (!inserted)
                return DestinationRefusal{StableErrorCode::destinationCommitUnsupported,
                                          std::string(kNameUnsupportedMarker) + quoted(offer.fileName + "/" + at->second)
                                              + " and " + quoted(offer.fileName + "/" + path)
                                              + " differ only in case, which the receive folder's " + fileSystem
                                              + "file system does not tell apart"};
        }
    }
    return std::nullopt;
}

namespace {

// What the file system holding `path` says of its free space: the bytes free for this user and
// the unit files take space in (a cluster on FAT and exFAT, a block elsewhere).
struct FreeSpace {
    std::uint64_t available = 0;
    std::uint64_t unit = 1;
};

std::optional<FreeSpace> freeSpaceOf(const std::string &path)
{
    struct statvfs info {};
    // A file system that reports no blocks at all is taken as unknown, not as full.
    if (::statvfs(path.c_str(), &info) != 0 || info.f_blocks == 0)
        return std::nullopt;
    FreeSpace space;
    // statvfs counts blocks in f_frsize; the fallbacks keep the unit from being zero, since
    // unitsFor divides by it.
    space.unit = info.f_frsize != 0 ? info.f_frsize : (info.f_bsize != 0 ? info.f_bsize : 1);
    space.available = static_cast<std::uint64_t>(info.f_bavail) * space.unit;
    return space;
}

// Stops at UINT64_MAX instead of wrapping around, so an enormous offer cannot end up as a small
// need that seems to fit.
std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t times(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The space a file of `bytes` takes: whole units.
std::uint64_t unitsFor(std::uint64_t bytes, std::uint64_t unit)
{
    // Rounded up by the remainder, since adding unit - 1 first could overflow. With units of 4096,
    // 5000 bytes take 8192 and an empty file takes none.
    return times(bytes / unit + (bytes % unit != 0 ? 1 : 0), unit);
}

} // namespace

std::optional<DestinationRefusal> checkFreeSpace(const std::string &path, std::uint64_t firstHeld,
                                                 const std::vector<std::uint64_t> &sizes, std::uint64_t folders)
{
    const std::optional<FreeSpace> space = freeSpaceOf(path);
    if (!space || sizes.empty())
        return std::nullopt;
    // The first file already holds what was received of it before.
    const std::uint64_t first = unitsFor(sizes.front(), space->unit);
    // Capped at the file's own need so the subtraction cannot go below zero. With units of 4096, a
    // file of 10000 bytes takes 12288; with 5000 held, 8192 of that is there and 4096 are still
    // needed.
    const std::uint64_t held = std::min(unitsFor(firstHeld, space->unit), first);
    std::uint64_t needed = first - held;
    for (std::size_t i = 1; i < sizes.size(); ++i)
        needed = plus(needed, unitsFor(sizes[i], space->unit));
    // Each folder is counted as one unit.
    needed = plus(needed, times(folders, space->unit));
    // An offer that needs nothing more passes even when the disk is full.
    if (needed == 0 || space->available >= needed)
        return std::nullopt;
    return DestinationRefusal{StableErrorCode::fileTooLarge,
                              "the receive folder has not enough free space: " + std::to_string(needed)
                                  + " bytes are needed, " + std::to_string(space->available) + " are free"};
}

} // namespace wend
