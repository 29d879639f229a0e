// The byte formats a peer or the application hands the engine: stream sinks, offers, work reports.
#include "transfer_messages.h"
#include "transfer_protocol.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace wend {
namespace {

Bytes textBytes(const std::string &text)
{
    WireWriter w;
    write(w, text);
    return std::move(w.bytes);
}

std::optional<std::int64_t> sinkOf(const std::string &text)
{
    const Bytes bytes = textBytes(text);
    WireReader r(bytes.data(), bytes.size());
    Sink sink;
    try {
        read(r, sink);
    } catch (const WireError &) {
        return std::nullopt;
    }
    return sink.port;
}

TEST(StreamSink, OnlyPortNumbersThatFitAreTaken)
{
    const struct {
        std::string text;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt}, // one above the largest
        {"9999999999999999999", std::nullopt}, // 19 digits, far above
        {"10000000000000000000", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sinkOf(c.text), c.port) << '"' << c.text << '"';
}

OfferDescription folderOffer()
{
    OfferDescription offer;
    offer.transferId = "0123456789abcdef0123456789abcdef";
    offer.fileName = "Album";
    offer.isFolder = true;
    offer.directories = {"a", "a/b"};
    offer.files = {{"a/one.bin", 10}, {"a/b/two.bin", 0}, {"three.bin", 5}};
    offer.sizeBytes = 15;
    offer.mediaType = std::nullopt;
    return offer;
}

TEST(OfferDecoding, AWellFormedOfferComesBackAsSent)
{
    OfferDescription sent = folderOffer();
    sent.transferId = "0123456789ABCDEF0123456789ABCDEF";
    const OfferDescription got = decodeOffer(encodeOffer(sent));
    EXPECT_EQ(got.transferId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(got.fileName, "Album");
    EXPECT_EQ(got.directories, sent.directories);
    ASSERT_EQ(got.files.size(), 3u);
    EXPECT_EQ(got.files[1].relativePath, "a/b/two.bin");
    EXPECT_EQ(got.sizeBytes, 15u);
}

TEST(OfferDecoding, HostileOffersAreRefused)
{
    constexpr auto kAboveSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    const struct {
        const char *what;
        std::function<void(OfferDescription &)> spoil;
    } cases[] = {
        {"short transfer id", [](auto &o) { o.transferId = "0123"; }},
        {"transfer id not hexadecimal", [](auto &o) { o.transferId = "0123456789abcdef0123456789abcdeg"; }},
        {"empty file name", [](auto &o) { o.fileName = ""; }},
        {"file name with a separator", [](auto &o) { o.fileName = "a/b"; }},
        {"file name with NUL", [](auto &o) { o.fileName = std::string("a\0b", 3); }},
        {"absolute path", [](auto &o) { o.files[0].relativePath = "/etc/passwd"; }},
        {"parent segment", [](auto &o) { o.files[0].relativePath = "a/../../x"; }},
        {"dot segment", [](auto &o) { o.files[0].relativePath = "a/./x"; }},
        {"empty segment", [](auto &o) { o.files[0].relativePath = "a//x"; }},
        {"trailing slash", [](auto &o) { o.files[0].relativePath = "a/x/"; }},
        {"backslash", [](auto &o) { o.files[0].relativePath = "a\\x"; }},
        {"directory with parent segment", [](auto &o) { o.directories.push_back(".."); }},
        {"file twice", [](auto &o) { o.files[2].relativePath = "a/one.bin"; }},
        {"sizes that do not add up", [](auto &o) { o.sizeBytes = 16; }},
        {"sizes that overflow", [](auto &o) {
             o.files[0].sizeBytes = std::numeric_limits<std::uint64_t>::max();
             o.sizeBytes = 4;
         }},
        {"total above the signed range", [=](auto &o) {
             o.files[0].sizeBytes = kAboveSigned - 5;
             o.sizeBytes = kAboveSigned;
         }},
        {"single file above the signed range", [=](auto &o) {
             o.isFolder = false;
             o.files.clear();
             o.directories.clear();
             o.sizeBytes = kAboveSigned;
         }},
        {"single file listing entries", [](auto &o) { o.isFolder = false; }},
        {"media type too long", [](auto &o) { o.mediaType = std::string(256, 'x'); }},
        {"member named like a temporary file", [](auto &o) { o.files[2].relativePath = ".wend-0123456789abcdef0123456789abcdef.part"; }},
        {"nested member named like a temporary file", [](auto &o) {
             o.files[0].relativePath = "a/.wend-0123456789abcdef0123456789abcdef.part";
         }},
        {"temporary name in capitals", [](auto &o) { o.files[2].relativePath = ".WEND-0123456789ABCDEF0123456789ABCDEF.PART"; }},
        {"directory named like a staging folder", [](auto &o) {
             o.directories = {".wend-folder-0123456789abcdef0123456789abcdef.part", "a", "a/b"};
         }},
        {"folder named like a staging folder", [](auto &o) { o.fileName = ".wend-folder-fedcba9876543210fedcba9876543210.part"; }},
        {"file named like a temporary file", [](auto &o) {
             o.isFolder = false;
             o.files.clear();
             o.directories.clear();
             o.fileName = ".wend-fedcba9876543210fedcba9876543210.part";
         }},
    };
    for (const auto &c : cases) {
        OfferDescription offer = folderOffer();
        c.spoil(offer);
        EXPECT_THROW(decodeOffer(encodeOffer(offer)), ProtocolError) << c.what;
    }
}

// Names that merely resemble the receiver's temporary names are anyone's to use.
TEST(OfferDecoding, NamesCloseToTheTemporaryNamesAreTaken)
{
    for (const char *name : {".wend-notes.part", ".wend-0123456789abcdef0123456789abcde.part",
                             ".wend-0123456789abcdef0123456789abcdef.part.txt", "wend-0123456789abcdef0123456789abcdef.part",
                             ".wend-folder-0123456789abcdef0123456789abcdeg.part"}) {
        OfferDescription offer = folderOffer();
        offer.files[2].relativePath = name;
        EXPECT_NO_THROW(decodeOffer(encodeOffer(offer))) << name;
    }
}

TEST(OfferDecoding, AFolderIsRefusedUnlessTheHostCanBuildItInTheListedOrder)
{
    const struct {
        const char *what;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        bool refused;
    } cases[] = {
        {"nested folders, parents first", {"a", "a/b", "a/b/c", "z"}, {"a/b/c/x", "top", "z/y", "a/x"}, false},
        {"a file in an unlisted folder", {"a"}, {"a/b/x"}, true},
        {"a folder without its parent", {"a/b"}, {}, true},
        {"a folder before its parent", {"a/b", "a"}, {}, true},
        {"folders out of byte order", {"b", "a"}, {}, true},
        {"a folder twice, apart", {"a", "b", "a"}, {}, true},
        {"a file where a folder is", {"a"}, {"a"}, true},
        {"a file below a file", {}, {"a", "a/x"}, true},
        // Composed, e-acute sorts after f; the host compares composed forms, which is left to it.
        {"decomposed names, order left to the host", {"e\xcc\x81", "f"}, {}, false},
        {"composed names out of order", {"\xc3\xa9", "f"}, {}, true},
    };
    for (const auto &c : cases) {
        OfferDescription offer = folderOffer();
        offer.directories = c.directories;
        offer.files.clear();
        offer.sizeBytes = 0;
        for (const auto &path : c.files)
            offer.files.push_back({path, 1}), ++offer.sizeBytes;
        if (c.refused)
            EXPECT_THROW(decodeOffer(encodeOffer(offer)), ProtocolError) << c.what;
        else
            EXPECT_NO_THROW(decodeOffer(encodeOffer(offer))) << c.what;
    }
}

TEST(OfferDecoding, BytesThatBreakTheFormatAreRefused)
{
    const Bytes good = encodeOffer(folderOffer());
    // Every truncation, and one byte too many.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_THROW(decodeOffer(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))), ProtocolError) << n;
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_THROW(decodeOffer(longer), ProtocolError);
    Bytes version = good;
    version[0] = 2;
    EXPECT_THROW(decodeOffer(version), ProtocolError);
    // A file count far beyond what the bytes hold is refused without reserving room for it.
    WireWriter w;
    w.little<std::uint8_t>(1);
    write(w, std::string("0123456789abcdef0123456789abcdef"));
    write(w, false);
    write(w, std::string("x"));
    write(w, U64{0});
    w.little<std::uint8_t>(0); // no media type
    write(w, true);
    write(w, TextList{});
    w.little<std::uint32_t>(999999);
    EXPECT_THROW(decodeOffer(w.bytes), ProtocolError);
    // Invalid UTF-8 in a path.
    OfferDescription offer = folderOffer();
    offer.files[0].relativePath = "a/\xC3\x28";
    EXPECT_THROW(decodeOffer(encodeOffer(offer)), ProtocolError);
}

// A work report's bytes, written out by hand: type 29, bytes (u64) and files (u32) little-endian,
// then a flags byte only when one is set. Readers take the flag of a side in a step of its own
// work (bit 0), ignore other bits and whatever follows, and refuse a report cut short.
TEST(WorkReports, CrossAsTheirBytes)
{
    const Buffer plain{29, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x0c, 0x0b, 0x0a, 0x09};
    const Buffer waiting{29, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01};
    EXPECT_EQ(encodeWorkReport({0x0102030405060708ull, 0x090a0b0cu}), plain);
    EXPECT_EQ(encodeWorkReport({4096, 2, true}), waiting);

    struct Case {
        const char *name;
        Buffer bytes;
        std::optional<WorkReport> read;
    };
    const std::vector<Case> cases = {
        {"without flags", plain, WorkReport{0x0102030405060708ull, 0x090a0b0cu, false}},
        {"waiting", waiting, WorkReport{4096, 2, true}},
        {"flags of a later version", {29, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xfe, 0xff}, WorkReport{1, 3, false}},
        {"waiting among later flags, more after them", {29, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x81, 0x55, 0x66},
         WorkReport{1, 3, true}},
        {"files cut short", {29, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0}, std::nullopt},
        {"type only", {29}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WorkReport> read;
        try {
            read = decodeWorkReport(c.bytes);
        } catch (const WireError &) {
        }
        EXPECT_EQ(read, c.read);
    }
}

} // namespace
} // namespace wend
