// The received file's digest against b3sum over what the file holds: after buffers of every size
// around the pieces it writes and hashes at a time, and after a write the drive has no room for.
#include "transfer_files.h"

#include "support/mounted_image.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace wend {
namespace {

using wendro::test::ImageKind;
using wendro::test::MountedImage;

constexpr char kFileId[] = "00112233445566778899aabbccddeeff";
constexpr std::size_t kKiB = 1024;

// b3sum's digest of the first `size` bytes of the file at `path`, read by b3sum from a copy.
std::string b3sumOfStart(const std::string &path, std::uint64_t size, const QString &scratch)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        return "the file holds fewer bytes";
    const std::string copy = (scratch + QStringLiteral("/start.bin")).toStdString();
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    QProcess process;
    process.start(QStringLiteral("b3sum"), {QStringLiteral("--no-names"), QString::fromStdString(copy)});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return "b3sum failed";
    return QString::fromLatin1(process.readAllStandardOutput()).trimmed().toStdString();
}

std::vector<std::uint8_t> patterned(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

ReceivedFile::Target targetIn(const std::string &folder)
{
    ReceivedFile::Target target;
    target.path = folder + "/.wend-" + kFileId + ".part";
    target.fileId = kFileId;
    target.recordPath = resumeRecordPath(target.path, kFileId);
    target.receiveFolder = folder;
    std::ofstream(target.path, std::ios::binary | std::ios::trunc);
    return target;
}

bool haveB3sum()
{
    QProcess process;
    process.start(QStringLiteral("b3sum"), {QStringLiteral("--version")});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

struct AppendCase {
    const char *name;
    std::vector<std::size_t> sizes; // the buffers appended, in turn
};

void PrintTo(const AppendCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReceivedDigest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(ReceivedDigest, IsB3sumOfWhatTheFileHolds)
{
    if (!haveB3sum())
        GTEST_SKIP() << "b3sum is not installed";
    QTemporaryDir work;
    const ReceivedFile::Target target = targetIn(work.path().toStdString());
    StageTimes times;
    ReceivedFile file(times);
    ASSERT_EQ(file.open(target, false, "the-sender", 64 * 1024 * kKiB), 0u);
    std::uint64_t total = 0;
    std::uint32_t seed = 7;
    for (const std::size_t size : GetParam().sizes) {
        const std::vector<std::uint8_t> buffer = patterned(size, seed++);
        file.append(buffer.data(), buffer.size());
        total += size;
        ASSERT_EQ(file.size(), total);
    }
    const Digest digest = file.digest();
    file.close();
    EXPECT_EQ(hexOf(digest), b3sumOfStart(target.path, total, work.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ReceivedDigest,
    ::testing::ValuesIn(std::vector<AppendCase>{
        {"OneByte", {1}},
        {"OnePieceExactly", {256 * kKiB}},
        {"OnePieceAndOneByte", {256 * kKiB + 1}},
        {"AWholeMessage", {1024 * kKiB}},
        {"MessagesOfOddSizes", {1024 * kKiB + 17, 3, 512 * kKiB - 1, 1024 * kKiB}},
        {"ManySmall", std::vector<std::size_t>(300, 1000)},
    }),
    [](const auto &info) { return std::string(info.param.name); });

// A drive that runs out of room in the middle of a buffer: the file's size and digest stay those
// of whole pieces that were written, never of bytes that did not reach it, so that what a record
// vouches for after the failure is what the drive holds.
TEST(ReceivedFileFull, KeepsSizeAndDigestOfWhatWasWritten)
{
    if (!haveB3sum())
        GTEST_SKIP() << "b3sum is not installed";
    QTemporaryDir work;
    MountedImage drive(ImageKind::Tmpfs, work.path(), 1);
    if (!drive.isMounted())
        GTEST_SKIP() << drive.skipReason();
    const ReceivedFile::Target target = targetIn(drive.path().toStdString());
    StageTimes times;
    ReceivedFile file(times);
    ASSERT_EQ(file.open(target, false, "the-sender", 8 * 1024 * kKiB), 0u);
    const std::vector<std::uint8_t> buffer = patterned(4 * 1024 * kKiB, 11);
    try {
        file.append(buffer.data(), buffer.size());
        FAIL() << "a 1 MiB drive took 4 MiB";
    } catch (const TransferFailure &e) {
        EXPECT_EQ(e.code, StableErrorCode::io);
        EXPECT_TRUE(e.retryable);
    }
    EXPECT_LT(file.size(), buffer.size());
    EXPECT_EQ(file.size() % (256 * kKiB), 0u) << "counted by whole pieces";
    EXPECT_EQ(hexOf(file.digest()), b3sumOfStart(target.path, file.size(), work.path()));
}

} // namespace
} // namespace wend
