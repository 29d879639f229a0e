// What a receive folder's file system can hold, checked before the first byte: on the test's own
// folder, and on FAT32 (fusefat), exFAT (exfat-fuse) and NTFS (ntfs-3g) images.
#include "receive_destination.h"

#include "support/mounted_image.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace wend {
namespace {

using wendro::test::ImageKind;
using wendro::test::MountedImage;

// The partial's name. Tests create it in the receive folder before a check and expect it to be the
// only entry there afterwards.
constexpr auto kProbe = ".wend-00112233445566778899aabbccddeeff.part";

OfferDescription singleFile(const std::string &name, std::uint64_t size)
{
    OfferDescription offer;
    offer.transferId = "ffeeddccbbaa99887766554433221100";
    offer.fileName = name;
    offer.sizeBytes = size;
    return offer;
}

// Builds an offer whose top folder is "Docs", which is why expected messages name items as
// "Docs/...". The total grows with each file: 10 and 5,000,000,000 bytes make an offer of
// 5,000,000,010.
OfferDescription folder(std::vector<std::string> directories, std::vector<std::pair<std::string, std::uint64_t>> files)
{
    OfferDescription offer = singleFile("Docs", 0);
    offer.isFolder = true;
    offer.directories = std::move(directories);
    for (const auto &[path, size] : files) {
        offer.files.push_back({path, size});
        offer.sizeBytes += size;
    }
    return offer;
}

void touch(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    // A fatal assertion leaves only this function; the calling test goes on, with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Inputs are UTF-8 bytes written out, covering sequences of one to four bytes. In the second, C3
// 89 becomes C3 A9 while the C3 A9 already there stays. Characters without case must come back
// byte for byte.
TEST(FoldCaseTest, LowersEveryLetterAndKeepsTheRest)
{
    EXPECT_EQ(foldCase("Docs/README.md"), "docs/readme.md");
    EXPECT_EQ(foldCase("\xC3\x89t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");     // Été -> été
    EXPECT_EQ(foldCase("\xD0\x94\xD0\xBE\xD0\xBC"), "\xD0\xB4\xD0\xBE\xD0\xBC"); // Дом -> дом
    EXPECT_EQ(foldCase("\xE6\x96\x87\xE4\xBB\xB6 1"), "\xE6\x96\x87\xE4\xBB\xB6 1"); // 文件 1
    EXPECT_EQ(foldCase("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(OfferFitsTest, OrdinaryFolderHoldsEverything)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString();
    touch(path + "/" + kProbe);
    // ext4 and tmpfs keep case apart and refuse only "/" and NUL.
    EXPECT_FALSE(checkOfferFits(singleFile("a:b?.txt", 5'000'000'000), path, kProbe));
    // Folders and files that differ only in case may stand side by side here; the same kind of
    // pair is refused on FAT and exFAT in the table below.
    EXPECT_FALSE(checkOfferFits(folder({"Docs", "docs"}, {{"Docs/a.txt", 1}, {"docs/A.txt", 1}}), path, kProbe));
    // Nothing tried is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QString::fromLatin1(kProbe)});
}

struct FitCase {
    const char *label;
    OfferDescription offer;
    // expected per file system: "" when it fits, else the start of the refusal's message
    const char *onFat;
    const char *onExfat;
    const char *onNtfs;
    // Compared only where a refusal is expected; in rows that fit everywhere it has no effect.
    StableErrorCode code;
};

void PrintTo(const FitCase &c, std::ostream *out)
{
    *out << c.label;
}

std::vector<FitCase> fitCases()
{
    // The first two rows sit on either side of FAT's limit: 0xFFFFFFFF is 4294967295 bytes and
    // fits, 0x100000000 is one more and is refused. The last row shows that names clash only
    // within one folder: a/x.txt and b/X.txt fit on every drive.
    return {
        {"largest_fat_file", singleFile("movie.mkv", 0xFFFFFFFFull), "", "", "", StableErrorCode::fileTooLarge},
        {"one_byte_more", singleFile("movie.mkv", 0x100000000ull),
         "\"movie.mkv\" is 4294967296 bytes; the receive folder's FAT file system holds files of at most 4294967295 bytes",
         "", "", StableErrorCode::fileTooLarge},
        {"too_large_member", folder({"video"}, {{"small.txt", 10}, {"video/big.iso", 5'000'000'000}}),
         "\"Docs/video/big.iso\" is 5000000000 bytes", "", "", StableErrorCode::fileTooLarge},
        {"colon_in_file_name", singleFile("12:30 notes.txt", 1),
         "receive_name_unsupported: the receive folder's FAT file system cannot hold the name of \"12:30 notes.txt\"",
         "receive_name_unsupported: the receive folder's exFAT file system cannot hold the name of \"12:30 notes.txt\"", "",
         StableErrorCode::destinationCommitUnsupported},
        {"question_mark_in_member", folder({"a"}, {{"a/why?.txt", 1}}),
         "receive_name_unsupported: the receive folder's FAT file system cannot hold the name of \"Docs/a/why?.txt\"",
         "receive_name_unsupported: the receive folder's exFAT file system cannot hold the name of \"Docs/a/why?.txt\"", "",
         StableErrorCode::destinationCommitUnsupported},
        {"names_differing_in_case", folder({}, {{"Report.txt", 1}, {"report.TXT", 2}}),
         "receive_name_unsupported: \"Docs/Report.txt\" and \"Docs/report.TXT\" differ only in case",
         "receive_name_unsupported: \"Docs/Report.txt\" and \"Docs/report.TXT\" differ only in case", "",
         StableErrorCode::destinationCommitUnsupported},
        {"folder_and_file_differing_in_case", folder({"Docs"}, {{"docs", 1}}),
         "receive_name_unsupported: \"Docs/Docs\" and \"Docs/docs\" differ only in case",
         "receive_name_unsupported: \"Docs/Docs\" and \"Docs/docs\" differ only in case", "",
         StableErrorCode::destinationCommitUnsupported},
        {"same_name_in_other_folders", folder({"a", "b"}, {{"a/x.txt", 1}, {"b/X.txt", 1}}), "", "", "",
         StableErrorCode::destinationCommitUnsupported},
    };
}

// Mounts one image per parameter and puts the partial in its root. A kind that cannot be mounted
// here is skipped in SetUp, so the test body does not run, but TearDown still does.
class DriveFitTest : public ::testing::TestWithParam<ImageKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        image = std::make_unique<MountedImage>(GetParam(), work.path());
        if (!image->isMounted())
            GTEST_SKIP() << image->skipReason();
        root = image->path().toStdString();
        touch(root + "/" + kProbe);
    }
    // The image is let go while the temporary folder it was given still exists.
    void TearDown() override { image.reset(); }

    // Declared before the image so that it is destroyed after it.
    QTemporaryDir work;
    std::unique_ptr<MountedImage> image;
    std::string root;
};

TEST_P(DriveFitTest, RefusesWhatTheFileSystemCannotHoldAndNamesTheItem)
{
    // All rows run on the same mount, so a name left behind by one check could disturb a later
    // one; the label in each message tells the rows apart.
    for (const FitCase &c : fitCases()) {
        const ImageKind kind = GetParam();
        // The FUSE and kernel drivers of one file system share a column. Whatever is neither FAT
        // nor exFAT takes the NTFS column, tmpfs included; this works because that column is empty
        // in every row.
        const char *expected = kind == ImageKind::FuseFat || kind == ImageKind::KernelVfat       ? c.onFat
                               : kind == ImageKind::ExfatFuse || kind == ImageKind::KernelExfat ? c.onExfat
                                                                                                : c.onNtfs;
        const auto refusal = checkOfferFits(c.offer, root, kProbe);
        if (*expected == '\0') {
            EXPECT_FALSE(refusal) << c.label << ": " << refusal->message;
            continue;
        }
        // Must be fatal, as the lines below read through the optional.
        ASSERT_TRUE(refusal) << c.label;
        EXPECT_EQ(refusal->code, c.code) << c.label;
        // rfind from position 0 finds the text only at the very start, so this is a prefix test.
        // It lets a row give just the beginning, such as the item and its size, without the rest
        // of the sentence.
        EXPECT_EQ(refusal->message.rfind(expected, 0), 0u) << c.label << ": " << refusal->message;
    }
    // Every name tried was removed again.
    EXPECT_EQ(QDir(image->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QString::fromLatin1(kProbe)});
}

// Checks the traits directly, where the test above sees only their effect on whole offers; the two
// must agree. FAT's largest file here is the 4294967295 that its refusal message quotes.
TEST_P(DriveFitTest, KnowsTheFileSystem)
{
    const DestinationTraits traits = destinationTraits(root, kProbe);
    switch (GetParam()) {
    case ImageKind::FuseFat:
    case ImageKind::KernelVfat:
        EXPECT_EQ(traits.fileSystem, "FAT");
        EXPECT_EQ(traits.largestFile, std::optional<std::uint64_t>(0xFFFFFFFFull));
        EXPECT_TRUE(traits.ignoresCase);
        break;
    case ImageKind::ExfatFuse:
    case ImageKind::KernelExfat:
        EXPECT_EQ(traits.fileSystem, "exFAT");
        // An empty optional means no limit is known, which is why the 5,000,000,000-byte member
        // fits on exFAT.
        EXPECT_FALSE(traits.largestFile);
        EXPECT_TRUE(traits.ignoresCase);
        break;
    case ImageKind::Ntfs3g:
    case ImageKind::KernelNtfs3:
        EXPECT_EQ(traits.fileSystem, "NTFS");
        EXPECT_FALSE(traits.largestFile);
        // Matches the empty NTFS entries for names that differ only in case.
        EXPECT_FALSE(traits.ignoresCase);
        break;
    case ImageKind::Tmpfs:
        // A file system without a name of its own here gives an empty string, not an error.
        EXPECT_EQ(traits.fileSystem, "");
        EXPECT_FALSE(traits.largestFile);
        EXPECT_FALSE(traits.ignoresCase);
        break;
    }
}

// Room is counted as the drive stores files: each in whole units (clusters, blocks), each new
// folder in one; what a resumed file holds already is not asked for again.
TEST_P(DriveFitTest, CountsEachFileInTheUnitsItTakes)
{
    struct statvfs info {};
    ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
    // statvfs counts f_bavail in units of f_frsize, and it is the room open to ordinary users, not
    // the blocks kept for root.
    const std::uint64_t unit = info.f_frsize;
    const std::uint64_t units = info.f_bavail;
    // Keeps units - 1 below from reaching zero, so files and folders are both counted in the later
    // checks.
    ASSERT_GT(units, 2u);
    // As many one-byte files as there are free units fill the drive, though their bytes are few.
    std::vector<std::uint64_t> sizes(units, 1);
    // With 1000 free units of 4096 bytes, 1000 one-byte files hold 1000 bytes but take all
    // 4,096,000, an exact fit that must pass. The file added next needs unit 1001 and must be
    // refused.
    EXPECT_FALSE(checkFreeSpace(root, 0, sizes, 0));
    sizes.push_back(1);
    const auto refusal = checkFreeSpace(root, 0, sizes, 0);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, StableErrorCode::fileTooLarge);
    EXPECT_NE(refusal->message.find("free space"), std::string::npos) << refusal->message;
    // One unit is now free of files: units - 1 files and one folder fill the drive exactly, while
    // a second folder asks for one unit too many.
    sizes.resize(units - 1);
    EXPECT_FALSE(checkFreeSpace(root, 0, sizes, 1)) << "a folder takes one unit";
    EXPECT_TRUE(checkFreeSpace(root, 0, sizes, 2));
    // A resumed file larger than the free space that holds all but its last byte fits.
    EXPECT_FALSE(checkFreeSpace(root, units * unit * 2 - 1, {units * unit * 2}, 0));
    // The same file with nothing held yet needs twice the free units, so it was the held bytes
    // that let it pass above.
    EXPECT_TRUE(checkFreeSpace(root, 0, {units * unit * 2}, 0));
}

// Each kind mounts or skips by itself, so a machine lacking one driver still tests the others. The
// generated names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drives, DriveFitTest,
                         ::testing::Values(ImageKind::Ntfs3g, ImageKind::ExfatFuse, ImageKind::FuseFat, ImageKind::Tmpfs,
                                           ImageKind::KernelVfat, ImageKind::KernelExfat, ImageKind::KernelNtfs3),
                         [](const auto &info) { return std::string(wendro::test::imageKindName(info.param)); });

// A file system that reports no blocks at all (a tmpfs without a size here; FUSE network mounts
// do the same) has an unknown free space: nothing is refused for want of it.
TEST(FreeSpaceTest, AFileSystemWithoutBlocksRefusesNothing)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // The size of 0 asks for a tmpfs without a limit, which reports zero blocks in total.
    MountedImage image(ImageKind::Tmpfs, work.path(), 0);
    if (!image.isMounted())
        GTEST_SKIP() << image.skipReason();
    const std::string root = image.path().toStdString();
    struct statvfs info {};
    ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
    // Makes sure the case is the intended one; on a drive that did report blocks, the check below
    // would prove nothing about unknown space.
    ASSERT_EQ(info.f_blocks, 0u);
    // A file of 2^60 bytes would exceed any ordinary drive, so passing shows that zero blocks is
    // not taken for a full drive.
    EXPECT_FALSE(checkFreeSpace(root, 0, {std::uint64_t{1} << 60, 1, 1}, 3));
}

} // namespace
} // namespace wend
