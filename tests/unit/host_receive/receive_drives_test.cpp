// Receiving onto the file systems of USB sticks and shared drives: NTFS through ntfs-3g, exFAT
// through exfat-fuse and FAT32 through fusefat (none of which knows RENAME_NOREPLACE), and a
// small tmpfs (which does). The exclusive moves themselves are also checked on the test's own
// folder, where every method works.
#include "host/receive/receive_file_system.h"
#include "host/receive/receive_names.h"
#include "host/receive/receive_service.h"

#include "receive_fixture.h"
#include "support/mounted_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace wendro::host {
namespace {

using namespace test;
using wendro::test::ImageKind;
using wendro::test::MountedImage;

// All three ids are 32 hexadecimal digits. Two file ids are needed where one folder receives two
// members.
constexpr auto kFileId = "00112233445566778899aabbccddeeff";
constexpr auto kOtherFileId = "0123456789abcdef0123456789abcdef";
constexpr auto kTransferId = "ffeeddccbbaa99887766554433221100";

// --- the exclusive moves on an ordinary folder ----------------------------------------------

using Move = int (*)(int, const QString &, const QString &);

// One row of the table below: a move, what it moves and what already stands at the target name.
struct MoveCase {
    const char *label;
    Move move;
    bool folder;        // what is moved: a folder, else a file
    const char *target; // "missing", "file", "dir", "full-dir" or "link" at the target name
};

// GoogleTest finds this by argument-dependent lookup and shows the label in its output. Without it
// the struct would be printed as raw bytes.
void PrintTo(const MoveCase &c, std::ostream *out)
{
    *out << c.label;
}

class ExclusiveMoveTest : public ::testing::TestWithParam<MoveCase> {
protected:
    QTemporaryDir dir;
    QString at(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// Sets up "from" and, if the case asks for it, "to", runs the move once and then looks at both
// names. The moves return 0 or the error number itself, not -1 with errno set, which is why the
// result is compared with EEXIST directly.
TEST_P(ExclusiveMoveTest, MovesOnlyOntoAFreeNameAndLeavesEverythingElseAsItWas)
{
    const MoveCase &c = GetParam();
    if (c.folder) {
        // A file at the top and another one level down, so that a move which goes member by member
        // has to bring a subfolder along with its content.
        makeDir(at("from"));
        writeFile(at("from/inner.txt"), "inner");
        makeDir(at("from/sub"));
        writeFile(at("from/sub/deep.txt"), "deep");
    } else {
        writeFile(at("from"), "moved");
    }
    // Made a std::string so that the comparisons below compare text and not pointers. In the
    // "link" case the link points at nothing: a check that follows links would find the name free,
    // although it is taken.
    const std::string target = c.target;
    if (target == "file")
        writeFile(at("to"), "existing");
    else if (target == "dir")
        makeDir(at("to"));
    else if (target == "full-dir") {
        makeDir(at("to"));
        writeFile(at("to/kept.txt"), "kept");
    } else if (target == "link")
        makeLink(at("nowhere"), at("to"));

    // The moves take the parent folder as a descriptor and both names relative to it.
    contained::Descriptor folder(::open(encoded(dir.path()).constData(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder.open());
    const int result = c.move(folder.get(), QStringLiteral("from"), QStringLiteral("to"));

    if (target == "missing") {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(entryKind(at("from")), "missing");
        if (c.folder) {
            EXPECT_EQ(readFile(at("to/inner.txt")), "inner");
            EXPECT_EQ(readFile(at("to/sub/deep.txt")), "deep");
        } else
            EXPECT_EQ(readFile(at("to")), "moved");
        // The target is the only entry left, so neither the old name nor any helper entry made on
        // the way remains.
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("to")});
        return;
    }
    // The same answer is required for every kind of occupant. A plain rename would not give it: it
    // replaces an existing file or link with a file, and an empty folder with a folder, without
    // any error.
    EXPECT_EQ(result, EEXIST);
    // What was moved is where it was, what was there is untouched.
    if (c.folder)
        EXPECT_EQ(readFile(at("from/sub/deep.txt")), "deep");
    else
        EXPECT_EQ(readFile(at("from")), "moved");
    if (target == "file")
        EXPECT_EQ(readFile(at("to")), "existing");
    else if (target == "dir")
        EXPECT_TRUE(entries(at("to")).isEmpty());
    else if (target == "full-dir")
        EXPECT_EQ(entries(at("to")), QStringList{QStringLiteral("kept.txt")});
    else
        EXPECT_EQ(entryKind(at("to")), "link");
}

// renameByLink appears only with files, because Linux does not allow hard links to folders, and
// moveFolderByMembers only with folders. renameIntoReservation is run with both.
INSTANTIATE_TEST_SUITE_P(
    Table, ExclusiveMoveTest,
    ::testing::Values(MoveCase{"link_file_to_free_name", renameByLink, false, "missing"},
                      MoveCase{"link_file_onto_file", renameByLink, false, "file"},
                      MoveCase{"link_file_onto_empty_folder", renameByLink, false, "dir"},
                      MoveCase{"link_file_onto_dangling_link", renameByLink, false, "link"},
                      MoveCase{"reserve_file_to_free_name", renameIntoReservation, false, "missing"},
                      MoveCase{"reserve_file_onto_file", renameIntoReservation, false, "file"},
                      MoveCase{"reserve_file_onto_empty_folder", renameIntoReservation, false, "dir"},
                      MoveCase{"reserve_file_onto_dangling_link", renameIntoReservation, false, "link"},
                      MoveCase{"reserve_folder_to_free_name", renameIntoReservation, true, "missing"},
                      MoveCase{"reserve_folder_onto_empty_folder", renameIntoReservation, true, "dir"},
                      MoveCase{"reserve_folder_onto_full_folder", renameIntoReservation, true, "full-dir"},
                      MoveCase{"reserve_folder_onto_file", renameIntoReservation, true, "file"},
                      MoveCase{"reserve_folder_onto_dangling_link", renameIntoReservation, true, "link"},
                      MoveCase{"members_to_free_name", moveFolderByMembers, true, "missing"},
                      MoveCase{"members_onto_empty_folder", moveFolderByMembers, true, "dir"},
                      MoveCase{"members_onto_file", moveFolderByMembers, true, "file"}),
    [](const auto &info) { return std::string(info.param.label); });

// renameat2 answers EINVAL when the file system does not know the flag, and ENOSYS when the kernel
// lacks the call. Only these two mean that the move was not judged at all and another method may
// be tried.
TEST(NoReplaceSupportTest, OnlyARefusedFlagFallsBack)
{
    EXPECT_TRUE(isNoReplaceUnsupported(EINVAL));
    EXPECT_TRUE(isNoReplaceUnsupported(ENOSYS));
    // These are real answers about the target or the drive. Taking EEXIST for a missing feature,
    // for example, would send a name that is taken on to another method.
    for (const int error : {EEXIST, ENOTEMPTY, EACCES, EROFS, ENOSPC, EPERM})
        EXPECT_FALSE(isNoReplaceUnsupported(error)) << error;
}

// --- whole receives onto real file systems --------------------------------------------------

class ReceiveDriveTest : public ::testing::TestWithParam<ImageKind> {
protected:
    // A drive that cannot be mounted here skips the test instead of failing it. TearDown still
    // runs after a skip, which is why it asks again whether the image is mounted.
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        image = std::make_unique<MountedImage>(GetParam(), work.path());
        if (!image->isMounted())
            GTEST_SKIP() << image->skipReason();
        inbox = image->path();
    }
    void TearDown() override
    {
        // The service goes first, so that nothing it may still hold open on the drive keeps the
        // unmount from succeeding.
        service.reset();
        // What the drive holds afterwards must be a sound file system to its own checker.
        if (image && image->isMounted()) {
            // An empty result means the checker found nothing wrong; otherwise it holds the text
            // to show.
            const std::optional<std::string> fault = image->unmountAndCheck();
            EXPECT_FALSE(fault.has_value()) << fault.value_or("");
        }
        image.reset();
    }

    QString in(const QString &relative) const { return inbox + QLatin1Char('/') + relative; }
    QString in(const char *relative) const { return in(QString::fromUtf8(relative)); }

    // Prepares, writes and commits one file; gives the committed path.
    QString receiveFile(const char *name, const QByteArray &content, const char *fileId = kFileId)
    {
        const PrepareReceiveRequest request{QStringLiteral("dest"), false, QString::fromLatin1(fileId), QString::fromUtf8(name),
                                            std::nullopt};
        // The service names the path to write to, and the test plays the part of the transfer by
        // filling it. The commit token from this answer ties the later commit to this file.
        const auto prepared = service->prepareReceive(request);
        writeFile(prepared.path, content);
        return service->commitReceive({request.token, prepared.commitToken, request.fileName, std::nullopt});
    }

    // Receives one file of a folder that beginReceiveFolder has already started. The file name is
    // the last part of the relative path: "a/b/deep.txt" gives "deep.txt". The commit puts the
    // file in the staging folder, and finishReceiveFolder later moves the whole.
    void receiveMember(const QString &relativePath, const QByteArray &content, const QString &fileId)
    {
        const PrepareReceiveRequest request{QStringLiteral("dest"), false, fileId, relativePath.section(QLatin1Char('/'), -1),
                                            relativePath};
        const auto prepared = service->prepareReceive(request);
        writeFile(prepared.path, content);
        service->commitReceive({request.token, prepared.commitToken, request.fileName, relativePath});
    }

    // Declared before the image, so it is destroyed after it: the mount lies inside this folder
    // and has to be gone before the folder is deleted.
    QTemporaryDir work;
    std::unique_ptr<MountedImage> image;
    QString inbox;
    // Built before SetUp has run, which works because the lambda reads inbox only when a receive
    // asks for its folder. It ignores the token, so "dest" is merely a name that the requests
    // share.
    std::unique_ptr<ReceiveService> service = std::make_unique<ReceiveService>(
        [this](const QString &) { return std::optional<QString>(inbox); }, CountingTokens{});
};

TEST_P(ReceiveDriveTest, FileIsCommittedUnderItsNameThenUnderTheNextFreeOne)
{
    EXPECT_EQ(receiveFile("report.pdf", "first"), in("report.pdf"));
    EXPECT_EQ(receiveFile("report.pdf", "second"), in("report (1).pdf"));
    // A name that differs only in case is the same name where case is ignored.
    const QString third = receiveFile("REPORT.pdf", "third");
    // Where case is ignored, "REPORT.pdf" meets "report.pdf" and "REPORT (1).pdf" meets "report
    // (1).pdf", so 2 is the first free number. Elsewhere the name is free as it stands.
    EXPECT_EQ(third, image->ignoresCase() ? in("REPORT (2).pdf") : in("REPORT.pdf"));
    EXPECT_EQ(readFile(in("report.pdf")), "first");
    EXPECT_EQ(readFile(in("report (1).pdf")), "second");
    EXPECT_EQ(readFile(third), "third");
    // Looks for leftovers: no entry with ".wend-" in its name may remain once the commits are
    // done.
    EXPECT_EQ(entries(inbox).filter(QStringLiteral(".wend-")), QStringList());
}

TEST_P(ReceiveDriveTest, LongestNamesAreReceivedAndNumberedWithinTheLimit)
{
    const QByteArray stem(250, 'n');
    const QByteArray name = stem + ".pdf"; // 254 bytes
    EXPECT_EQ(receiveFile(name.constData(), "first"), in(QString::fromLatin1(name)));
    const QString second = receiveFile(name.constData(), "second");
    // Adding " (1)" to the full name would make 258 bytes, over the limit of 255. The stem is
    // therefore cut from 250 to 247: 247 + 4 for the number + 4 for ".pdf" is exactly 255, and the
    // extension is kept whole.
    EXPECT_EQ(second, in(QString::fromLatin1(stem.left(247) + " (1).pdf")));
    EXPECT_EQ(readFile(in(QString::fromLatin1(name))), "first");
    EXPECT_EQ(readFile(second), "second");
}

TEST_P(ReceiveDriveTest, FolderIsCommittedBesideAnExistingOneWithoutTouchingIt)
{
    // An existing folder with the same name and a file in it, which the received folder must
    // neither merge with nor replace.
    makeDir(in("Photos"));
    writeFile(in("Photos/old.jpg"), "old");

    // The subfolders are announced up front, each parent before its child.
    service->beginReceiveFolder({QStringLiteral("dest"),
                                 QString::fromLatin1(kTransferId),
                                 false,
                                 QStringLiteral("Photos"),
                                 {QStringLiteral("a"), QStringLiteral("a/b")}});
    receiveMember(QStringLiteral("a/b/deep.txt"), "deep", QString::fromLatin1(kFileId));
    receiveMember(QStringLiteral("top.txt"), "top", QString::fromLatin1(kOtherFileId));
    // The whole folder is numbered, as a single file would be, and the members keep their relative
    // paths under the new name.
    EXPECT_EQ(service->finishReceiveFolder(QStringLiteral("dest")), in("Photos (1)"));
    EXPECT_EQ(service->completeReceiveFolder(QStringLiteral("dest")), QStringLiteral("folder_committed"));

    EXPECT_EQ(readFile(in("Photos (1)/a/b/deep.txt")), "deep");
    EXPECT_EQ(readFile(in("Photos (1)/top.txt")), "top");
    EXPECT_EQ(entries(in("Photos")), QStringList{QStringLiteral("old.jpg")});
    EXPECT_EQ(readFile(in("Photos/old.jpg")), "old");
    // Exactly these two entries: the staging folder became "Photos (1)" and did not stay beside
    // it.
    EXPECT_EQ(entries(inbox), (QStringList{QStringLiteral("Photos"), QStringLiteral("Photos (1)")}));
}

TEST_P(ReceiveDriveTest, MemberNeverReplacesAFileAlreadyAtItsPlace)
{
    service->beginReceiveFolder({QStringLiteral("dest"), QString::fromLatin1(kTransferId), false, QStringLiteral("Docs"), {}});
    // Members are collected in a folder named after the transfer id. The test derives the same
    // name in order to plant a file where the member is going to be committed.
    const QString staging = in(stagingFolderName(QString::fromLatin1(kTransferId)));
    writeFile(staging + QStringLiteral("/taken.txt"), "already here");
    const auto [code, message] = failureOf([&] { receiveMember(QStringLiteral("taken.txt"), "new", QString::fromLatin1(kFileId)); });
    EXPECT_EQ(code, "destination_commit_failed");
    // Unlike a single file, a member does not move on to the next free name. Its commit fails with
    // EEXIST, since a renamed member would no longer match its relative path.
    EXPECT_EQ(message, "exclusive folder receive rename: " + errnoText(EEXIST).toStdString());
    EXPECT_EQ(readFile(staging + QStringLiteral("/taken.txt")), "already here");
}

TEST_P(ReceiveDriveTest, FoldersTheFileSystemDoesNotTellApartAreRefusedBeforeAnyByte)
{
    const auto begin = [&](QStringList directories) {
        return failureOf([&] {
            service->beginReceiveFolder(
                {QStringLiteral("dest"), QString::fromLatin1(kTransferId), false, QStringLiteral("Docs"), directories});
        });
    };
    // Both are subfolders of the received folder, itself called "Docs". The message therefore
    // names the second one as "Docs/docs", the received folder's name followed by the path inside
    // it.
    const auto [code, message] = begin({QStringLiteral("Docs"), QStringLiteral("docs")});
    if (image->ignoresCase()) {
        EXPECT_EQ(code, "destination_commit_unsupported");
        EXPECT_EQ(message, "receive_name_unsupported: \"Docs/docs\" and another folder differ only in case or Unicode "
                           "form, which the receive folder's file system does not tell apart");
        // Nothing of the refused folder stays.
        EXPECT_EQ(entries(inbox), QStringList());
    } else {
        // An empty code means that nothing was thrown, so the folder was begun and has to be
        // cleaned up.
        EXPECT_EQ(code, "");
        EXPECT_EQ(service->cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_removed"));
    }
}

TEST_P(ReceiveDriveTest, FolderNameTheFileSystemRefusesIsNamed)
{
    const auto [code, message] = failureOf([&] {
        service->beginReceiveFolder({QStringLiteral("dest"),
                                     QString::fromLatin1(kTransferId),
                                     false,
                                     QStringLiteral("Docs"),
                                     {QStringLiteral("a"), QStringLiteral("a/12:30")}});
    });
    if (image->refusesWindowsNames()) {
        EXPECT_EQ(code, "destination_commit_unsupported");
        // rfind with position 0 tests only whether the message starts with this text. What follows
        // is the reason for the refusal, which is left open here and printed if the check fails.
        EXPECT_EQ(message.rfind("receive_name_unsupported: the receive folder's file system cannot hold the name of "
                                "\"Docs/a/12:30\": ",
                                0),
                  0u)
            << message;
        // Even "a", a name every drive accepts, must not stay behind once its child has been
        // refused.
        EXPECT_EQ(entries(inbox), QStringList());
    } else {
        EXPECT_EQ(code, "");
    }
}

// Another program writes the very name a received file is committed to, at that moment: it opens
// the name as soon as anything is there (the reservation a commit without an exclusive rename
// makes first) and writes into it. What it wrote is not replaced by the received file: the commit
// either takes the name before the writer opens it, or goes to the next free name. Where the
// drive has no exclusive rename and no hard link (exFAT, FAT), one window is left: an open that
// looked the name up before the commit's rename and reaches the reservation during it. With
// this writer, which tries nothing else, that is about one round in a hundred; a check of the
// reservation before a plain rename lost nearly every round.
TEST_P(ReceiveDriveTest, AFileAnotherProgramWritesAtTheCommitIsNotReplaced)
{
    if (GetParam() == ImageKind::FuseFat)
        GTEST_SKIP() << "fusefat ignores O_TRUNC and damages its folder when two programs have one file open, "
                        "whatever the commit does";
    // The outcome depends on how two threads happen to interleave, so one round proves little. The
    // losses are counted over many.
    constexpr int kRounds = 48;
    int lost = 0;
    int gaveWay = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QString name = QStringLiteral("to-%1.txt").arg(round);
        // Pads the round number in base 16 to 32 digits, so each round has its own file id: round
        // 47 ends in "2f" after thirty zeros.
        const QString fileId = QStringLiteral("%1").arg(round, 32, 16, QLatin1Char('0'));
        const PrepareReceiveRequest request{QStringLiteral("dest"), false, fileId, name, std::nullopt};
        const auto prepared = service->prepareReceive(request);
        writeFile(prepared.path, "received");
        // Tells the writer that the commit is over, so that it stops waiting for a name that may
        // never appear.
        std::atomic<bool> committed{false};
        // The path is encoded here, in the starting thread, and belongs to the lambda. Everything
        // else is captured by reference, which holds because the writer is joined before the round
        // ends.
        std::thread writer([&, path = encoded(in(name))] {
            for (;;) {
                // A plain blocking open for writing, as most programs make.
                const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd >= 0) {
                    EXPECT_EQ(::write(fd, "writer", 6), 6);
                    ::close(fd);
                    return;
                }
                // Only a name that does not exist yet is worth another try, and only while the
                // commit is still running.
                if (errno != ENOENT || committed.load())
                    return;
            }
        });
        const QString at = service->commitReceive({request.token, prepared.commitToken, request.fileName, std::nullopt});
        // Has to come before the join: if the name never appeared, the writer would otherwise loop
        // for ever and the join would not return.
        committed.store(true);
        writer.join();
        // The commit lost the name to the writer and went to another one, where the received
        // content must be complete.
        if (at != in(name)) {
            ++gaveWay;
            EXPECT_EQ(readFile(at), "received");
        }
        // The writer's bytes are at the name, whoever came first.
        // (fusefat opens without truncating: the writer's bytes then lead what was there.)
        if (!readFile(in(name)).startsWith("writer"))
            ++lost;
    }
    // Up to 48 / 8 = 6 lost writes are tolerated, which leaves room for the narrow window
    // described above but not for losing most rounds.
    EXPECT_LE(lost, kRounds / 8) << "of " << kRounds << " writes";
    // Only reported, because how often the writer comes first depends on timing.
    std::cout << "[          ] " << gaveWay << " of " << kRounds << " commits gave way to the writer\n";
}

// The last argument turns each kind into the suffix of its test name, which GoogleTest allows to
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drives, ReceiveDriveTest,
                         ::testing::Values(ImageKind::Ntfs3g, ImageKind::ExfatFuse, ImageKind::FuseFat, ImageKind::Tmpfs,
                                           ImageKind::KernelVfat, ImageKind::KernelExfat, ImageKind::KernelNtfs3),
                         [](const auto &info) { return std::string(wendro::test::imageKindName(info.param)); });

} // namespace
} // namespace wendro::host

namespace wendro::host {
namespace {

using namespace test;
using wendro::test::ImageKind;
using wendro::test::MountedImage;

// A receive folder on a tmpfs that is made read-only: before the receive, and between the last
// byte and the commit.
class ReadOnlyDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        image = std::make_unique<MountedImage>(ImageKind::Tmpfs, work.path(), 8);
        if (!image->isMounted())
            GTEST_SKIP() << image->skipReason();
        inbox = image->path();
    }
    void TearDown() override
    {
        service.reset();
        // The drive is made writable again before it is taken down, whatever state the test left
        // it in.
        if (image && image->isMounted())
            makeReadOnly(false);
        image.reset();
    }
    // MS_REMOUNT changes the flags of the existing mount and keeps its files. The kernel refuses
    // to go read-only with EBUSY while a file there is open for writing, so a test has to have
    // closed what it wrote. A failed assertion here leaves only this helper and not the test that
    // called it.
    void makeReadOnly(bool readOnly)
    {
        ASSERT_EQ(::mount("tmpfs", encoded(inbox).constData(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr), 0);
    }
    PrepareReceiveRequest file(const char *name) const
    {
        return {QStringLiteral("dest"), false, QString::fromLatin1(kFileId), QString::fromUtf8(name), std::nullopt};
    }

    QTemporaryDir work;
    std::unique_ptr<MountedImage> image;
    QString inbox;
    std::unique_ptr<ReceiveService> service = std::make_unique<ReceiveService>(
        [this](const QString &) { return std::optional<QString>(inbox); }, CountingTokens{});
};

TEST_F(ReadOnlyDriveTest, ReadOnlyReceiveFolderIsUnavailableBeforeAnyByte)
{
    makeReadOnly(true);
    // The whole message is compared, because it names the step that failed: creating the target
    // for a single file, and creating the folder for a folder receive below.
    EXPECT_EQ(failureOf([&] { service->prepareReceive(file("a.txt")); }),
              std::make_pair(std::string("file_access_lost"),
                             "receive_destination_unavailable: create receive target: " + errnoText(EROFS).toStdString()));
    EXPECT_EQ(failureOf([&] {
                  service->beginReceiveFolder(
                      {QStringLiteral("dest"), QString::fromLatin1(kTransferId), false, QStringLiteral("F"), {}});
              }),
              std::make_pair(std::string("file_access_lost"),
                             "receive_destination_unavailable: create receive folder: " + errnoText(EROFS).toStdString()));
}

TEST_F(ReadOnlyDriveTest, FileMadeReadOnlyBeforeItsCommitStaysWhereItIs)
{
    const auto request = file("a.txt");
    const auto prepared = service->prepareReceive(request);
    writeFile(prepared.path, "verified");
    // Comes after the last byte is written and before the commit, so only the commit's own move
    // meets the read-only drive.
    makeReadOnly(true);
    const auto [code, message] = failureOf([&] {
        service->commitReceive({request.token, prepared.commitToken, request.fileName, std::nullopt});
    });
    EXPECT_EQ(code, "destination_commit_failed");
    EXPECT_EQ(message.rfind("receive_destination_unavailable: ", 0), 0u) << message;
    EXPECT_EQ(readFile(prepared.path), "verified");
    // A failed commit does not use up the receive: its record stays, and the same commit token is
    // still accepted by the cleanup below.
    EXPECT_EQ(service->receiveHandles().size(), 1);
    // Kept for a resume: nothing is deleted.
    EXPECT_EQ(service->cleanupReceive(prepared.commitToken, true), QStringLiteral("partial_preserved"));
    EXPECT_EQ(readFile(prepared.path), "verified");
}

TEST_F(ReadOnlyDriveTest, FolderMadeReadOnlyBeforeItsMoveKeepsEveryVerifiedFile)
{
    service->beginReceiveFolder({QStringLiteral("dest"), QString::fromLatin1(kTransferId), false, QStringLiteral("F"), {}});
    const PrepareReceiveRequest member{QStringLiteral("dest"), false, QString::fromLatin1(kFileId), QStringLiteral("m.txt"),
                                       QStringLiteral("m.txt")};
    const auto prepared = service->prepareReceive(member);
    writeFile(prepared.path, "member");
    // The member is committed while the drive is still writable, so it already lies in the staging
    // folder under its own name when the move of the whole folder fails.
    service->commitReceive({member.token, prepared.commitToken, member.fileName, member.relativePath});
    makeReadOnly(true);
    const auto [code, message] = failureOf([&] { service->finishReceiveFolder(QStringLiteral("dest")); });
    EXPECT_EQ(code, "destination_commit_failed");
    // The error must be the drive's own EROFS and not one left by a fallback tried after it.
    EXPECT_EQ(message, "receive_destination_unavailable: receive folder move: " + errnoText(EROFS).toStdString());
    const QString staging = inbox + QLatin1Char('/') + stagingFolderName(QString::fromLatin1(kTransferId));
    // The failed move leaves the staging folder whole and under its old name, with the verified
    // member in it.
    EXPECT_EQ(readFile(staging + QStringLiteral("/m.txt")), "member");
}

} // namespace
} // namespace wendro::host
