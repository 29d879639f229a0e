#include "transfer_protocol.h"

#include "identity.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace wend {

std::string outOfOrder(std::string_view what)
{
    std::string text(kOutOfOrderMark);
    text += what;
    return text;
}

std::string unexpectedMessage(std::uint8_t type, std::string_view peer)
{
    switch (static_cast<MessageType>(type)) {
    case MessageType::quickText:
    case MessageType::quickTextAck:
    case MessageType::offer:
    case MessageType::accept:
    case MessageType::reject:
    case MessageType::refuse:
    case MessageType::expired:
    case MessageType::fileBegin:
    case MessageType::resumePoint:
    case MessageType::data:
    case MessageType::fileEnd:
    case MessageType::transferEnd:
    case MessageType::committing:
    case MessageType::done:
    case MessageType::failure:
    case MessageType::cancel:
    case MessageType::working:
        return outOfOrder("message " + std::to_string(type) + " out of order from " + std::string(peer));
    }
    return "message of unknown type " + std::to_string(type) + " from " + std::string(peer);
}

std::string withoutOutOfOrderMark(std::string text)
{
    if (text.starts_with(kOutOfOrderMark))
        text.erase(0, kOutOfOrderMark.size());
    return text;
}

namespace {

constexpr std::uint8_t kOfferVersion = 1;
constexpr std::size_t kMaxEntries = 1000000;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr char kFileIdDomain[] = "wendro-lan file id v1";
constexpr char kFolderDigestDomain[] = "wendro-lan folder digest v1";

constexpr std::size_t kMaxNameBytes = 255;

void checkName(const std::string &text, const char *what)
{
    if (text.empty() || text.size() > kMaxPathBytes || !isValidUtf8(text) || text.find('\0') != std::string::npos)
        throw ProtocolError(std::string("the offer's ") + what + " is not a usable name");
}

// The code point that starts at `at` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    if (lead < 0xE0)
        return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
    if (lead < 0xF0)
        return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
    return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F), 4};
}

// White space and line breaks as the host trims them from a name.
bool isSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlank(const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = codePointAt(text, at);
        if (!isSpace(c))
            return false;
        at += length;
    }
    return true;
}

// Whether a name is one the receiver gives its own partial data: a file's temporary name
// ".wend-<32 hex digits>.part" or a folder's staging name ".wend-folder-<32 hex digits>.part", in
// either case of letters, as a file system that ignores case finds them. Data received under such
// a name would pass for a partial of another transfer, or overwrite one.
bool isTemporaryName(std::string_view name)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto startsWith = [&](std::string_view text, std::string_view prefix) {
        return text.size() >= prefix.size()
            && std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char p, char t) { return p == lower(t); });
    };
    for (const std::string_view prefix : {std::string_view(".wend-folder-"), std::string_view(".wend-")}) {
        if (!startsWith(name, prefix) || name.size() != prefix.size() + 32 + 5)
            continue;
        const std::string_view id = name.substr(prefix.size(), 32);
        if (std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })
            && startsWith(name.substr(prefix.size() + 32), ".part"))
            return true;
    }
    return false;
}

// One name as the receiving host accepts it: not blank, not "." or "..", no separator or NUL, at
// most 255 bytes (checked on valid UTF-8), and not a name of the receiver's partial data.
void checkComponent(const std::string &name, const char *what)
{
    if (name.empty() || isBlank(name) || name == "." || name == ".." || name.size() > kMaxNameBytes
        || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw ProtocolError(std::string("the offer holds a ") + what + " that the receiver cannot use");
    if (isTemporaryName(name))
        throw ProtocolError(std::string("the offer holds a ") + what + " named like the receiver's partial data");
}

void checkRelativePath(const std::string &path)
{
    checkName(path, "relative path");
    if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos)
        throw ProtocolError("the offer holds a relative path that is not relative");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..")
            throw ProtocolError("the offer holds a relative path with an empty or dot segment");
        checkComponent(piece, "path segment");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

// Whether byte order decides how the receiving host orders the text: the host compares the code
// points of composed forms, and a text of code points below U+0300 (the first combining mark) is
// already composed and compares by code points exactly as its UTF-8 compares by bytes. In valid
// UTF-8 such a code point never has a byte of 0xCC or more.
bool ordersByBytes(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xCC; });
}

std::string_view parentOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The shape of a folder as the receiving host builds it: it makes the directories in the order
// listed, each inside its parent, which is the folder itself or a directory listed before it, in
// ascending order without repeats; then it writes each file into its listed directory. Names are
// looked up by their bytes, as the host opens them.
void checkFolderShape(const OfferDescription &offer)
{
    // Every directory with its place in the list, sorted by name for the look-ups.
    std::vector<std::pair<std::string_view, std::size_t>> directories;
    directories.reserve(offer.directories.size());
    for (std::size_t i = 0; i < offer.directories.size(); ++i)
        directories.emplace_back(offer.directories[i], i);
    std::sort(directories.begin(), directories.end());
    for (std::size_t i = 1; i < directories.size(); ++i) {
        if (directories[i].first == directories[i - 1].first)
            throw ProtocolError("the offered folder lists a folder twice");
    }
    const auto placeOf = [&](std::string_view name) -> std::optional<std::size_t> {
        const auto it = std::lower_bound(directories.begin(), directories.end(), std::pair<std::string_view, std::size_t>(name, 0));
        if (it == directories.end() || it->first != name)
            return std::nullopt;
        return it->second;
    };
    bool previousByBytes = false;
    for (std::size_t i = 0; i < offer.directories.size(); ++i) {
        const std::string_view directory = offer.directories[i];
        const std::string_view parent = parentOf(directory);
        if (!parent.empty()) {
            const auto place = placeOf(parent);
            if (!place || *place > i)
                throw ProtocolError("the offered folder lists a folder without its parent folder before it");
        }
        const bool byBytes = ordersByBytes(directory);
        if (i > 0 && previousByBytes && byBytes && !(std::string_view(offer.directories[i - 1]) < directory))
            throw ProtocolError("the offered folder lists its folders out of order");
        previousByBytes = byBytes;
    }
    for (const auto &file : offer.files) {
        const std::string_view parent = parentOf(file.relativePath);
        if (!parent.empty() && !placeOf(parent))
            throw ProtocolError("the offered folder holds a file in a folder it does not list");
        if (placeOf(file.relativePath))
            throw ProtocolError("the offered folder holds a file where it lists a folder");
    }
}

// A text of at most `limit` bytes, refused before anything of it is copied.
std::string readCappedText(WireReader &r, std::size_t limit)
{
    const auto length = r.little<std::uint32_t>();
    if (length > limit)
        throw ProtocolError("the offer holds a name that is too long");
    const auto *p = r.take(length);
    return std::string(reinterpret_cast<const char *>(p), length);
}

} // namespace

bool isTransferId(const std::string &text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void checkOffer(const OfferDescription &offer)
{
    // Both sides hold sizes as signed 64-bit numbers; a larger one has no meaning for either.
    constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (offer.sizeBytes > maxSize)
        throw ProtocolError("the offered size is too large");
    if (!isTransferId(offer.transferId))
        throw ProtocolError("the transfer id must be 32 hexadecimal digits");
    checkName(offer.fileName, "file name");
    checkComponent(offer.fileName, "file name");
    if (!offer.isFolder) {
        if (!offer.files.empty() || !offer.directories.empty())
            throw ProtocolError("a single file offer lists folder entries");
        return;
    }
    if (offer.files.size() > kMaxEntries || offer.directories.size() > kMaxEntries)
        throw ProtocolError("the offered folder has too many entries");
    for (const auto &directory : offer.directories)
        checkRelativePath(directory);
    std::uint64_t total = 0;
    for (const auto &file : offer.files) {
        checkRelativePath(file.relativePath);
        if (file.sizeBytes > maxSize)
            throw ProtocolError("an offered file is too large");
        if (file.sizeBytes > maxSize - total)
            throw ProtocolError("the offered sizes overflow");
        total += file.sizeBytes;
    }
    // Views of the paths, not copies: a large offer costs little more to check than to hold.
    std::vector<std::string_view> paths;
    paths.reserve(offer.files.size());
    for (const auto &file : offer.files)
        paths.emplace_back(file.relativePath);
    std::sort(paths.begin(), paths.end());
    if (std::adjacent_find(paths.begin(), paths.end()) != paths.end())
        throw ProtocolError("the offered folder lists a file twice");
    if (total != offer.sizeBytes)
        throw ProtocolError("the offered folder's size is not the sum of its files");
    checkFolderShape(offer);
}

Bytes encodeOffer(const OfferDescription &offer)
{
    WireWriter w;
    w.little(kOfferVersion);
    write(w, offer.transferId);
    write(w, offer.resumeRequested);
    write(w, offer.fileName);
    write(w, offer.sizeBytes);
    write(w, offer.mediaType);
    write(w, offer.isFolder);
    write(w, offer.directories);
    write(w, static_cast<U32>(offer.files.size()));
    for (const auto &file : offer.files) {
        write(w, file.relativePath);
        write(w, file.sizeBytes);
    }
    return std::move(w.bytes);
}

OfferDescription decodeOffer(const Bytes &bytes)
{
    OfferDescription offer;
    try {
        WireReader r(bytes.data(), bytes.size());
        if (r.little<std::uint8_t>() != kOfferVersion)
            throw ProtocolError("unsupported offer version");
        offer.transferId = readCappedText(r, 32);
        read(r, offer.resumeRequested);
        offer.fileName = readCappedText(r, kMaxPathBytes);
        read(r, offer.sizeBytes);
        if (r.little<std::uint8_t>() != 0)
            offer.mediaType = readCappedText(r, 255);
        read(r, offer.isFolder);
        // Counts and lengths are checked as they are read, so that a hostile description cannot
        // make the receiver hold many times its own size.
        const auto directories = r.little<std::uint32_t>();
        if (directories > kMaxEntries)
            throw ProtocolError("the offered folder has too many entries");
        // Each directory takes at least four bytes, each file twelve: no more room than the rest can hold.
        offer.directories.reserve(std::min<std::size_t>(directories, r.remaining() / 4));
        for (std::uint32_t i = 0; i < directories; ++i)
            offer.directories.push_back(readCappedText(r, kMaxPathBytes));
        const auto count = r.little<std::uint32_t>();
        if (count > kMaxEntries)
            throw ProtocolError("the offered folder has too many entries");
        offer.files.reserve(std::min<std::size_t>(count, r.remaining() / 12));
        for (std::uint32_t i = 0; i < count; ++i) {
            OfferFile file;
            file.relativePath = readCappedText(r, kMaxPathBytes);
            read(r, file.sizeBytes);
            offer.files.push_back(std::move(file));
        }
        if (!r.atEnd())
            throw ProtocolError("trailing bytes after the offer");
    } catch (const WireError &e) {
        throw ProtocolError(std::string("malformed offer: ") + e.what());
    }
    if (offer.mediaType && (offer.mediaType->size() > 255 || !isValidUtf8(*offer.mediaType)))
        throw ProtocolError("the offer's media type is not usable");
    checkOffer(offer);
    offer.transferId = lowerCase(offer.transferId);
    return offer;
}

std::string fileIdFor(const std::string &transferId, const std::string &relativePath)
{
    Blake3 hasher;
    hasher.update(kFileIdDomain, sizeof(kFileIdDomain)); // with its NUL
    const std::string id = lowerCase(transferId);
    hasher.update(id.data(), id.size());
    hasher.update("", 1);
    hasher.update(relativePath.data(), relativePath.size());
    const Digest digest = hasher.finish();
    return toHex(digest.data(), 16);
}

Digest folderDigest(const std::vector<OfferFile> &files, const std::vector<Digest> &digests)
{
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].relativePath < files[b].relativePath; });
    Blake3 hasher;
    hasher.update(kFolderDigestDomain, sizeof(kFolderDigestDomain));
    for (std::size_t i : order) {
        WireWriter w;
        write(w, files[i].relativePath);
        write(w, files[i].sizeBytes);
        w.raw(digests[i].data(), digests[i].size());
        hasher.update(w.bytes.data(), w.bytes.size());
    }
    return hasher.finish();
}

std::string hexOf(const Digest &digest)
{
    return toHex(digest.data(), digest.size());
}

} // namespace wend
