// What a resume finds held on exFAT, which keeps no extended attributes: only the bytes the record
// beside the partial vouches for, of the device the record names.
#include "resume_record.h"
#include "transfer_files.h"

#include "support/mounted_image.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace wend {
namespace {

using wendro::test::ImageKind;
using wendro::test::MountedImage;

constexpr char kFileId[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherId[] = "ffeeddccbbaa99887766554433221100";
constexpr char kSender[] = "the-sender";

Digest digestOf(const std::string &data)
{
    Blake3 hasher;
    hasher.update(data.data(), data.size());
    return hasher.finish();
}

std::string contentOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string kHeld = std::string(300000, 'h') + "end";

struct HeldCase {
    const char *name;
    // Puts the record (or none) beside the partial, which holds kHeld.
    std::function<void(const std::string &recordPath)> record;
    std::uint64_t held;  // what the resume finds held (and the partial is cut to)
    bool refused = false; // another device's data: refused, and the partial left as it is
};

void PrintTo(const HeldCase &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<HeldCase> heldCases()
{
    auto recorded = [](const char *fileId, const char *sender, std::uint64_t bytes, Digest digest) {
        return [=](const std::string &path) { put(path, encodeResumeRecord(fileId, {sender, bytes, digest})); };
    };
    return {
        {"OwnRecordOfAllOfIt", recorded(kFileId, kSender, kHeld.size(), digestOf(kHeld)), kHeld.size()},
        {"OwnRecordOfItsStart", recorded(kFileId, kSender, 4096, digestOf(kHeld.substr(0, 4096))), 4096},
        {"AnotherDevicesRecord", recorded(kFileId, "someone-else", kHeld.size(), digestOf(kHeld)), 0, true},
        {"RecordOfAnotherPartial", recorded(kOtherId, kSender, kHeld.size(), digestOf(kHeld)), 0},
        {"RecordOfOtherBytes", recorded(kFileId, kSender, kHeld.size(), digestOf(std::string(kHeld.size(), 'x'))), 0},
        {"RecordOfMoreThanTheFile", recorded(kFileId, kSender, kHeld.size() + 1, digestOf(kHeld + "!")), 0},
        {"TornRecord",
         [](const std::string &path) {
             const std::string whole = encodeResumeRecord(kFileId, {kSender, kHeld.size(), digestOf(kHeld)});
             put(path, whole.substr(0, whole.size() - 5));
         },
         0},
        {"NoRecord", [](const std::string &) {}, 0},
    };
}

class HeldOnExfat : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldOnExfat, IsWhatTheRecordVouchesFor)
{
    QTemporaryDir work;
    MountedImage drive(ImageKind::ExfatFuse, work.path());
    if (!drive.isMounted())
        GTEST_SKIP() << drive.skipReason();
    const std::string folder = drive.path().toStdString();
    ReceivedFile::Target target;
    target.path = folder + "/.wend-" + kFileId + ".part";
    target.fileId = kFileId;
    target.recordPath = resumeRecordPath(target.path, kFileId);
    target.receiveFolder = folder;
    ASSERT_EQ(target.recordPath, folder + "/.wend-" + kFileId + ".resume");
    put(target.path, kHeld);
    GetParam().record(target.recordPath);

    StageTimes times;
    ReceivedFile file(times);
    if (GetParam().refused) {
        EXPECT_THROW(file.open(target, true, kSender, kHeld.size() + 10), ResumeRefused);
        EXPECT_EQ(contentOf(target.path), kHeld) << "another device's data is left as it is";
        return;
    }
    const std::uint64_t held = file.open(target, true, kSender, kHeld.size() + 10);
    EXPECT_EQ(held, GetParam().held);
    EXPECT_TRUE(file.recorded()) << "exFAT keeps the record beside the file";
    EXPECT_EQ(file.digest(), digestOf(kHeld.substr(0, held)));
    // The record now vouches for what is held, for this device; where nothing is held, none is
    // beside the file (what was there vouched for nothing here and must not speak for new bytes).
    auto record = readResumeRecord(target.recordPath, kFileId);
    if (held > 0) {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->sender, kSender);
        EXPECT_EQ(record->bytes, held);
    } else {
        EXPECT_FALSE(record);
        EXPECT_NE(::access(target.recordPath.c_str(), F_OK), 0) << "the record that vouched for nothing was left";
    }
    // Then, once the file is closed, for all of it.
    file.append(reinterpret_cast<const std::uint8_t *>("0123456789"), 10);
    file.close();
    const std::string expected = kHeld.substr(0, held) + "0123456789";
    EXPECT_EQ(contentOf(target.path), expected);
    record = readResumeRecord(target.recordPath, kFileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->bytes, expected.size());
    EXPECT_EQ(record->digest, digestOf(expected));
    EXPECT_FALSE(readResumeRecord(target.recordPath, kOtherId)) << "bound to its own partial";
    EXPECT_TRUE(removeResumeRecord(target.recordPath));
    EXPECT_NE(::access(target.recordPath.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, HeldOnExfat, ::testing::ValuesIn(heldCases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace wend
