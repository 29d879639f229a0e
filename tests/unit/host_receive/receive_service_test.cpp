/*
 * Runs the receive service against real files in a temporary directory and checks both the answers
 * it gives and what is left on disk. The usual path is prepare, which hands out a temporary path
 * and a commit token, then a write by the test in place of the engine, then commit, cleanup or
 * release; folder transfers wrap this in begin, finish and complete. The fixture holds the state
 * these steps share: the map from destination token to folder, and a file system double that
 * counts fsync and rename calls and can make a chosen one fail. Failures are compared as pairs of
 * code and message.
 */
#include "host/receive/receive_names.h"
#include "host/receive/receive_service.h"

#include "receive_fixture.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>

namespace wendro::host {
namespace {

using namespace test;
using channel::ChannelMap;
using channel::ChannelValue;

// Upper case here, while the temporary name below has the same digits in lower case, so a test
// that prepares with this id also checks that the name on disk is made from the lower-case form.
constexpr auto kFileId = "00112233445566778899AABBCCDDEEFF";
constexpr auto kTempName = ".wend-00112233445566778899aabbccddeeff.part";
constexpr auto kTransferId = "ffeeddccbbaa99887766554433221100";
// The staging folder is named after the transfer id, not after the folder being sent, which is how
// a later begin with the same id finds it again.
constexpr auto kStaging = ".wend-folder-ffeeddccbbaa99887766554433221100.part";

using Failure = std::pair<std::string, std::string>;

// The code comes first and the message second, in the order failureOf gives them, so the two can
// be compared with ==. A default Failure, with both strings empty, stands for a call that threw
// nothing.
Failure failure(const char *code, const char *message)
{
    return {code, message};
}

// GoogleTest builds a new fixture for each test, so the directories, the call counters and the
// service's handles start afresh and no test depends on another having run.
class ReceiveServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing is created or
        // deleted through paths built on a directory that does not exist.
        ASSERT_TRUE(_dir.isValid());
        receiveFolder = _dir.filePath(QStringLiteral("inbox"));
        outside = _dir.filePath(QStringLiteral("outside"));
        makeDir(receiveFolder);
        makeDir(outside);
        // A witness for the link tests: its content and its being the sole entry in the outside
        // folder show whether an operation went through a link.
        writeFile(outside + QStringLiteral("/secret.txt"), "outside data");
        destinations.insert(QStringLiteral("dest"), receiveFolder);
    }

    QString in(const QString &relative) const { return receiveFolder + QLatin1Char('/') + relative; }
    QString in(const char *relative) const { return in(QString::fromUtf8(relative)); }

    // What the engine sends to prepare a file; the requests below are read from it as the
    // receive side reads a call.
    static ChannelMap prepareArguments(const QString &fileName, bool resume = false, const char *fileId = kFileId,
                                       const std::optional<QString> &relativePath = std::nullopt)
    {
        ChannelMap arguments{{QStringLiteral("commitProfile"), QString::fromLatin1(kCommitProfile)},
                             {QStringLiteral("token"), QStringLiteral("dest")},
                             {QStringLiteral("resumeRequested"), resume},
                             {QStringLiteral("fileId"), QString::fromLatin1(fileId)},
                             {QStringLiteral("fileName"), fileName}};
        // A single file has no relativePath key at all. Its presence is what turns the call into
        // one for a folder member, so an absent path must not be sent as an empty one.
        if (relativePath)
            arguments.insert(QStringLiteral("relativePath"), *relativePath);
        return arguments;
    }
    // Goes through ReceiveRequests::prepare instead of filling the struct, so the profile, id and
    // name checks made while reading a call are part of these tests too.
    PrepareReceiveRequest file(const char *name, bool resume = false) const
    {
        return ReceiveRequests::prepare(prepareArguments(QString::fromUtf8(name), resume));
    }
    // The file name is the last piece of the path, so "sub/done.txt" gives "done.txt". The two
    // have to agree, or prepare refuses the member. Members open at the same time in one directory
    // need different ids, because the id names the temporary file.
    PrepareReceiveRequest member(const char *relativePath, bool resume = false, const char *fileId = kFileId) const
    {
        const QString path = QString::fromUtf8(relativePath);
        return ReceiveRequests::prepare(prepareArguments(path.section(QLatin1Char('/'), -1), resume, fileId, path));
    }
    // A commit has to repeat the destination token, file name and relative path of its prepare.
    // Copying them from the prepare request gives a matching commit, which tests then alter one
    // field at a time.
    CommitReceiveRequest commitOf(const PrepareReceiveRequest &prepared, const QString &commitToken) const
    {
        return {prepared.token, commitToken, prepared.fileName, prepared.relativePath};
    }
    // The directories are relative to the folder being received and list a parent before its
    // children. The transfer id is the same for each request made here, so a second begin meets
    // the staging folder of the first.
    BeginReceiveFolderRequest folder(const char *name, QStringList directories, bool resume = false) const
    {
        return {QStringLiteral("dest"), QString::fromLatin1(kTransferId), resume, QString::fromUtf8(name),
                std::move(directories)};
    }

    // Prepares, writes and commits one single file; gives the committed path.
    QString receiveFile(const char *name, const QByteArray &content)
    {
        const auto request = file(name);
        const auto prepared = service.prepareReceive(request);
        // Prepare has already created the file; the test only supplies the bytes that the engine
        // would write before asking for the commit.
        writeFile(prepared.path, content);
        return service.commitReceive(commitOf(request, prepared.commitToken));
    }

    QTemporaryDir _dir;
    QString receiveFolder;
    QString outside;
    // The service's lookup reads this map at the time of the call, so a test can add a destination
    // after the service has been built.
    QHash<QString, QString> destinations;
    // Shared with the service, so a test can set failures and read the counters while the service
    // is using the same object.
    std::shared_ptr<InjectingFileSystem> fileSystem = std::make_shared<InjectingFileSystem>();
    // Has to stay below destinations and fileSystem: members are initialised in declaration order,
    // and this initialiser passes fileSystem on. The contains check is needed because value()
    // gives an empty string for an unknown token, which would look like a folder instead of a
    // missing destination.
    ReceiveService service{[this](const QString &token) -> std::optional<QString> {
                               if (!destinations.contains(token))
                                   return std::nullopt;
                               return destinations.value(token);
                           },
                           CountingTokens{}, fileSystem};
};

// The temporary file lies in the destination folder itself, so the commit is a rename within one
// directory and readers see either no report.pdf or the whole of it.
TEST_F(ReceiveServiceTest, SingleFileIsWrittenBesideItsPlaceThenFlushedAndRenamed)
{
    const auto request = file("report.pdf");
    const auto prepared = service.prepareReceive(request);
    EXPECT_EQ(prepared.path, in(kTempName));
    EXPECT_EQ(entryKind(prepared.path), "file");
    // Only the owner may read or write the data while it is arriving.
    EXPECT_EQ(permissionBits(prepared.path), 0600u);
    writeFile(prepared.path, "content");

    EXPECT_EQ(service.commitReceive(commitOf(request, prepared.commitToken)), in("report.pdf"));
    EXPECT_EQ(readFile(in("report.pdf")), "content");
    // The exact list also shows that the temporary name is gone, which a check for report.pdf
    // alone would miss.
    EXPECT_EQ(entries(receiveFolder), QStringList{QStringLiteral("report.pdf")});
    EXPECT_TRUE(service.receiveHandles().isEmpty());
    // The file, then its folder.
    EXPECT_EQ(fileSystem->fsyncCalls, 2);
}

// One row of the naming table: the entries already in the receive folder, the name asked for, and
// the name the commit should end up with.
struct OccupiedCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> existing; // name, "file" | "dir" | "link"
    const char *committedAs;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter; without it a failure would show the raw bytes of the struct.
void PrintTo(const OccupiedCase &c, std::ostream *out)
{
    *out << c.name << " -> " << c.committedAs;
}

class FreeNameCommitTest : public ReceiveServiceTest, public ::testing::WithParamInterface<OccupiedCase> {};

TEST_P(FreeNameCommitTest, NeverReplacesAnythingAndTakesTheFirstFreeName)
{
    // The link made here points at a name that does not exist. A check that follows links would
    // call its name free, so this row shows that the name itself counts as taken.
    for (const auto &[name, kind] : GetParam().existing) {
        const QString path = in(name);
        if (std::string(kind) == "file")
            writeFile(path, "existing");
        else if (std::string(kind) == "dir")
            makeDir(path);
        else
            makeLink(outside + QStringLiteral("/missing-target"), path);
    }
    EXPECT_EQ(receiveFile(GetParam().name, "new"), in(GetParam().committedAs));
    EXPECT_EQ(readFile(in(GetParam().committedAs)), "new");
    // The second pass looks at the same entries again: their kind must be unchanged, files must
    // keep their bytes, and the directory must still be empty, since a file moved into it would
    // also be wrong.
    for (const auto &[name, kind] : GetParam().existing) {
        EXPECT_EQ(entryKind(in(name)), kind) << name;
        if (std::string(kind) == "file") {
            EXPECT_EQ(readFile(in(name)), "existing") << name;
        }
        if (std::string(kind) == "dir") {
            EXPECT_TRUE(entries(in(name)).isEmpty()) << name;
        }
    }
}

// The number goes before the last suffix: "archive.tar.gz" becomes "archive.tar (1).gz". A leading
// dot does not start a suffix, so ".env" becomes ".env (1)". With "report.pdf" and "report
// (1).pdf" both taken, the search moves on to "report (2).pdf".
INSTANTIATE_TEST_SUITE_P(
    Table, FreeNameCommitTest,
    ::testing::Values(OccupiedCase{"report.pdf", {}, "report.pdf"},
                      OccupiedCase{"report.pdf", {{"report.pdf", "file"}, {"report (1).pdf", "file"}}, "report (2).pdf"},
                      OccupiedCase{"archive.tar.gz", {{"archive.tar.gz", "file"}}, "archive.tar (1).gz"},
                      OccupiedCase{".env", {{".env", "file"}}, ".env (1)"},
                      OccupiedCase{"README", {{"README", "file"}}, "README (1)"},
                      OccupiedCase{"empty", {{"empty", "dir"}}, "empty (1)"},
                      OccupiedCase{"dangling.txt", {{"dangling.txt", "link"}}, "dangling (1).txt"}));

TEST_F(ReceiveServiceTest, NameThatAppearsJustBeforeTheRenameIsNotReplaced)
{
    // Stands in for another program that creates the file between the choice of name and the
    // rename. The hook receives the bare target name. It acts on the first attempt, for race.txt;
    // the next attempt asks for "race (1).txt" and is left alone. A separate existence check
    // before a replacing rename would lose the other program's file here.
    fileSystem->beforeRename = [this](int, const QString &to) {
        if (to == QStringLiteral("race.txt") && entryKind(in("race.txt")) == "missing")
            writeFile(in("race.txt"), "arrived first");
    };
    EXPECT_EQ(receiveFile("race.txt", "ours"), in("race (1).txt"));
    EXPECT_EQ(readFile(in("race.txt")), "arrived first");
    EXPECT_EQ(readFile(in("race (1).txt")), "ours");
}

TEST_F(ReceiveServiceTest, FreeNameSearchIsBounded)
{
    // A file system on which each rename finds its target taken. The calls return 0 or an errno
    // value directly, and the comma expression counts the call before giving EEXIST.
    struct Taken final : ReceiveFileSystem {
        int calls = 0;
        int fsync(int) override { return 0; }
        int renameNoReplace(int, const QString &, const QString &) override { return ++calls, EEXIST; }
    };
    auto taken = std::make_shared<Taken>();
    ReceiveService bounded([this](const QString &) { return std::optional<QString>(receiveFolder); }, CountingTokens{}, taken);
    const auto request = file("full.txt");
    const auto prepared = bounded.prepareReceive(request);
    EXPECT_EQ(failureOf([&] { bounded.commitReceive(commitOf(request, prepared.commitToken)); }),
              failure("destination_commit_failed", "No available destination file name could be allocated."));
    // The plain name is tried first and then the numbers from 1 up to the limit, which makes one
    // call more than the limit.
    EXPECT_EQ(taken->calls, kMaxFreeNameNumber + 1);
    // Running out of names is a failed commit like the others: the handle and the temporary file
    // both stay, so the received data is not lost.
    EXPECT_EQ(bounded.receiveHandles().size(), 1);
    EXPECT_EQ(entryKind(prepared.path), "file");
}

// The two failAt fields are call numbers counted from 1, and 0 means that no call fails.
// fileAlreadyInPlace says whether the rename had been done by the time the chosen step failed.
struct FaultCase {
    const char *label;
    int failFsyncAt;
    int failRenameAt;
    const char *message;
    bool fileAlreadyInPlace;
};

void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.label;
}

class CommitFaultTest : public ReceiveServiceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CommitFaultTest, FailedStepKeepsTheHandleAndTheData)
{
    // Set before the prepare, yet the numbers count the commit's calls: prepare makes no fsync or
    // rename of its own, so fsync 1 is the one on the temporary file.
    fileSystem->failFsyncAt = GetParam().failFsyncAt;
    fileSystem->failRenameAt = GetParam().failRenameAt;
    const auto request = file("data.bin");
    const auto prepared = service.prepareReceive(request);
    writeFile(prepared.path, "payload");

    EXPECT_EQ(failureOf([&] { service.commitReceive(commitOf(request, prepared.commitToken)); }),
              failure("destination_commit_failed", GetParam().message));
    ASSERT_EQ(service.receiveHandles().size(), 1);
    const ReceiveHandle &handle = service.receiveHandles().value(prepared.commitToken);
    // After a failed folder flush the data is already at its final name, and the handle has to say
    // so. If it still named the temporary path, a retry or a cleanup would look in the wrong
    // place.
    const QString where = GetParam().fileAlreadyInPlace ? in("data.bin") : in(kTempName);
    EXPECT_EQ(handle.currentPath(), where);
    EXPECT_EQ(readFile(where), "payload");

    // A retry completes the commit in the same place, without moving a committed file again.
    fileSystem->failFsyncAt = 0;
    // With the failures switched off the same commit is sent again. For the folder flush case the
    // file is already at data.bin; a retry that searched for a free name again would leave "data
    // (1).bin", which the exact list below would catch.
    fileSystem->failRenameAt = 0;
    EXPECT_EQ(service.commitReceive(commitOf(request, prepared.commitToken)), in("data.bin"));
    EXPECT_EQ(entries(receiveFolder), QStringList{QStringLiteral("data.bin")});
}

// A commit runs file fsync, rename, folder fsync. Failing fsync 1 or rename 1 leaves the data
// under the temporary name, while failing fsync 2 comes after the move. The labels become part of
// the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CommitFaultTest,
                         ::testing::Values(FaultCase{"fileFsync", 1, 0, "temp fsync: Input/output error", false},
                                           FaultCase{"rename", 0, 1, "exclusive receive rename: Input/output error", false},
                                           FaultCase{"folderFsync", 2, 0, "parent fsync: Input/output error", true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ReceiveServiceTest, ResumeFindsThePartialFileByItsIdAndAFreshStartEmptiesIt)
{
    const auto first = service.prepareReceive(file("movie.mkv"));
    writeFile(first.path, "first half");
    service.dropAll(); // the host went away; the partial file stays

    EXPECT_EQ(readFile(first.path), "first half");
    auto resumed = file("movie.mkv", true);
    // The first prepare gave this id in upper case. The same partial file has to be found
    // whichever case the id comes in.
    resumed.fileId = QString::fromLatin1(kFileId).toLower();
    const auto again = service.prepareReceive(resumed);
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(readFile(again.path), "first half");

    // The name depends on the id alone, so a start without resume lands on the same path; the old
    // bytes must go, or a shorter new file would keep the tail of the old one.
    const auto fresh = service.prepareReceive(file("movie.mkv", false));
    EXPECT_EQ(fresh.path, first.path);
    EXPECT_EQ(readFile(fresh.path), "");
}

struct CleanupCase {
    const char *label;
    bool preservePartial;
    // What happens to the temporary path between prepare and cleanup: "keep" leaves the file,
    // "remove" unlinks it, "dir" puts a folder with a file inside in its place and "emptyDir" an
    // empty folder.
    const char *afterPrepare; // "keep" | "remove" | "dir" | "emptyDir"
    const char *result;       // cleanupResult, or nullptr for a failure
    const char *leftOnDisk;   // entry kind at the temporary name afterwards
};

void PrintTo(const CleanupCase &c, std::ostream *out)
{
    *out << c.label;
}

class CleanupReceiveTest : public ReceiveServiceTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupReceiveTest, AnswersWhatItDidAndDeletesOnlyAFile)
{
    const auto prepared = service.prepareReceive(file("a.txt"));
    writeFile(prepared.path, "partial");
    const std::string change = GetParam().afterPrepare;
    // The file has to be unlinked first for the folder cases as well, since a folder cannot be
    // made under a name that is in use.
    if (change != "keep") {
        ASSERT_EQ(::unlink(encoded(prepared.path).constData()), 0);
    }
    if (change == "dir" || change == "emptyDir")
        makeDir(prepared.path);
    if (change == "dir")
        writeFile(prepared.path + QStringLiteral("/inner"), "x");

    if (GetParam().result) {
        EXPECT_EQ(service.cleanupReceive(prepared.commitToken, GetParam().preservePartial).toStdString(), GetParam().result);
        EXPECT_TRUE(service.receiveHandles().isEmpty());
        // A second cleanup with a token that has been released is answered, not refused, so a
        // caller unsure whether its first cleanup arrived can repeat it.
        EXPECT_EQ(service.cleanupReceive(prepared.commitToken, false), QStringLiteral("already_released"));
        if (change == "dir")
            EXPECT_EQ(readFile(prepared.path + QStringLiteral("/inner")), "x");
    } else {
        EXPECT_EQ(failureOf([&] { service.cleanupReceive(prepared.commitToken, false); }).first, "destination_commit_failed");
        EXPECT_EQ(service.receiveHandles().size(), 1);
        EXPECT_EQ(readFile(prepared.path + QStringLiteral("/inner")), "x");
    }
    EXPECT_EQ(entryKind(prepared.path), GetParam().leftOnDisk);
}

// The empty folder has a row of its own because the system would let an empty directory be
// removed, whereas one with a file inside resists a plain rmdir. Both are answered as
// temporary_missing, since the file the token stood for is no longer there.
INSTANTIATE_TEST_SUITE_P(Table, CleanupReceiveTest,
                         ::testing::Values(CleanupCase{"preserved", true, "keep", "partial_preserved", "file"},
                                           CleanupCase{"deleted", false, "keep", "temporary_deleted", "missing"},
                                           CleanupCase{"missing", false, "remove", "temporary_missing", "missing"},
                                           // A folder that took the file's place is never deleted.
                                           CleanupCase{"folderInTheWay", false, "dir", "temporary_missing", "dir"},
                                           CleanupCase{"emptyFolderInTheWay", false, "emptyDir", "temporary_missing", "dir"}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ReceiveServiceTest, CommitOnlyMatchesItsOwnTokenDestinationNameAndPath)
{
    // Both tokens lead to the same folder, so the refusal below shows that the token itself is
    // compared and not the folder it stands for.
    destinations.insert(QStringLiteral("other"), receiveFolder);
    const auto request = file("a.txt");
    const auto prepared = service.prepareReceive(request);
    const Failure lost = failure("file_access_lost", "The receive commit token is no longer available.");

    auto wrongToken = commitOf(request, QStringLiteral("unknown"));
    auto wrongDestination = commitOf(request, prepared.commitToken);
    wrongDestination.token = QStringLiteral("other");
    auto wrongName = commitOf(request, prepared.commitToken);
    wrongName.fileName = QStringLiteral("b.txt");
    auto wrongPath = commitOf(request, prepared.commitToken);
    // The path agrees with the file name, but the prepare was for a single file and had no path,
    // so even this commit does not match.
    wrongPath.relativePath = QStringLiteral("a.txt");
    // The profile is checked where the call is read.
    const ChannelMap wrongProfile{{QStringLiteral("commitProfile"), QStringLiteral("MACOS_ATOMIC")},
                                  {QStringLiteral("token"), request.token},
                                  {QStringLiteral("commitToken"), prepared.commitToken},
                                  {QStringLiteral("fileName"), request.fileName}};
    // The four mismatches get the same answer, so the caller is not told which field was wrong.
    for (const auto &bad : {wrongToken, wrongDestination, wrongName, wrongPath})
        EXPECT_EQ(failureOf([&] { service.commitReceive(bad); }), lost);
    // The arguments are read before commitReceive is entered, so this refusal comes from the
    // reading step and has a code of its own.
    EXPECT_EQ(failureOf([&] { service.commitReceive(ReceiveRequests::commit(wrongProfile)); }),
              failure("destination_commit_unsupported", "Linux requires POSIX_ATOMIC_V1."));
    // A refused commit does not use up the token; the correct one that follows still succeeds.
    EXPECT_EQ(service.receiveHandles().size(), 1);

    service.commitReceive(commitOf(request, prepared.commitToken));
    // A successful commit does use it up, so sending it twice cannot produce a second file.
    EXPECT_EQ(failureOf([&] { service.commitReceive(commitOf(request, prepared.commitToken)); }), lost);
}

// One way to spoil a valid call. Starting from good arguments and changing just what the case is
// about ties the expected failure to that change.
struct PrepareRefusal {
    const char *label;
    // A change to what the engine sends.
    std::function<void(ChannelMap &)> change;
    Failure expected;
    // A folder with one file in it sits under the temporary name before the prepare.
    bool folderAtTemporaryName = false;
};

// insert replaces the value already under the key, so one setting overrides one argument. The
// closure keeps the key as a pointer, so the key has to outlive it; the string literals used here
// do.
auto setting(const char *key, ChannelValue value)
{
    return [key, value](ChannelMap &arguments) { arguments.insert(QString::fromLatin1(key), value); };
}

// A folder member at `relativePath` named `fileName`.
auto placing(const char *relativePath, const char *fileName)
{
    // Path and name are set separately, unlike in member(), so that a case can make them disagree.
    return [relativePath, fileName](ChannelMap &arguments) {
        arguments.insert(QStringLiteral("relativePath"), QString::fromUtf8(relativePath));
        arguments.insert(QStringLiteral("fileName"), QString::fromUtf8(fileName));
    };
}

TEST_F(ReceiveServiceTest, PrepareRefusesBadRequestsAndLeavesNothingBehind)
{
    // A folder transaction must be open on this destination, or the member cases would stop at the
    // missing transaction before their paths were looked at. Its one directory, "a", is the parent
    // that exists.
    service.beginReceiveFolder(folder("Photos", {QStringLiteral("a")}));
    // An ASCII letter takes one byte in UTF-8, so this many characters is exactly one byte over
    // the limit.
    const QString longName = QString(kMaxNameBytes + 1, QLatin1Char('n'));
    // The member rows isolate one rule each. In "a//b.txt" the last piece matches the file name,
    // so it is the empty piece that is refused; "z/b.txt" is well formed, but "z" was not in the
    // list given to begin. The trailing true on the last two rows asks for a folder under the
    // temporary name.
    const std::vector<PrepareRefusal> cases = {
        {"profile", setting("commitProfile", QStringLiteral("NONE")),
         failure("destination_commit_unsupported", "Linux requires POSIX_ATOMIC_V1.")},
        {"token", setting("token", QStringLiteral("gone")),
         failure("file_access_lost", "The destination token is no longer available.")},
        {"id", setting("fileId", QStringLiteral("xyz")), failure("invalid_input", "The file ID is invalid.")},
        {"name", setting("fileName", QStringLiteral("..")), failure("invalid_input", "The destination file name is invalid.")},
        {"long name", setting("fileName", longName), failure("invalid_input", "The destination file name is invalid.")},
        {"member name differs", placing("a/b.txt", "c.txt"), failure("file_access_lost", "文件夹接收事务或相对路径无效。")},
        {"member empty piece", placing("a//b.txt", "b.txt"), failure("invalid_input", "The destination file name is invalid.")},
        {"member parent missing", placing("z/b.txt", "b.txt"), failure("invalid_input", "文件夹文件的父目录不存在。")},
        {"folder at the temporary name", setting("resumeRequested", false),
         failure("file_access_lost", "create receive target: Is a directory"), true},
        {"folder at the temporary name, resumed", setting("resumeRequested", true),
         failure("file_access_lost", "create receive target: Is a directory"), true},
    };
    const QString inTheWay = in(kTempName);
    for (const auto &refusal : cases) {
        if (refusal.folderAtTemporaryName) {
            // The folder takes the name that the file id leads to. Neither a fresh start, which
            // clears old data, nor a resume, which opens it, may touch what is inside.
            makeDir(inTheWay);
            writeFile(inTheWay + QStringLiteral("/inner"), "kept");
        }
        ChannelMap arguments = prepareArguments(QStringLiteral("x.txt"));
        refusal.change(arguments);
        // Reading the arguments and preparing both happen inside the lambda, because either of the
        // two may be the one that refuses.
        EXPECT_EQ(failureOf([&] { service.prepareReceive(ReceiveRequests::prepare(arguments)); }), refusal.expected)
            << refusal.label;
        if (refusal.folderAtTemporaryName) {
            EXPECT_EQ(readFile(inTheWay + QStringLiteral("/inner")), "kept") << refusal.label;
            // Removed after its own case so the name is free for the next one and the final
            // listing shows only what prepare might have left.
            EXPECT_TRUE(QDir(inTheWay).removeRecursively());
        }
    }
    destinations.insert(QStringLiteral("plain"), receiveFolder);
    // The "plain" token resolves to the same receive folder, but no begin was made under it.
    // Folder transactions belong to the token, so the member has none to join.
    auto noTransaction = member("a/b.txt");
    noTransaction.token = QStringLiteral("plain");
    EXPECT_EQ(failureOf([&] { service.prepareReceive(noTransaction); }),
              failure("file_access_lost", "文件夹接收事务或相对路径无效。"));
    EXPECT_TRUE(service.receiveHandles().isEmpty());
    // The staging folder made by the begin above is the one entry left, and its directory "a" is
    // empty, so no refused prepare left a temporary file in either place.
    EXPECT_EQ(entries(receiveFolder), QStringList{QString::fromLatin1(kStaging)});
    EXPECT_TRUE(entries(in(kStaging) + QStringLiteral("/a")).isEmpty());
}

TEST_F(ReceiveServiceTest, FolderIsStagedCommittedUnderAFreeNameAndCompleted)
{
    // With these two names taken, the finish below has to arrive at "Photos (2)", and both folders
    // must still be empty afterwards, since the members must not be merged into them.
    makeDir(in("Photos"));
    makeDir(in("Photos (1)"));
    service.beginReceiveFolder(folder("Photos", {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("b")}));
    EXPECT_EQ(entryKind(in(kStaging) + QStringLiteral("/a/b")), "dir");
    EXPECT_EQ(entryKind(in(kStaging) + QStringLiteral("/b")), "dir");
    // One destination token carries one folder transaction at a time; a second begin is refused
    // until the first has been completed or cleaned up.
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(folder("Photos", {})); }),
              failure("not_ready", "已有文件夹接收任务正在使用该目录。"));

    const auto request = member("a/b/one.jpg");
    const auto prepared = service.prepareReceive(request);
    // A member's temporary file lies inside the staging folder, next to the member's final place,
    // so its commit is also a rename within one directory.
    EXPECT_EQ(prepared.path, in(kStaging) + QStringLiteral("/a/b/") + QString::fromLatin1(kTempName));
    writeFile(prepared.path, "jpeg");
    // A finish while a member is still open would move a half-written file into view, so it is
    // refused until that member's handle is gone.
    EXPECT_EQ(failureOf([&] { service.finishReceiveFolder(QStringLiteral("dest")); }),
              failure("destination_commit_failed", "文件夹仍有未提交文件。"));
    // Complete is refused as well, because it ends a transaction and this one has not been
    // finished.
    EXPECT_EQ(failureOf([&] { service.completeReceiveFolder(QStringLiteral("dest")); }),
              failure("not_ready", "文件夹接收事务尚未完成。"));
    service.commitReceive(commitOf(request, prepared.commitToken));

    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("Photos (2)"));
    EXPECT_EQ(readFile(in("Photos (2)/a/b/one.jpg")), "jpeg");
    EXPECT_TRUE(entries(in("Photos")).isEmpty());
    EXPECT_TRUE(entries(in("Photos (1)")).isEmpty());
    // The finish moves the staging folder itself instead of copying it, so nothing remains under
    // the old name.
    EXPECT_EQ(entryKind(in(kStaging)), "missing");

    // Complete ends the transaction that finish left in place. After that the token has nothing to
    // complete, as the next call shows.
    EXPECT_EQ(service.completeReceiveFolder(QStringLiteral("dest")), QStringLiteral("folder_committed"));
    EXPECT_EQ(failureOf([&] { service.completeReceiveFolder(QStringLiteral("dest")); }),
              failure("file_access_lost", "文件夹接收事务已失效。"));
    // The destination is free for the next folder.
    EXPECT_NO_THROW(service.beginReceiveFolder(folder("my.album", {})));
    // Made after the begin and before the finish: the free name is chosen at the finish, so names
    // taken while the transfer was running are respected.
    makeDir(in("my.album"));
    // For a folder the number goes at the very end. A dot in a folder name does not start a
    // suffix, so the result is not "my (1).album".
    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("my.album (1)"));
}

TEST_F(ReceiveServiceTest, FinishedMemberCanBeCleanedBeforeTheFolderFinishes)
{
    service.beginReceiveFolder(folder("Docs", {}));
    const auto prepared = service.prepareReceive(member("open.txt"));
    // Cleaning up the member releases its handle, which is what would otherwise hold back the
    // finish. The folder then arrives without that file.
    EXPECT_EQ(service.cleanupReceive(prepared.commitToken, false), QStringLiteral("temporary_deleted"));
    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("Docs"));
    EXPECT_TRUE(entries(in("Docs")).isEmpty());
}

TEST_F(ReceiveServiceTest, MemberCommitNeverReplacesAnExistingFile)
{
    service.beginReceiveFolder(folder("Docs", {}));
    const auto request = member("same.txt");
    const auto prepared = service.prepareReceive(request);
    writeFile(prepared.path, "new");
    // Placed straight into the staging folder after the prepare, so the commit's rename is what
    // meets it.
    writeFile(in(kStaging) + QStringLiteral("/same.txt"), "already here");
    // A member is not given a numbered name the way a single file is. The commit fails, and both
    // files and the handle stay as they were.
    EXPECT_EQ(failureOf([&] { service.commitReceive(commitOf(request, prepared.commitToken)); }),
              failure("destination_commit_failed", "exclusive folder receive rename: File exists"));
    EXPECT_EQ(readFile(in(kStaging) + QStringLiteral("/same.txt")), "already here");
    EXPECT_EQ(readFile(prepared.path), "new");
    EXPECT_EQ(service.receiveHandles().size(), 1);
}

TEST_F(ReceiveServiceTest, ResumedFolderFindsPartialAndCommittedMembersAgain)
{
    service.beginReceiveFolder(folder("Docs", {QStringLiteral("sub")}));
    // The two members share a directory, so different ids are needed to keep their temporary files
    // apart.
    const auto done = member("sub/done.txt", false, "0000000000000000000000000000000a");
    const auto donePrepared = service.prepareReceive(done);
    writeFile(donePrepared.path, "complete");
    service.commitReceive(commitOf(done, donePrepared.commitToken));
    const auto partial = member("sub/partial.txt", false, "0000000000000000000000000000000b");
    writeFile(service.prepareReceive(partial).path, "half");
    service.dropAll(); // host shutdown

    // Resume has to be true here: a begin without it empties the staging folder, and both members
    // would be gone.
    service.beginReceiveFolder(folder("Docs", {QStringLiteral("sub")}, true));
    const auto doneAgain = service.prepareReceive(member("sub/done.txt", true, "0000000000000000000000000000000a"));
    // The member was committed in the earlier run, so prepare hands out its final path instead of
    // a temporary one.
    EXPECT_EQ(doneAgain.path, in(kStaging) + QStringLiteral("/sub/done.txt"));
    const auto partialAgain = service.prepareReceive(member("sub/partial.txt", true, "0000000000000000000000000000000b"));
    EXPECT_EQ(readFile(partialAgain.path), "half");
    writeFile(partialAgain.path, "whole");

    const int renamesBefore = fileSystem->renameCalls;
    // The commit request carries no file id, so leaving member() to its default id makes no
    // difference here.
    service.commitReceive(commitOf(member("sub/done.txt", true), doneAgain.commitToken));
    // Nothing had to be moved. A rename onto its own name would fail as already existing, so the
    // commit must notice that the file is in place.
    EXPECT_EQ(fileSystem->renameCalls, renamesBefore);
    service.commitReceive(commitOf(member("sub/partial.txt", true), partialAgain.commitToken));
    service.finishReceiveFolder(QStringLiteral("dest"));
    EXPECT_EQ(readFile(in("Docs/sub/done.txt")), "complete");
    EXPECT_EQ(readFile(in("Docs/sub/partial.txt")), "whole");
    EXPECT_EQ(entries(in("Docs/sub")), (QStringList{QStringLiteral("done.txt"), QStringLiteral("partial.txt")}));
}

// A resume whose kept data is longer than the file now offered (the sender's file changed at an
// equal total) is a changed source: refused as source_hash_conflict. A single file's kept data,
// which can never be resumed now, is removed; a member's is left to its folder's cleanup. Kept
// data no longer than the offer, or an offer that names no size, resumes as before.
TEST_F(ReceiveServiceTest, ResumeOverDataLongerThanTheOfferIsAChangedSource)
{
    // offered is the size the sender now gives, and an empty value stands for an offer without
    // one; refused is the outcome expected when the resume is prepared.
    struct Case {
        const char *label;
        bool member;
        bool committed; // a member already in its final place
        std::optional<std::int64_t> offered;
        bool refused;
    };
    // The kept contents set the numbers: "half" is 4 bytes, so an offer of 3 is refused and one of
    // 4 accepted. "complete" is 8 bytes against an offer of 5, and "first half" is 10 against 9.
    // Equal length is still a valid resume.
    const Case cases[] = {
        {"partial member one byte longer", true, false, 3, true},
        {"partial member of the offered size", true, false, 4, false},
        {"partial member shorter", true, false, 10, false},
        {"committed member longer", true, true, 5, true},
        {"partial single file longer", false, false, 9, true},
        {"partial single file, no size offered", false, false, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const char *id = "0000000000000000000000000000000c";
        QString kept;
        if (c.member) {
            service.beginReceiveFolder(folder("Docs", {QStringLiteral("sub")}));
            const auto first = member("sub/m.txt", false, id);
            const auto prepared = service.prepareReceive(first);
            writeFile(prepared.path, c.committed ? "complete" : "half");
            if (c.committed)
                service.commitReceive(commitOf(first, prepared.commitToken));
            // A committed member is kept at its final path and an open one at its temporary path;
            // the same path is expected back from an accepted resume.
            kept = c.committed ? in(kStaging) + QStringLiteral("/sub/m.txt") : prepared.path;
            service.dropAll();
            service.beginReceiveFolder(folder("Docs", {QStringLiteral("sub")}, true));
        } else {
            const auto prepared = service.prepareReceive(file("movie.mkv"));
            writeFile(prepared.path, "first half");
            kept = prepared.path;
            service.dropAll();
        }
        const QByteArray before = readFile(kept);
        auto resumed = c.member ? member("sub/m.txt", true, id) : file("movie.mkv", true);
        // Set on the request after it has been read, because prepareArguments has no argument for
        // the size.
        resumed.sizeBytes = c.offered;
        // Written out instead of using failureOf because an accepted resume has to give its path
        // for checking. The expectation in each branch catches both a refusal that should not come
        // and one that fails to come.
        try {
            const auto again = service.prepareReceive(resumed);
            EXPECT_FALSE(c.refused) << "resumed over longer data";
            EXPECT_EQ(again.path, kept);
        } catch (const ReceiveError &e) {
            EXPECT_TRUE(c.refused) << e.message().toStdString();
            EXPECT_EQ(e.code(), QStringLiteral("source_hash_conflict"));
            EXPECT_EQ(e.message(), QStringLiteral("已接收的部分比发送方提供的文件更长，源文件已发生变化。"));
        }
        if (c.refused && !c.member)
            EXPECT_FALSE(QFileInfo::exists(kept)) << "a single file's kept data that can never be resumed is removed";
        else
            EXPECT_EQ(readFile(kept), before) << "the kept data is left as it is";
        // The cases share names and ids, so what one leaves behind would be found by the next.
        // Removing a path that has already gone does nothing.
        service.dropAll();
        QDir(in(kStaging)).removeRecursively();
        QFile::remove(kept);
    }
}

// Where the drive holds no extended attributes the engine keeps a record beside the temporary
// file saying how much of it is good. Whenever the host removes that data, the record goes with
// it; kept data keeps its record; another file's record, and anything under a record's name that
// is not a plain file, stay.
TEST_F(ReceiveServiceTest, TheResumeRecordGoesWithTheDataItDescribes)
{
    // The record has the temporary file's name with "resume" in place of "part", so the id alone
    // ties it to its data. The third name below has another id and must survive in each case.
    const QString record = QStringLiteral(".wend-00112233445566778899aabbccddeeff.resume");
    const QString recordNew = record + QStringLiteral(".new");
    const QString others = QStringLiteral(".wend-0000000000000000000000000000000d.resume");
    struct Case {
        const char *label;
        // Receives the commit token of the first prepare. The cases that prepare again ignore it,
        // as they find the data by its id.
        std::function<void(const QString &token)> act;
        bool removed; // the kept data is gone, and its records with it
    };
    const Case cases[] = {
        {"received anew without resume",
         [this](const QString &) { service.prepareReceive(file("movie.mkv")); }, true},
        {"resumed",
         [this](const QString &) { service.prepareReceive(file("movie.mkv", true)); },
         false},
        {"resumed over longer data",
         [this](const QString &) {
             // The kept data is 10 bytes, so an offer of 3 counts as a changed source. The partial
             // file is removed for that reason, and its records have to go with it.
             auto resumed = file("movie.mkv", true);
             resumed.sizeBytes = 3;
             EXPECT_EQ(failureOf([&] { service.prepareReceive(resumed); }).first, "source_hash_conflict");
         },
         true},
        {"cleaned up",
         [this](const QString &token) {
             EXPECT_EQ(service.cleanupReceive(token, false), QStringLiteral("temporary_deleted"));
         },
         true},
        {"cleaned up, kept for a resume",
         [this](const QString &token) {
             EXPECT_EQ(service.cleanupReceive(token, true), QStringLiteral("partial_preserved"));
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto prepared = service.prepareReceive(file("movie.mkv"));
        writeFile(prepared.path, "first half");
        // Written by hand because no engine runs here. The ".new" file stands for a record whose
        // writing was cut short.
        writeFile(in(record), "record");
        writeFile(in(recordNew), "record being written");
        writeFile(in(others), "another file's record");
        c.act(prepared.commitToken);
        const QStringList expected = c.removed ? QStringList{others} : QStringList{others, record, recordNew};
        QStringList left = entries(receiveFolder);
        // Whether the temporary file itself remains differs between the cases and is checked
        // elsewhere; here it would only get in the way of comparing the records.
        left.removeAll(QString::fromLatin1(kTempName));
        left.sort();
        QStringList sorted = expected;
        sorted.sort();
        EXPECT_EQ(left, sorted);
        service.dropAll();
        // The Hidden flag is needed: these names start with a dot, and without it the listing
        // would skip them and leave records for the next case.
        for (const QString &name : QDir(receiveFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            QFile::remove(in(name));
    }

    // Under a record's name, only a plain file is ever removed.
    const auto prepared = service.prepareReceive(file("movie.mkv"));
    // A folder and a link now occupy the two record names. Both must stay, and neither may turn
    // the cleanup of the data into a failure.
    makeDir(in(record));
    makeLink(outside + QStringLiteral("/secret.txt"), in(recordNew));
    EXPECT_EQ(service.cleanupReceive(prepared.commitToken, false), QStringLiteral("temporary_deleted"));
    EXPECT_EQ(entryKind(in(record)), "dir");
    EXPECT_EQ(entryKind(in(recordNew)), "link");
    EXPECT_EQ(readFile(outside + QStringLiteral("/secret.txt")), "outside data");
}

struct DirectoriesCase {
    const char *label;
    QStringList directories;
    Failure expected; // empty code when accepted
};

void PrintTo(const DirectoriesCase &c, std::ostream *out)
{
    *out << c.label;
}

class DirectoriesTest : public ReceiveServiceTest, public ::testing::WithParamInterface<DirectoriesCase> {};

TEST_P(DirectoriesTest, AreCreatedInOrderOrTheNewStagingFolderGoes)
{
    const auto request = folder("F", GetParam().directories);
    // For an accepted list the expected Failure is empty, which is what failureOf gives when begin
    // does not throw, so one line covers both kinds of case.
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(request); }), GetParam().expected);
    if (GetParam().expected.first.empty()) {
        for (const QString &directory : GetParam().directories) {
            EXPECT_EQ(entryKind(in(kStaging) + QLatin1Char('/') + directory), "dir");
        }
    } else {
        // A refused list leaves neither a staging folder nor a transaction, so the destination is
        // not held by a begin that failed.
        EXPECT_TRUE(entries(receiveFolder).isEmpty());
        EXPECT_TRUE(service.folderReceives().isEmpty());
    }
}

// The entries have to rise strictly: "a", "a/b", "b" passes, "b", "a" falls, and "a", "a" fails
// because equal neighbours do not rise. "a/b" alone is in order but has no parent. "a/.." fails on
// the name of its last piece, and "/etc" because it is not relative.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectoriesTest,
    ::testing::Values(DirectoriesCase{"ordered", {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("b")}, {}},
                      DirectoriesCase{"empty", {}, {}},
                      DirectoriesCase{"reversed", {QStringLiteral("b"), QStringLiteral("a")},
                                      failure("invalid_input", "文件夹目录列表顺序无效。")},
                      DirectoriesCase{"repeated", {QStringLiteral("a"), QStringLiteral("a")},
                                      failure("invalid_input", "文件夹目录列表顺序无效。")},
                      DirectoriesCase{"orphan", {QStringLiteral("a/b")}, failure("invalid_input", "文件夹目录缺少父目录。")},
                      DirectoriesCase{"dotdot", {QStringLiteral("a"), QStringLiteral("a/..")},
                                      failure("invalid_input", "The destination file name is invalid.")},
                      DirectoriesCase{"absolute", {QStringLiteral("/etc")}, failure("invalid_input", "文件夹相对路径无效。")}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ReceiveServiceTest, ResumedBeginKeepsItsStagingFolderAndAFreshBeginEmptiesIt)
{
    // The staging folder of an earlier run is built by hand, with a file under a name that the
    // directory list will want as a folder.
    makeDir(in(kStaging));
    makeDir(in(kStaging) + QStringLiteral("/a"));
    writeFile(in(kStaging) + QStringLiteral("/a/kept.txt"), "kept");
    writeFile(in(kStaging) + QStringLiteral("/b"), "a file where a folder belongs");

    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(folder("F", {QStringLiteral("a"), QStringLiteral("b")}, true)); }),
              failure("destination_commit_failed", "续传目录结构被同名文件占用。"));
    // A refused begin removes a staging folder it has just made, but this one was there before the
    // call and holds data, so it has to stay.
    EXPECT_EQ(readFile(in(kStaging) + QStringLiteral("/a/kept.txt")), "kept");

    ASSERT_EQ(::unlink(encoded(in(kStaging) + QStringLiteral("/b")).constData()), 0);
    // The list may differ from what is on disk: "a" exists and is used as it is, while "a/c" is
    // new to this staging folder.
    service.beginReceiveFolder(folder("F", {QStringLiteral("a"), QStringLiteral("a/c")}, true));
    EXPECT_EQ(readFile(in(kStaging) + QStringLiteral("/a/kept.txt")), "kept");
    // Keeping the data ends the transaction but not the folder, which frees the token and leaves
    // kept.txt for the fresh begin below to clear away.
    service.cleanupReceiveFolder(QStringLiteral("dest"), true);

    service.beginReceiveFolder(folder("F", {}, false));
    EXPECT_TRUE(entries(in(kStaging)).isEmpty());

    writeFile(in(".wend-folder-00000000000000000000000000000001.part"), "file");
    auto occupied = folder("F", {});
    occupied.transferId = QStringLiteral("00000000000000000000000000000001");
    // The first token still has an open transaction and would be answered with not_ready, so a
    // second one is needed to reach the check of the staging name. The begin is a fresh one, and
    // even then the file is not replaced.
    occupied.token = QStringLiteral("second");
    destinations.insert(QStringLiteral("second"), receiveFolder);
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(occupied); }),
              failure("destination_commit_failed", "续传文件夹名称被文件占用。"));
}

TEST_F(ReceiveServiceTest, FolderCleanupAnswersWhatItDid)
{
    // No folder was begun for this token. That is an answer and not a failure, so cleanup can be
    // called without knowing whether there is anything left to clean.
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_already_released"));

    service.beginReceiveFolder(folder("F", {QStringLiteral("a")}));
    const auto prepared = service.prepareReceive(member("a/x.txt"));
    writeFile(prepared.path, "partial");
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), true), QStringLiteral("folder_partial_preserved"));
    // Releasing the folder also releases the handles of its members, although their data stays for
    // a resume.
    EXPECT_TRUE(service.receiveHandles().isEmpty());
    EXPECT_EQ(readFile(prepared.path), "partial");

    service.beginReceiveFolder(folder("F", {QStringLiteral("a")}, true));
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_removed"));
    EXPECT_EQ(entryKind(in(kStaging)), "missing");
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_already_released"));

    service.beginReceiveFolder(folder("F", {}));
    // The staging folder disappears without the service being told. Cleanup still ends the
    // transaction and says that it found nothing to remove.
    ASSERT_EQ(::rmdir(encoded(in(kStaging)).constData()), 0);
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_already_missing"));

    // The folder is removed but its parent cannot be flushed: the transaction stays.
    service.beginReceiveFolder(folder("F", {}));
    // The failure is chosen by call number, so the counter goes back to zero to make 1 mean the
    // next fsync.
    fileSystem->fsyncCalls = 0;
    fileSystem->failFsyncAt = 1;
    EXPECT_EQ(failureOf([&] { service.cleanupReceiveFolder(QStringLiteral("dest"), false); }),
              failure("destination_commit_failed", "未完成的接收文件夹无法删除。"));
    EXPECT_EQ(service.folderReceives().size(), 1);
}

// Each member is flushed before its rename; the folders' names, all of them, once before the
// folder moves into place; then the folder it moved into.
TEST_F(ReceiveServiceTest, FolderMembersAreFlushedEachAndTheirFoldersOnceWithTheFolder)
{
    service.beginReceiveFolder(folder("F", {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("c")}));
    // The recorded fsync paths are resolved ones, so the expected ones must be too, or a link
    // somewhere above the temporary directory would make them differ. It is taken now because the
    // folder is gone from here after the finish.
    const QString staging = QDir(in(kStaging)).canonicalPath();
    const QStringList members{QStringLiteral("a/b/one.txt"), QStringLiteral("a/two.txt"), QStringLiteral("three.txt")};
    const QStringList ids{QStringLiteral("0000000000000000000000000000000a"), QStringLiteral("0000000000000000000000000000000b"),
                    QStringLiteral("0000000000000000000000000000000c")};
    for (qsizetype i = 0; i < members.size(); ++i) {
        const QByteArray path = members[i].toUtf8();
        // The temporary byte array lives until the end of this statement, which is long enough
        // because member() copies the id into a string. The path has its own variable, as it is
        // used again below as the file's content.
        const auto request = member(path.constData(), false, ids[i].toLatin1().constData());
        const auto prepared = service.prepareReceive(request);
        writeFile(prepared.path, path);
        service.commitReceive(commitOf(request, prepared.commitToken));
    }
    auto temporary = [&](const char *folder, qsizetype i) {
        return staging + QLatin1String(folder) + QStringLiteral(".wend-") + ids[i] + QStringLiteral(".part");
    };
    EXPECT_EQ(fileSystem->fsynced, (QStringList{temporary("/a/b/", 0), temporary("/a/", 1), temporary("/", 2)}))
        << "a member's commit flushes the member, not its folder";

    fileSystem->fsynced.clear();
    // Counted from the calls already made. The finish flushes the directories in list order, "a"
    // and then "a/b", so the second call from here is the one for "a/b".
    fileSystem->failFsyncAt = fileSystem->fsyncCalls + 2; // the folder a/b
    EXPECT_EQ(failureOf([&] { service.finishReceiveFolder(QStringLiteral("dest")); }),
              failure("destination_commit_failed", "folder fsync: Input/output error"));
    EXPECT_EQ(entryKind(in("F")), "missing") << "moved into place before its folders reached the drive";
    EXPECT_FALSE(service.folderReceives().value(QStringLiteral("dest")).moved);

    fileSystem->fsynced.clear();
    fileSystem->failFsyncAt = 0;
    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("F"));
    const QString folder = QDir(receiveFolder).canonicalPath();
    // The retry starts over with "a" instead of carrying on after the failed one. The listed
    // directories come first, then the staging folder itself, and last the receive folder, whose
    // flush records the move and so has to follow it.
    EXPECT_EQ(fileSystem->fsynced, (QStringList{staging + QStringLiteral("/a"), staging + QStringLiteral("/a/b"),
                                                staging + QStringLiteral("/c"), staging, folder}));
    for (const QString &path : members)
        EXPECT_EQ(readFile(in("F/") + path), path.toUtf8());
}

TEST_F(ReceiveServiceTest, FolderFsyncFailureAfterTheMoveLeavesItMovedButUnfinished)
{
    service.beginReceiveFolder(folder("F", {}));
    fileSystem->failFsyncAt = 2; // the receive folder, after the move
    // Without subdirectories the finish makes two flushes: the staging folder before the move,
    // then the receive folder after it. Failing the second leaves the folder moved but its new
    // name not yet known to be on the drive.
    EXPECT_EQ(failureOf([&] { service.finishReceiveFolder(QStringLiteral("dest")); }),
              failure("destination_commit_failed", "parent fsync: Input/output error"));
    EXPECT_EQ(entryKind(in("F")), "dir");
    // The transaction follows the folder to its new place, while finished stays false, so a retry
    // knows what remains to be done.
    EXPECT_EQ(service.folderReceives().value(QStringLiteral("dest")).rootPath(), in("F"));
    EXPECT_FALSE(service.folderReceives().value(QStringLiteral("dest")).finished);

    // Retrying, and finishing once more, flush the folder where it is instead of numbering it.
    fileSystem->failFsyncAt = 0;
    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("F"));
    EXPECT_TRUE(service.folderReceives().value(QStringLiteral("dest")).finished);
    EXPECT_EQ(service.finishReceiveFolder(QStringLiteral("dest")), in("F"));
    // A retry that began again from the free-name search would find "F" taken, by itself, and end
    // with "F (1)".
    EXPECT_EQ(entries(receiveFolder), QStringList{QStringLiteral("F")});
}

TEST_F(ReceiveServiceTest, ReleasingKeepsCommittedAndResumableDataOnDisk)
{
    // A token of its own for the single file, so that releasing the folder's token and the file's
    // token can be done one by one.
    destinations.insert(QStringLiteral("file"), receiveFolder);
    auto single = file("single.txt");
    single.token = QStringLiteral("file");
    const auto singlePrepared = service.prepareReceive(single);
    writeFile(singlePrepared.path, "partial single");

    service.beginReceiveFolder(folder("F", {}));
    writeFile(service.prepareReceive(member("m.txt")).path, "partial member");
    service.releaseReceivesOf(QStringLiteral("dest"));
    service.releaseReceivesOf(QStringLiteral("file"));
    EXPECT_TRUE(service.receiveHandles().isEmpty());
    EXPECT_TRUE(service.folderReceives().isEmpty());
    EXPECT_EQ(readFile(singlePrepared.path), "partial single");
    EXPECT_EQ(readFile(in(kStaging) + QStringLiteral("/") + QString::fromLatin1(kTempName)), "partial member");

    // Taking up the kept staging folder again and then cleaning it without keeping it clears the
    // way for the folder named "Done".
    service.beginReceiveFolder(folder("F", {}, true));
    service.cleanupReceiveFolder(QStringLiteral("dest"), false);
    service.beginReceiveFolder(folder("Done", {}));
    service.finishReceiveFolder(QStringLiteral("dest"));
    // This folder was finished but not completed. The release drops the transaction and must leave
    // the folder that has already arrived.
    service.releaseReceivesOf(QStringLiteral("dest"));
    EXPECT_EQ(entryKind(in("Done")), "dir");
}

// Each case plants a link to a folder or file outside the receive folder at one step; nothing
// may be written, moved or deleted there.
TEST_F(ReceiveServiceTest, SymbolicLinksAreNeverFollowed)
{
    const QString secret = outside + QStringLiteral("/secret.txt");
    // Run after each step instead of once at the end, so a failure points to the step that reached
    // outside.
    const auto outsideUntouched = [&] {
        EXPECT_EQ(entries(outside), QStringList{QStringLiteral("secret.txt")});
        EXPECT_EQ(readFile(secret), "outside data");
    };

    // The temporary name is a link, and the transfer resumes.
    makeLink(secret, in(kTempName));
    // "Too many levels of symbolic links" is the text for ELOOP, which opening a file with
    // O_NOFOLLOW gives when the last part of the path is a link. A resume keeps what is there, so
    // it cannot just remove the link.
    EXPECT_EQ(failureOf([&] { service.prepareReceive(file("a.txt", true)); }),
              failure("file_access_lost", "create receive target: Too many levels of symbolic links"));
    outsideUntouched();
    // Without resume the link itself is removed and a new file made.
    const auto fresh = service.prepareReceive(file("a.txt", false));
    EXPECT_EQ(entryKind(fresh.path), "file");
    outsideUntouched();

    // The temporary file is swapped for a link between prepare and commit.
    ASSERT_EQ(::unlink(encoded(fresh.path).constData()), 0);
    // The commit opens the path again to flush it, so what prepare found there no longer counts.
    // Without a refusal the link itself would be renamed to a.txt and delivered as the received
    // file.
    makeLink(secret, fresh.path);
    EXPECT_EQ(failureOf([&] { service.commitReceive(commitOf(file("a.txt"), fresh.commitToken)); }),
              failure("destination_commit_failed", "open temp for fsync: Too many levels of symbolic links"));
    EXPECT_EQ(entryKind(in("a.txt")), "missing");
    // Unlike a folder in the same place, a link is removed by cleanup, and its target stays.
    service.cleanupReceive(fresh.commitToken, false);
    EXPECT_EQ(entryKind(fresh.path), "missing");
    outsideUntouched();

    // The staging folder is a link, and the transfer resumes.
    makeLink(outside, in(kStaging));
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(folder("F", {QStringLiteral("a")}, true)); }),
              failure("destination_commit_failed", "续传文件夹名称被文件占用。"));
    // The link goes before the same name is used for a real folder in the next step.
    ASSERT_EQ(::unlink(encoded(in(kStaging)).constData()), 0);
    outsideUntouched();

    // A resumed staging folder holds a link where a directory belongs.
    makeDir(in(kStaging));
    makeLink(outside, in(kStaging) + QStringLiteral("/a"));
    // "a/b" is in the list on purpose: if the link at "a" passed for a directory, creating "a/b"
    // would make a folder inside the outside folder.
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(folder("F", {QStringLiteral("a"), QStringLiteral("a/b")}, true)); }),
              failure("destination_commit_failed", "续传目录结构被同名文件占用。"));
    outsideUntouched();

    // A member's folder becomes a link after the begin.
    ASSERT_EQ(::unlink(encoded(in(kStaging) + QStringLiteral("/a")).constData()), 0);
    // The staging folder is kept and "a" is missing after the unlink, so this begin creates it.
    // The rmdir that follows relies on that.
    service.beginReceiveFolder(folder("F", {QStringLiteral("a")}, true));
    ASSERT_EQ(::rmdir(encoded(in(kStaging) + QStringLiteral("/a")).constData()), 0);
    makeLink(outside, in(kStaging) + QStringLiteral("/a"));
    // Through the link the parent does exist, so a check that follows links would accept it and
    // the temporary file would be created outside.
    EXPECT_EQ(failureOf([&] { service.prepareReceive(member("a/x.txt")); }),
              failure("invalid_input", "文件夹文件的父目录不存在。"));
    outsideUntouched();

    // An already committed member that is really a link.
    makeLink(secret, in(kStaging) + QStringLiteral("/linked.txt"));
    // A resumed member whose final name exists is taken as already committed, so prepare opens
    // that name. The open does not follow links, which is what refuses this one.
    EXPECT_EQ(failureOf([&] { service.prepareReceive(member("linked.txt", true)); }),
              failure("file_access_lost", "create receive target: Too many levels of symbolic links"));
    outsideUntouched();

    // Removing the staging folder removes links inside it, not what they point to.
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_removed"));
    EXPECT_EQ(entryKind(in(kStaging)), "missing");
    outsideUntouched();

    // The staging folder becomes a link before the finish.
    service.beginReceiveFolder(folder("F", {}));
    ASSERT_EQ(::rmdir(encoded(in(kStaging)).constData()), 0);
    makeLink(outside, in(kStaging));
    // Opening the staging path as a directory without following links fails before the move, so no
    // link named "F" appears in the receive folder.
    EXPECT_EQ(failureOf([&] { service.finishReceiveFolder(QStringLiteral("dest")); }),
              failure("destination_commit_failed", "open parent directory: Not a directory"));
    EXPECT_EQ(entryKind(in("F")), "missing");
    // The staging path is still a link here. Removing it takes the link away and counts as
    // folder_removed, with the outside folder unchanged.
    EXPECT_EQ(service.cleanupReceiveFolder(QStringLiteral("dest"), false), QStringLiteral("folder_removed"));
    EXPECT_EQ(entryKind(in(kStaging)), "missing");
    outsideUntouched();
}

TEST_F(ReceiveServiceTest, ReceiveFolderThatIsGoneIsUnavailable)
{
    ASSERT_EQ(::rmdir(encoded(receiveFolder).constData()), 0);
    // The receive_destination_unavailable prefix sets a missing or unwritable receive folder apart
    // from trouble with the one file, such as a link or a folder under its temporary name, which
    // is reported without it.
    EXPECT_EQ(failureOf([&] { service.prepareReceive(file("x.txt")); }),
              failure("file_access_lost", "receive_destination_unavailable: create receive target: No such file or directory"));
    EXPECT_EQ(failureOf([&] { service.beginReceiveFolder(folder("F", {})); }),
              failure("file_access_lost", "receive_destination_unavailable: create receive folder: No such file or directory"));
    EXPECT_TRUE(service.folderReceives().isEmpty());
}

TEST_F(ReceiveServiceTest, UnwritableReceiveFolderIsRefusedForAnUnprivilegedUser)
{
    // QTemporaryDir makes its directory accessible to the owner alone. Another user could not even
    // pass through it, and the test would then get "Permission denied" for the wrong directory.
    ASSERT_EQ(::chmod(encoded(_dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(encoded(receiveFolder).constData(), 0555), 0);
    // The ordinary permission bits do not hold back root, so the prepare has to run without
    // privileges to meet the refusal. The outcome comes back as a number: 0 for the expected
    // failure and 1 for anything else.
    const int code = runUnprivileged([this] {
        ReceiveService unprivileged([this](const QString &) { return std::optional<QString>(receiveFolder); }, CountingTokens{});
        const Failure result = failureOf([&] { unprivileged.prepareReceive(file("x.txt")); });
        return result
                == failure("file_access_lost", "receive_destination_unavailable: create receive target: Permission denied")
            ? 0
            : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(entries(receiveFolder).isEmpty());
}

} // namespace
} // namespace wendro::host

namespace wendro::host {
namespace {

using namespace test;

// The token source throws on each call, so prepare fails after the request itself has passed as
// valid. What must happen to the temporary file then depends on whether this call created it.
TEST(ReceiveServiceTokenTest, FailedCommitTokenRemovesOnlyTheFileItCreated)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    ReceiveService service([&](const QString &) { return std::optional<QString>(folder); },
                           []() -> QString { throw ReceiveError(QStringLiteral("internal"), QStringLiteral("A secure platform token could not be generated.")); });
    PrepareReceiveRequest request{QStringLiteral("dest"), false, QStringLiteral("00112233445566778899aabbccddeeff"),
                                  QStringLiteral("a.txt"), std::nullopt};
    const auto expected = std::make_pair(std::string("internal"), std::string("A secure platform token could not be generated."));

    EXPECT_EQ(failureOf([&] { service.prepareReceive(request); }), expected);
    // A fresh prepare made the file itself, and without a token nobody could commit it or clean it
    // up, so it must not remain.
    EXPECT_TRUE(entries(folder).isEmpty());

    const QString partial = folder + QStringLiteral("/.wend-00112233445566778899aabbccddeeff.part");
    writeFile(partial, "resumable");
    request.resumeRequested = true;
    // On a resume the file was there before the call and holds data from an earlier run. The same
    // failure must leave it for the next attempt.
    EXPECT_EQ(failureOf([&] { service.prepareReceive(request); }), expected);
    EXPECT_EQ(readFile(partial), "resumable");
    // Neither failed call may leave a handle, as its token was never handed out and nothing could
    // release it by that token.
    EXPECT_TRUE(service.receiveHandles().isEmpty());
}

} // namespace
} // namespace wendro::host
