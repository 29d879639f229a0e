// The receive operations and destination methods as the platform channel answers them.
#include "host/receive/linux_receive_service.h"

#include "receive_fixture.h"
#include "unit/host/platform_test_support.h"

#include <QProcess>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace wendro::host {
namespace {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelReply;
using channel::ChannelValue;
using test::entries;
using test::entryKind;
using test::readFile;
using test::writeFile;

// The file ID and the transfer ID differ, so an answer or a path built from the wrong one of the
// two does not match.
constexpr auto kFileId = "00112233445566778899aabbccddeeff";
constexpr auto kTransferId = "ffeeddccbbaa99887766554433221100";
// Written out in full instead of being built with temporaryReceiveName, so that a change of the
// on-disk form shows up here too.
constexpr auto kTempName = ".wend-00112233445566778899aabbccddeeff.part";
constexpr auto kStaging = ".wend-folder-ffeeddccbbaa99887766554433221100.part";
// The ID of a second file prepared beside kFileId in the same folder. With one ID for both, the
// two temporary names would be the same.
constexpr auto kOtherFileIdForHold = "99887766554433221100ffeeddccbbaa";

QString text(const char *value)
{
    // Decoding as UTF-8 matters here, because several of the expected messages are Chinese.
    return QString::fromUtf8(value);
}

// A platform with the real receive side over a test folder; rebuilt to model a restart.
class ReceivePlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path of the fixture is derived from this folder, so nothing else may start without
        // it. A subclass that replaces fileSystem has to do so before calling this SetUp, because
        // build hands it on.
        ASSERT_TRUE(root.isValid());
        downloads = root.filePath(QStringLiteral("Downloads"));
        other = root.filePath(QStringLiteral("Other"));
        test::makeDir(downloads);
        test::makeDir(other);
        build();
    }

    void build()
    {
        // The old platform is destroyed before a new one is made over the same files, as in a
        // restart. What a test still finds afterwards has come from the disk: the settings file,
        // the receive folders and the partial data in them.
        platform.reset();
        LinuxTransferPlatformOptions options;
        // A new settings object over the same file, so a value seen after a rebuild was really
        // written and not just remembered.
        options.settings = std::make_shared<HostSettings>(settingsPath());
        options.applicationDataFolder = root.filePath(QStringLiteral("data"));
        options.cacheFolder = root.filePath(QStringLiteral("cache"));
        options.temporaryFolder = root.filePath(QStringLiteral("tmp"));
        options.localePreferencesFile = root.filePath(QStringLiteral("config/preferences.json"));
        // Fixed, so that the language does not depend on the machine that runs the tests.
        options.preferredLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
        options.activities = std::make_unique<test::FakeActivities>(log);
        auto presenterFake = std::make_unique<test::FakePresenter>();
        // Taken before the fake is moved into the options. The platform owns the presenter, so
        // this pointer is good only until the platform is destroyed or rebuilt.
        presenter = presenterFake.get();
        options.presenter = std::move(presenterFake);
        options.attentionTimer = std::make_unique<test::FakeTimer>();
        options.receiveServiceFactory = [this](ReceiveServiceHost &p) {
            // A null fileSystem leaves the service with the calls it uses by default. A set one is
            // shared with the test, which can then watch or hold the work while it runs.
            return fileSystem ? std::make_unique<LinuxReceiveService>(p, fileSystem) : std::make_unique<LinuxReceiveService>(p);
        };
        platform = std::make_unique<LinuxTransferPlatform>(std::move(options));
        platform->setAttentionWindow(&window);
    }

    QString settingsPath() const { return root.filePath(QStringLiteral("config/host_settings.json")); }

    std::optional<ChannelReply> call(const QString &method, ChannelValue arguments = {})
    {
        return wendro::host::test::callPlatform(*platform, method, std::move(arguments));
    }
    ChannelMap operation(const char *kind, ChannelMap arguments)
    {
        arguments.insert(QStringLiteral("kind"), text(kind));
        // A refusal also arrives as a successful reply, with errorCode and message inside the map,
        // so the check below holds for refusals too. Tests tell the two apart by comparing the
        // map. A call without an answer is recorded as a failure and gives an empty map.
        const auto reply = call(QStringLiteral("performOperation"), arguments);
        EXPECT_TRUE(reply && reply->isSuccess() && reply->value.isMap()) << kind;
        return reply ? reply->value.toMap() : ChannelMap();
    }
    // A destination token for the folder, through the picker.
    QString pickToken(const QString &folder)
    {
        // Shared with the callback, so the slot stays valid for as long as the platform holds on
        // to the result.
        auto reply = std::make_shared<std::optional<ChannelReply>>();
        platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}},
                                     channel::MethodResult([reply](QByteArray bytes) {
                                         *reply = channel::MessageCodec::decodeReply(bytes);
                                     }));
        // Plays the user's choice. The reply is read straight afterwards, so the platform has to
        // answer within this call.
        presenter->complete(folder);
        EXPECT_TRUE(*reply && (*reply)->isSuccess());
        // A pick also saves the folder as the default destination, so the folder picked last is
        // the one that loadDefaultDestination and the sweep find.
        return (*reply)->value[QStringLiteral("destinationToken")].toString();
    }
    ChannelMap prepareArguments(const QString &token, const char *fileName) const
    {
        // These fields serve prepare and commit alike; a commit only adds the commitToken. The
        // file ID is fixed, so a test with two files at once in one folder has to overwrite it.
        return ChannelMap{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                          {QStringLiteral("token"), token},
                          {QStringLiteral("fileId"), text(kFileId)},
                          {QStringLiteral("fileName"), text(fileName)}};
    }

    // The receive side's flush and rename calls, when a test replaces them.
    std::shared_ptr<ReceiveFileSystem> fileSystem;
    QTemporaryDir root;
    QString downloads;
    QString other;
    test::EventLog log = std::make_shared<QStringList>();
    test::FakePresenter *presenter = nullptr;
    test::FakeWindow window{log};
    // Declared last and therefore destroyed first, while the window it was given, the log and the
    // temporary folder still exist.
    std::unique_ptr<LinuxTransferPlatform> platform;
};

ChannelMap base()
{
    // The neutral values that the compared answers have in common. Tests compare whole maps, so a
    // field that the platform adds, drops or sets differently fails the test.
    return ChannelMap{{QStringLiteral("bytes"), QByteArray()},
                      {QStringLiteral("retryable"), false},
                      {QStringLiteral("tempWriteSucceeded"), false},
                      {QStringLiteral("tempFsyncSucceeded"), false},
                      {QStringLiteral("providerCommitSucceeded"), false}};
}

// The map comes by value, so the caller's own stays unchanged. A key that is already there is
// replaced, which is how committed turns the three false flags of base into true.
ChannelMap with(ChannelMap map, std::initializer_list<QPair<QString, ChannelValue>> extra)
{
    for (const auto &entry : extra)
        map.insert(entry.first, entry.second);
    return map;
}

// The commit answer names where the content now lies.
ChannelMap committed(const QString &path)
{
    // The same map is expected for a file's commit and for a folder's finish; only the path
    // differs.
    return with(base(), {{QStringLiteral("path"), path},
                         {QStringLiteral("tempWriteSucceeded"), true},
                         {QStringLiteral("tempFsyncSucceeded"), true},
                         {QStringLiteral("providerCommitSucceeded"), true},
                         {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                         {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")},
                         {QStringLiteral("cleanupResult"), QStringLiteral("not_required")}});
}

ChannelMap failed(const char *code, const QString &message)
{
    // The flags of base stay false, so a refusal also states that nothing was written, flushed or
    // committed.
    return with(base(), {{QStringLiteral("errorCode"), text(code)}, {QStringLiteral("message"), message}});
}

TEST_F(ReceivePlatformTest, SingleFileAnswersEveryStepWithItsExactMap)
{
    // Takes one file through prepare, write, commit and cleanup. The platform hands out a path and
    // later commits what lies there; the bytes are written by the test itself.
    const QString token = pickToken(downloads);
    const ChannelMap prepared = operation("prepareReceive", prepareArguments(token, "report.pdf"));
    // The value of the token can't be known beforehand, so it is read from the answer and put into
    // the expected map, and only its length is checked on its own.
    const QString commitToken = prepared[QStringLiteral("commitToken")].toString();
    EXPECT_EQ(commitToken.size(), 32);
    EXPECT_EQ(prepared, with(base(), {{QStringLiteral("path"), downloads + QLatin1Char('/') + text(kTempName)},
                                      {QStringLiteral("commitToken"), commitToken},
                                      {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                                      {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")}}));
    writeFile(prepared[QStringLiteral("path")].toString(), "pdf");

    ChannelMap commit = prepareArguments(token, "report.pdf");
    commit.insert(QStringLiteral("commitToken"), commitToken);
    EXPECT_EQ(operation("commitReceive", commit), committed(downloads + QStringLiteral("/report.pdf")));
    EXPECT_EQ(readFile(downloads + QStringLiteral("/report.pdf")), "pdf");
    // The first commit used up the token. Repeating the call is therefore refused and does not
    // make a second, numbered copy.
    EXPECT_EQ(operation("commitReceive", commit),
              failed("file_access_lost", QStringLiteral("The receive commit token is no longer available.")));
    // Cleaning up with a spent token is not an error, so a caller that does so after a commit gets
    // a plain answer.
    EXPECT_EQ(operation("cleanupReceive", {{QStringLiteral("commitToken"), commitToken}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("already_released")}}));
}

TEST_F(ReceivePlatformTest, CommitAnswerNamesTheNumberedFileThatKeptTheExistingOne)
{
    const QString token = pickToken(downloads);
    // The name is taken before the receive starts. The commit must not replace this file, so it
    // moves on to number 1, and its answer is where the caller learns the name that was really
    // used.
    writeFile(downloads + QStringLiteral("/big300.bin"), "old");
    const ChannelMap prepared = operation("prepareReceive", prepareArguments(token, "big300.bin"));
    writeFile(prepared[QStringLiteral("path")].toString(), "new");
    ChannelMap commit = prepareArguments(token, "big300.bin");
    commit.insert(QStringLiteral("commitToken"), prepared[QStringLiteral("commitToken")]);
    EXPECT_EQ(operation("commitReceive", commit), committed(downloads + QStringLiteral("/big300 (1).bin")));
    EXPECT_EQ(readFile(downloads + QStringLiteral("/big300.bin")), "old");
    EXPECT_EQ(readFile(downloads + QStringLiteral("/big300 (1).bin")), "new");
}

// Each row starts from a full set of valid fields, and `change` breaks just what the row is about.
// The code and message are the refusal expected for it.
struct ArgumentCase {
    const char *label;
    const char *kind;
    std::function<void(ChannelMap &)> change;
    const char *code;
    const char *message;
};

void PrintTo(const ArgumentCase &c, std::ostream *out)
{
    *out << c.label;
}

// Uses WithParamInterface because TestWithParam would bring in a second ::testing::Test base
// beside the one from the fixture.
class ReceiveArgumentsTest : public ReceivePlatformTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ReceiveArgumentsTest, AreCheckedInOrderWithTheReadersMessages)
{
    const QString token = pickToken(downloads);
    ChannelMap arguments = prepareArguments(token, "a.txt");
    // One set of arguments serves all the operation kinds in the table, so it carries the fields
    // of files and of folders together.
    arguments.insert(QStringLiteral("transferId"), text(kTransferId));
    arguments.insert(QStringLiteral("directories"), ChannelList{});
    // No prepare handed out this token. A commit row that is refused for its file name therefore
    // shows that the fields are checked before the token is looked up.
    arguments.insert(QStringLiteral("commitToken"), QStringLiteral("c"));
    GetParam().change(arguments);
    EXPECT_EQ(operation(GetParam().kind, arguments), failed(GetParam().code, text(GetParam().message)));
    // A refused call leaves neither a temporary file nor a staging folder behind.
    EXPECT_TRUE(entries(downloads).isEmpty());
}

auto removing(const char *key)
{
    // Keeps the pointer and not the text, so the key has to live as long as the table, as a string
    // literal does.
    return [key](ChannelMap &m) { m.remove(text(key)); };
}
auto setting(const char *key, ChannelValue value)
{
    // The value is copied into the closure, and insert replaces the valid one that the test put
    // there.
    return [key, value](ChannelMap &m) { m.insert(text(key), value); };
}

// Rows that break two fields fix the order of the checks: profileBeforeToken has a wrong profile
// and no token and is answered for the profile, and idBeforeName is answered for the ID. An
// unknown destination token gives the same code for files and folders but a different message. The
// rows named WithoutFolder send valid fields and a live destination, and are refused only because
// no folder receive was begun.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveArgumentsTest,
    ::testing::Values(
        ArgumentCase{"prepareNoProfile", "prepareReceive", removing("commitProfile"), "invalid_input",
                     "Platform operation field is missing: commitProfile"},
        ArgumentCase{"profileBeforeToken", "prepareReceive",
                     [](ChannelMap &m) { m.insert(QStringLiteral("commitProfile"), QStringLiteral("X")), m.remove(QStringLiteral("token")); },
                     "destination_commit_unsupported", "Linux requires POSIX_ATOMIC_V1."},
        ArgumentCase{"resumeAsText", "prepareReceive", setting("resumeRequested", QStringLiteral("yes")), "invalid_input",
                     "平台操作布尔字段无效：resumeRequested"},
        ArgumentCase{"idBeforeName", "prepareReceive",
                     [](ChannelMap &m) { m.insert(QStringLiteral("fileId"), QStringLiteral("1")), m.insert(QStringLiteral("fileName"), QStringLiteral("..")); },
                     "invalid_input", "The file ID is invalid."},
        ArgumentCase{"emptyRelativePath", "prepareReceive", setting("relativePath", QString()), "invalid_input",
                     "平台操作字段无效：relativePath"},
        ArgumentCase{"unknownDestination", "prepareReceive", setting("token", QStringLiteral("nope")), "file_access_lost",
                     "The destination token is no longer available."},
        ArgumentCase{"commitNoCommitToken", "commitReceive", removing("commitToken"), "invalid_input",
                     "Platform operation field is missing: commitToken"},
        ArgumentCase{"commitBadName", "commitReceive", setting("fileName", QStringLiteral("a/b")), "invalid_input",
                     "The destination file name is invalid."},
        ArgumentCase{"cleanupPreserveAsText", "cleanupReceive", setting("preservePartial", QStringLiteral("true")),
                     "invalid_input", "平台操作布尔字段无效：preservePartial"},
        ArgumentCase{"beginNoDirectories", "beginReceiveFolder", removing("directories"), "invalid_input",
                     "平台操作列表字段缺失：directories"},
        ArgumentCase{"beginBadTransferId", "beginReceiveFolder", setting("transferId", QStringLiteral("../x")),
                     "invalid_input", "The file ID is invalid."},
        ArgumentCase{"beginUnknownDestination", "beginReceiveFolder", setting("token", QStringLiteral("nope")),
                     "file_access_lost", "接收目录权限已失效。"},
        ArgumentCase{"finishWithoutFolder", "finishReceiveFolder", [](ChannelMap &) {}, "file_access_lost",
                     "文件夹接收事务已失效。"},
        ArgumentCase{"finishBadProfile", "finishReceiveFolder", setting("commitProfile", QStringLiteral("X")),
                     "destination_commit_unsupported", "Linux requires POSIX_ATOMIC_V1."},
        ArgumentCase{"completeWithoutFolder", "completeReceiveFolder", [](ChannelMap &) {}, "file_access_lost",
                     "文件夹接收事务已失效。"}),
    [](const auto &info) { return std::string(info.param.label); });

// The keys each cleanup call is read with: its token, and whether to keep partial data, which is
// false when the key is absent or null.
TEST_F(ReceivePlatformTest, CleanupCallsTakeTheirTokenAndWhetherToKeepPartialData)
{
    const QString token = pickToken(downloads);
    struct Case {
        const char *kind;
        std::optional<ChannelValue> preservePartial; // none: the key is absent
        const char *cleanupResult;
    };
    // The row that keeps the data comes last for each kind, so no later row of that kind starts
    // with partial data already on disk.
    const Case cases[] = {
        {"cleanupReceive", std::nullopt, "temporary_deleted"},
        {"cleanupReceive", ChannelValue(), "temporary_deleted"},
        {"cleanupReceive", true, "partial_preserved"},
        {"cleanupReceiveFolder", std::nullopt, "folder_removed"},
        {"cleanupReceiveFolder", ChannelValue(), "folder_removed"},
        {"cleanupReceiveFolder", true, "folder_partial_preserved"},
    };
    for (const Case &c : cases) {
        // All rows run inside one test, so the trace is what tells which of them failed.
        SCOPED_TRACE(std::string(c.kind) + " " + (c.preservePartial ? c.preservePartial->debugString().toStdString() : "absent"));
        ChannelMap cleanup;
        if (std::string(c.kind) == "cleanupReceive") {
            const ChannelMap prepared = operation("prepareReceive", prepareArguments(token, "a.txt"));
            writeFile(prepared[QStringLiteral("path")].toString(), "partial");
            // A single file is cleaned up by the commit token that its prepare handed out.
            cleanup.insert(QStringLiteral("commitToken"), prepared[QStringLiteral("commitToken")]);
        } else {
            operation("beginReceiveFolder", {{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                                             {QStringLiteral("token"), token},
                                             {QStringLiteral("transferId"), text(kTransferId)},
                                             {QStringLiteral("fileName"), QStringLiteral("Photos")},
                                             {QStringLiteral("directories"), ChannelList{QStringLiteral("a")}}});
            // A folder is cleaned up by its destination token, since the answer to begin carries
            // no token of its own.
            cleanup.insert(QStringLiteral("token"), token);
        }
        if (c.preservePartial)
            cleanup.insert(QStringLiteral("preservePartial"), *c.preservePartial);
        EXPECT_EQ(operation(c.kind, cleanup), with(base(), {{QStringLiteral("cleanupResult"), text(c.cleanupResult)}}));
    }
}

TEST_F(ReceivePlatformTest, FolderReceiveAnswersEachStateAndCloseKeepsUnfinishedData)
{
    // Follows a folder through begin, prepare, commit, finish and complete, with calls made too
    // early refused along the way and a restart in the middle. The resumed receive has a new
    // destination token but the same transfer ID, and that ID is what the name of the staging
    // folder is made of.
    const QString token = pickToken(downloads);
    const ChannelMap begin{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                           {QStringLiteral("token"), token},
                           {QStringLiteral("transferId"), text(kTransferId)},
                           {QStringLiteral("fileName"), QStringLiteral("Photos")},
                           {QStringLiteral("directories"), ChannelList{QStringLiteral("a")}}};
    EXPECT_EQ(operation("beginReceiveFolder", begin),
              with(base(), {{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                            {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")}}));
    // A destination token carries one folder receive at a time, so a second begin is refused even
    // when it names the same transfer.
    EXPECT_EQ(operation("beginReceiveFolder", begin),
              failed("not_ready", QStringLiteral("已有文件夹接收任务正在使用该目录。")));

    ChannelMap member = prepareArguments(token, "x.jpg");
    // Places the member inside the staging folder: while it is arriving, a/x.jpg lies there as
    // "a/" followed by its temporary name.
    member.insert(QStringLiteral("relativePath"), QStringLiteral("a/x.jpg"));
    const ChannelMap prepared = operation("prepareReceive", member);
    writeFile(prepared[QStringLiteral("path")].toString(), "jpeg");
    // The member was prepared but not committed, so finish is refused. Complete is refused in
    // turn, because no finish has succeeded yet.
    EXPECT_EQ(operation("finishReceiveFolder", begin),
              failed("destination_commit_failed", QStringLiteral("文件夹仍有未提交文件。")));
    EXPECT_EQ(operation("completeReceiveFolder", {{QStringLiteral("token"), token}}),
              failed("not_ready", QStringLiteral("文件夹接收事务尚未完成。")));

    // The window goes away: the staging folder and the partial member stay for a resume.
    platform->close();
    const QString partial = downloads + QLatin1Char('/') + text(kStaging) + QStringLiteral("/a/") + text(kTempName);
    EXPECT_EQ(readFile(partial), "jpeg");
    build();

    // The rebuilt platform has to hand out its own token for the same folder, and it replaces the
    // old one in every later call.
    const QString again = pickToken(downloads);
    ChannelMap resumed = begin;
    resumed.insert(QStringLiteral("token"), again);
    resumed.insert(QStringLiteral("resumeRequested"), true);
    operation("beginReceiveFolder", resumed);
    member.insert(QStringLiteral("token"), again);
    member.insert(QStringLiteral("resumeRequested"), true);
    const ChannelMap reopened = operation("prepareReceive", member);
    // The same path as before the restart means that the earlier bytes are taken up again. Nothing
    // is written after this point, so the "jpeg" read at the end was received by the first
    // platform.
    EXPECT_EQ(reopened[QStringLiteral("path")].toString(), partial);
    member.insert(QStringLiteral("commitToken"), reopened[QStringLiteral("commitToken")]);
    // Committing a member gives it its own name inside the staging folder. The folder called
    // Photos appears in Downloads only with finish.
    EXPECT_EQ(operation("commitReceive", member), committed(downloads + QLatin1Char('/') + text(kStaging) + QStringLiteral("/a/x.jpg")));
    EXPECT_EQ(operation("finishReceiveFolder", resumed), committed(downloads + QStringLiteral("/Photos")));
    EXPECT_EQ(operation("completeReceiveFolder", {{QStringLiteral("token"), again}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("folder_committed")}}));
    EXPECT_EQ(readFile(downloads + QStringLiteral("/Photos/a/x.jpg")), "jpeg");
    // Complete has already let go of the receive, so a later cleanup finds nothing to remove and
    // leaves the finished folder alone.
    EXPECT_EQ(operation("cleanupReceiveFolder", {{QStringLiteral("token"), again}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("folder_already_released")}}));
}

TEST_F(ReceivePlatformTest, ReleasingADestinationKeepsCommittedAndUnfinishedReceives)
{
    const QString token = pickToken(downloads);
    // Sets up two receives to release: one folder that is finished but not completed, and one that
    // is begun and has a partial file.
    ChannelMap begin{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                     {QStringLiteral("token"), token},
                     {QStringLiteral("transferId"), text(kTransferId)},
                     {QStringLiteral("fileName"), QStringLiteral("Done")},
                     {QStringLiteral("directories"), ChannelList{}}};
    operation("beginReceiveFolder", begin);
    operation("finishReceiveFolder", begin);
    const QString unfinishedToken = pickToken(other);
    // The transfer ID is the same for both receives. They don't collide, because each has its own
    // destination token and its own folder on disk.
    begin.insert(QStringLiteral("token"), unfinishedToken);
    operation("beginReceiveFolder", begin);
    const ChannelMap prepared = operation("prepareReceive", prepareArguments(unfinishedToken, "file.bin"));
    writeFile(prepared[QStringLiteral("path")].toString(), "partial");

    for (const QString &released : {token, unfinishedToken}) {
        EXPECT_EQ(operation("releaseDestination", {{QStringLiteral("token"), released}}),
                  with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("destination_released")}}));
        // A second release is answered without an error, and its result tells the caller that
        // there was nothing left to release.
        EXPECT_EQ(operation("releaseDestination", {{QStringLiteral("token"), released}}),
                  with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("already_released")}}));
    }
    // Releasing gives up the token and not the data: the finished folder, the staging folder and
    // the partial bytes are all still there.
    EXPECT_EQ(entryKind(downloads + QStringLiteral("/Done")), "dir");
    EXPECT_EQ(entryKind(other + QLatin1Char('/') + text(kStaging)), "dir");
    EXPECT_EQ(readFile(prepared[QStringLiteral("path")].toString()), "partial");
    // The token itself is gone for good, so it can't start a new receive in that folder.
    EXPECT_EQ(operation("prepareReceive", prepareArguments(token, "x")),
              failed("file_access_lost", QStringLiteral("The destination token is no longer available.")));
}

// The real calls, with the next fsync held on the worker until the test lets it go.
class HeldFileSystem final : public ReceiveFileSystem {
public:
    // The next fsync waits in `gate` (three seconds at most) after it announced itself in
    // `entered`.
    std::atomic<bool> holdNext = false;
    // Released by the thread that flushes and acquired by the test, which then knows that the work
    // has reached its flush.
    QSemaphore entered;
    QSemaphore gate;
    // Atomic because the flushing thread writes it while the test's thread may read it; holdNext
    // is atomic for the same reason.
    std::atomic<Qt::HANDLE> fsyncThread = nullptr;

    int fsync(int fd) override
    {
        fsyncThread = QThread::currentThreadId();
        // exchange reads the flag and clears it in one step, so one setting holds exactly one
        // flush and those after it go straight through.
        if (holdNext.exchange(false)) {
            entered.release();
            // Bounded, so that work wrongly done on the main thread fails the test instead of
            // holding it for good.
            gate.tryAcquire(1, 3000);
        }
        return _real.fsync(fd);
    }
    int renameNoReplace(int dirFd, const QString &from, const QString &to) override
    {
        return _real.renameNoReplace(dirFd, from, to);
    }

private:
    PosixReceiveFileSystem _real;
};

class HeldReceivePlatformTest : public ReceivePlatformTest {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which builds the platform and so passes fileSystem to
        // the receive service.
        fileSystem = held;
        ReceivePlatformTest::SetUp();
    }
    // A receive operation whose answer lands in `answers` under `label`, in the order they come.
    void operationLater(const char *label, const char *kind, ChannelMap arguments)
    {
        arguments.insert(QStringLiteral("kind"), text(kind));
        // Returns without waiting for the answer and checks nothing, unlike operation. The test
        // has to wait for the list to fill and look at it afterwards.
        platform->handlePlatformCall({QStringLiteral("performOperation"), arguments},
                                     channel::MethodResult([this, label = QString::fromLatin1(label)](QByteArray bytes) {
                                         answers.append({label, channel::MessageCodec::decodeReply(bytes).value.toMap()});
                                     }));
    }
    // A prepared single file with content, and the arguments that commit it.
    ChannelMap preparedCommit(const QString &token, const char *fileName, const char *fileId)
    {
        // Call this before setting holdNext: a flush made while preparing would use up the hold
        // that is meant for the commit.
        ChannelMap arguments = prepareArguments(token, fileName);
        arguments.insert(QStringLiteral("fileId"), text(fileId));
        const ChannelMap prepared = operation("prepareReceive", arguments);
        // The content is the file's own name, so the bytes tell which file a test is reading.
        writeFile(prepared[QStringLiteral("path")].toString(), fileName);
        arguments.insert(QStringLiteral("commitToken"), prepared[QStringLiteral("commitToken")]);
        return arguments;
    }
    void waitForAnswers(qsizetype count)
    {
        // Answers are delivered through the event loop, so waiting means running it. After five
        // seconds this gives up without a failure, and the caller has to check the count itself.
        QDeadlineTimer deadline(5000);
        while (answers.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Held by the test as well as by the service, so the test can work the semaphores while the
    // service is using the object.
    std::shared_ptr<HeldFileSystem> held = std::make_shared<HeldFileSystem>();
    QList<QPair<QString, ChannelMap>> answers;
};

// A commit held in its flush holds neither the main thread nor the order of the answers: the
// platform answers other calls meanwhile, and the cleanup asked after the commit is done and
// answered after it.
TEST_F(HeldReceivePlatformTest, HeldFileWorkLeavesTheMainThreadFreeAndAnswersInOrder)
{
    const QString token = pickToken(downloads);
    const ChannelMap first = preparedCommit(token, "a.txt", kFileId);
    // This second file is what the cleanup will delete. Its temporary file shows on disk whether
    // the cleanup has already run.
    const ChannelMap second = preparedCommit(token, "b.txt", kOtherFileIdForHold);
    const QString secondTemporary = downloads + QStringLiteral("/.wend-") + text(kOtherFileIdForHold) + QStringLiteral(".part");

    held->holdNext = true;
    operationLater("commit", "commitReceive", first);
    // From here on the commit is known to be inside its flush. Without this wait the checks below
    // could pass just because the work had not started.
    ASSERT_TRUE(held->entered.tryAcquire(1, 5000));
    operationLater("cleanup", "cleanupReceive", {{QStringLiteral("commitToken"), second[QStringLiteral("commitToken")]}});
    // A refusal found before any file work waits its turn as well.
    operationLater("refused", "prepareReceive", {{QStringLiteral("token"), token}});
    // The main thread goes on answering while the worker is held.
    const auto presence = call(QStringLiteral("startPresencePlatform"));
    // The hold ends by itself after three seconds, so everything up to the release has to be
    // quick. That includes this call, which must not wait for the worker.
    ASSERT_TRUE(presence && presence->isSuccess());
    // Gives an answer that came too early the chance to be delivered. Without running the loop the
    // empty list would prove nothing.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(answers.isEmpty());
    // The cleanup was asked for but must not overtake the commit, so the file it is to delete is
    // still there.
    EXPECT_EQ(entryKind(secondTemporary), "file");
    // The flush ran on another thread than the one running this test, which is why the calls above
    // could be answered.
    EXPECT_NE(held->fsyncThread.load(), QThread::currentThreadId());

    // Lets the commit finish. The cleanup and the refusal queued behind it then follow in the
    // order in which they were asked.
    held->gate.release();
    waitForAnswers(3);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers[0].first, QStringLiteral("commit"));
    EXPECT_EQ(answers[0].second, committed(downloads + QStringLiteral("/a.txt")));
    EXPECT_EQ(answers[1].first, QStringLiteral("cleanup"));
    EXPECT_EQ(answers[1].second, with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("temporary_deleted")}}));
    EXPECT_EQ(entryKind(secondTemporary), "missing");
    EXPECT_EQ(answers[2].first, QStringLiteral("refused"));
    // The call carried only a token, so the first required field was already missing. Only the
    // code is compared here; the messages have their own table.
    EXPECT_EQ(answers[2].second.value(QStringLiteral("errorCode")), ChannelValue(QStringLiteral("invalid_input")));
}

// Closing waits for the work still queued: the held commit ends in place and is answered before
// close returns, and no later work is left for after it.
TEST_F(HeldReceivePlatformTest, CloseFinishesTheQueuedWorkFirst)
{
    const QString token = pickToken(downloads);
    const ChannelMap commit = preparedCommit(token, "c.txt", kFileId);
    held->holdNext = true;
    operationLater("commit", "commitReceive", commit);
    ASSERT_TRUE(held->entered.tryAcquire(1, 5000));
    // close blocks this thread until the queued work is done, so another one has to open the gate.
    // The pause lets close start waiting first. Should the gate be opened earlier, the semaphore
    // keeps the permit and the outcome is the same.
    std::thread letGo([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held->gate.release();
    });
    platform->close();
    // Joined before the first ASSERT, which could leave the test early: destroying a std::thread
    // that is still joinable ends the program.
    letGo.join();
    // The test runs no event loop after close, so this answer must have been delivered before
    // close returned.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].second, committed(downloads + QStringLiteral("/c.txt")));
    EXPECT_EQ(readFile(downloads + QStringLiteral("/c.txt")), "c.txt");
    // The committed file is the only entry, so no temporary file was left behind either.
    EXPECT_EQ(entries(downloads), QStringList{QStringLiteral("c.txt")});
}

TEST_F(ReceivePlatformTest, DefaultDestinationLivesInTheSettingsFileAcrossRestarts)
{
    // With nothing saved the answer is a successful null and not a refusal.
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
    // The path alone, without its name, is no default either.
    ASSERT_TRUE(platform->settings().setString(QStringLiteral("DEFAULT_DESTINATION_BOOKMARK"), downloads));
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
    // Loads that found no default must not register a destination either.
    EXPECT_TRUE(platform->destinations().isEmpty());

    const QString first = pickToken(downloads);
    const QString second = pickToken(other);
    EXPECT_NE(first, second);

    // The file as another program reads it: the later pick is the default. The settings write
    // on their own thread, so the file is read once that thread has written both picks.
    platform->settings().flush();
    QProcess python;
    // A separate process parses the file, so the check covers what is really on disk as plain JSON
    // under these two keys.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys; d=json.load(open(sys.argv[1])); "
                                 "print(d['DEFAULT_DESTINATION_BOOKMARK']); print(d['DEFAULT_DESTINATION_NAME'])"),
                  settingsPath()});
    ASSERT_TRUE(python.waitForFinished(30000));
    // print ends each value with a newline, so the path and the folder's name arrive as two lines.
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()), other + QStringLiteral("\nOther\n"));

    build();
    const ChannelValue loaded = call(QStringLiteral("loadDefaultDestination"))->value;
    // Each load hands out a token of its own for the same folder. Both are counted as default
    // tokens, so that clearing the default can release them together.
    const ChannelValue loadedAgain = call(QStringLiteral("loadDefaultDestination"))->value;
    const QString loadedToken = loaded[QStringLiteral("destinationToken")].toString();
    EXPECT_EQ(loaded, ChannelValue(ChannelMap{{QStringLiteral("displayName"), QStringLiteral("Other")},
                                              {QStringLiteral("destinationToken"), loadedToken},
                                              {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")}}));
    EXPECT_NE(loadedAgain[QStringLiteral("destinationToken")].toString(), loadedToken);
    EXPECT_EQ(platform->destinations().defaultTokens().size(), 2);

    // Clearing forgets the default and releases its tokens, but not a fixture's destination.
    platform->destinations().add(QStringLiteral("fixture"), ScopedURLHandle::make(downloads));
    EXPECT_EQ(call(QStringLiteral("clearDefaultDestination"))->value, ChannelValue(base()));
    EXPECT_TRUE(platform->destinations().defaultTokens().isEmpty());
    // What remains is the destination added under "fixture". It points at a folder too, but was
    // not handed out as the default.
    EXPECT_EQ(platform->destinations().size(), 1u);
    EXPECT_EQ(operation("prepareReceive", prepareArguments(loadedToken, "x")),
              failed("file_access_lost", QStringLiteral("The destination token is no longer available.")));
    // Rebuilt once more to show that the clearing reached the settings file and not only the
    // running platform.
    build();
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
}

TEST_F(ReceivePlatformTest, SavedFolderThatIsGoneOrReplacedByALinkIsNoLongerAvailable)
{
    pickToken(downloads);
    const ChannelValue unavailable(failed("file_access_lost", QStringLiteral("The saved receive folder is no longer available.")));
    // The folder is moved away and a link takes its place, so the saved path still leads to a
    // usable directory. The refusal can then only come from the link itself.
    ASSERT_EQ(::rename(test::encoded(downloads).constData(), test::encoded(downloads + QStringLiteral("-moved")).constData()), 0);
    test::makeLink(other, downloads);
    build();
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, unavailable);
    // Now nothing at all is at the saved path, and the answer is the same as for the link.
    ASSERT_EQ(::unlink(test::encoded(downloads).constData()), 0);
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, unavailable);
    EXPECT_TRUE(platform->destinations().isEmpty());
    // The entries stay until the application clears them.
    EXPECT_EQ(platform->settings().getString(QStringLiteral("DEFAULT_DESTINATION_NAME")), QStringLiteral("Downloads"));
}

TEST_F(ReceivePlatformTest, PickerAnswersBusyCancelledMissingAndGone)
{
    // Sized in advance, because each callback writes to its own slot by index, in some cases long
    // after the pick was started.
    std::vector<std::optional<ChannelReply>> replies(5);
    auto pickInto = [&](int i) {
        platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}},
                                     channel::MethodResult([&replies, i](QByteArray bytes) {
                                         // The index is captured by value, since pickInto has
                                         // usually returned by the time the answer comes and its
                                         // parameter is gone.
                                         replies[i] = channel::MessageCodec::decodeReply(bytes);
                                     }));
    };
    pickInto(0);
    // The second pick is refused at once, while the first stays open and can still be completed.
    pickInto(1);
    ASSERT_TRUE(replies[1]);
    EXPECT_EQ(replies[1]->code, QStringLiteral("file_picker_busy"));
    EXPECT_EQ(replies[1]->message, QStringLiteral("A file picker is already open."));
    // No value stands for a cancelled chooser, which is answered with a successful null. The panel
    // also has to count as closed afterwards, or the next pick would be refused as busy.
    presenter->complete(std::nullopt);
    ASSERT_TRUE(replies[0] && replies[0]->isSuccess());
    EXPECT_EQ(replies[0]->value, ChannelValue());
    EXPECT_FALSE(platform->filePanels().isOpen());

    pickInto(2);
    // An empty path is not a cancel: something was chosen that has no usable location, so it is
    // answered as an error.
    presenter->complete(QString());
    EXPECT_EQ(replies[2]->code, QStringLiteral("invalid_destination_metadata"));
    EXPECT_EQ(replies[2]->message, QStringLiteral("The selected destination URL is unavailable."));
    pickInto(3);
    presenter->complete(root.filePath(QStringLiteral("never-made")));
    EXPECT_EQ(replies[3]->code, QStringLiteral("file_unreadable"));
    // None of the failed picks may leave a trace, neither a registered destination nor a saved
    // default.
    EXPECT_TRUE(platform->destinations().isEmpty());
    EXPECT_FALSE(platform->settings().getString(QStringLiteral("DEFAULT_DESTINATION_BOOKMARK")));

    // The window closes while the chooser is open.
    pickInto(4);
    // The platform owns the presenter, which goes away with it. Moving the panel out first keeps
    // its completion alive, so the chooser can still answer after the platform is gone.
    test::FakePresenter::Panel panel = std::move(presenter->panels.front());
    platform.reset();
    // The callback must notice that its platform no longer exists and still answer the waiting
    // call, without touching the destroyed object.
    panel.completion(downloads);
    ASSERT_TRUE(replies[4]);
    EXPECT_EQ(replies[4]->code, QStringLiteral("file_unreadable"));
    EXPECT_EQ(replies[4]->message, QStringLiteral("The transfer platform is unavailable."));
}

TEST_F(ReceivePlatformTest, UnwritableSavedFolderIsUnavailableForAnUnprivilegedUser)
{
    pickToken(downloads);
    // QTemporaryDir makes its folder accessible to the owner alone. The other user has to pass
    // through it and through config and read the settings file, so these are opened up first.
    for (const QString &path : {root.path(), root.filePath(QStringLiteral("config"))})
        ASSERT_EQ(::chmod(test::encoded(path).constData(), 0755), 0);
    ASSERT_EQ(::chmod(test::encoded(settingsPath()).constData(), 0644), 0);
    // The folder can still be entered and listed, so the missing write permission is the only
    // thing that makes it unavailable.
    ASSERT_EQ(::chmod(test::encoded(downloads).constData(), 0555), 0);
    platform.reset();
    // Root may write whatever the permission bits say, so this case needs another user. The body
    // reports back through a number: 0 for the expected message and 1 for anything else.
    const int code = test::runUnprivileged([this] {
        build();
        const ChannelValue answer = call(QStringLiteral("loadDefaultDestination"))->value;
        return answer[QStringLiteral("message")].toString() == QStringLiteral("The saved receive folder is no longer available.") ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}


// --- partial data of transfers that can no longer resume -------------------------------------

constexpr auto kOtherTransferId = "0123456789abcdef0123456789abcdef";
// A second file and transfer, for the tests in which one transfer's data goes and another's has to
// stay.
constexpr auto kOtherFileId = "fedcba9876543210fedcba9876543210";

class PartialReceiveTest : public ReceivePlatformTest {
protected:
    // A single file of `transferId` received into the folder until the window went away.
    QString receivePartialFile(const QString &folder, const char *transferId, const char *fileId)
    {
        const QString token = pickToken(folder);
        ChannelMap arguments = prepareArguments(token, "movie.mkv");
        arguments.insert(QStringLiteral("fileId"), text(fileId));
        arguments.insert(QStringLiteral("transferId"), text(transferId));
        const QString path = operation("prepareReceive", arguments)[QStringLiteral("path")].toString();
        writeFile(path, "partial bytes");
        // Closing and rebuilding ends the receive but keeps the partial file and the settings
        // records. The new platform has no receive in progress for it, so discard and sweep are
        // free to act on the file.
        platform->close();
        build();
        return path;
    }
    // A folder of `transferId` whose one member was half received when the window went away.
    QString receivePartialFolder(const QString &folder, const char *transferId)
    {
        const QString token = pickToken(folder);
        operation("beginReceiveFolder", {{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                                         {QStringLiteral("token"), token},
                                         {QStringLiteral("transferId"), text(transferId)},
                                         {QStringLiteral("fileName"), QStringLiteral("Photos")},
                                         {QStringLiteral("directories"), ChannelList{QStringLiteral("a")}}});
        ChannelMap member = prepareArguments(token, "x.jpg");
        member.insert(QStringLiteral("relativePath"), QStringLiteral("a/x.jpg"));
        // The member names the same transfer as the folder, yet only a FOLDER record is left for
        // it, where a single file leaves a FILE and a FOLDER record.
        member.insert(QStringLiteral("transferId"), text(transferId));
        writeFile(operation("prepareReceive", member)[QStringLiteral("path")].toString(), "jpeg");
        platform->close();
        build();
        // Gives the staging folder and not the partial member in it, because discard and sweep
        // remove the folder as a whole.
        return folder + QStringLiteral("/.wend-folder-") + text(transferId) + QStringLiteral(".part");
    }
    ChannelMap discard(const char *transferId, ChannelValue deletePartial)
    {
        ChannelMap arguments{{QStringLiteral("transferId"), text(transferId)}};
        // A null leaves the key out altogether; false or a text is sent as it is.
        if (!deletePartial.isNull())
            arguments.insert(QStringLiteral("deletePartial"), deletePartial);
        // Discard and sweep are platform methods of their own and not kinds of performOperation,
        // so they go through call.
        const auto reply = call(QStringLiteral("discardResumableTransfer"), arguments);
        EXPECT_TRUE(reply && reply->isSuccess());
        return reply ? reply->value.toMap() : ChannelMap();
    }
    ChannelMap sweep(ChannelList keep)
    {
        // `keep` lists the transfers that may still resume. An empty list means that no partial
        // data is kept except that of receives in progress.
        const auto reply = call(QStringLiteral("discardStalePartialReceives"), ChannelMap{{QStringLiteral("keepTransferIds"), keep}});
        EXPECT_TRUE(reply && reply->isSuccess());
        return reply ? reply->value.toMap() : ChannelMap();
    }
    QStringList receiveRecords() const
    {
        // The settings entries that remember partial data. The expected lists in the tests follow
        // the order of the keys: FILE before FOLDER, then by transfer ID, so "0123..." stands
        // before "ffee...".
        return platform->settings().keys().filter(QStringLiteral("LINUX_RESUME_RECEIVE_"));
    }
};

TEST_F(PartialReceiveTest, DiscardWithoutDeletePartialOnlyForgetsWhereTheDataLies)
{
    const QString mine = receivePartialFile(downloads, kTransferId, kFileId);
    const QString others = receivePartialFile(downloads, kOtherTransferId, kOtherFileId);
    EXPECT_EQ(receiveRecords(), (QStringList{QStringLiteral("LINUX_RESUME_RECEIVE_FILE_") + text(kOtherTransferId),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FILE_") + text(kTransferId),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FOLDER_") + text(kOtherTransferId),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FOLDER_") + text(kTransferId)}));
    // The FILE record holds the file ID, which is what leads from a transfer to the name of its
    // temporary file.
    EXPECT_EQ(platform->settings().getString(QStringLiteral("LINUX_RESUME_RECEIVE_FILE_") + text(kTransferId)), text(kFileId));

    // Without the flag (a completed transfer) nothing on disk is touched; only the record goes.
    EXPECT_EQ(discard(kOtherTransferId, false),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("resume_record_cleared")}}));
    EXPECT_EQ(readFile(others), "partial bytes");
    // The flag as anything but a boolean true keeps the data as well.
    discard(kTransferId, QStringLiteral("true"));
    EXPECT_EQ(readFile(mine), "partial bytes");
    // Both discards removed their records, although neither of them touched the data.
    EXPECT_TRUE(receiveRecords().isEmpty());
}

TEST_F(PartialReceiveTest, DiscardWithDeletePartialRemovesTheFileAndTheStagingFolderOfThatTransfer)
{
    const QString file = receivePartialFile(downloads, kTransferId, kFileId);
    const QString others = receivePartialFile(downloads, kOtherTransferId, kOtherFileId);
    // A link inside the staging folder is removed as a link: what it points at stays.
    const QString outside = root.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "user data");
    // A third transfer in the other folder, so the discards can be seen to act on one transfer at
    // a time.
    const QString staging = receivePartialFolder(other, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    test::makeLink(outside, staging + QStringLiteral("/a/link"));

    // The engine's records beside the temporary files (on a drive without extended attributes).
    const QString record = downloads + QStringLiteral("/.wend-") + text(kFileId) + QStringLiteral(".resume");
    const QString othersRecord = downloads + QStringLiteral("/.wend-") + text(kOtherFileId) + QStringLiteral(".resume");
    writeFile(record, "record");
    // The record can also exist with ".new" at its end, and that one has to go along with it.
    writeFile(record + QStringLiteral(".new"), "record");
    writeFile(othersRecord, "record");

    // The answer is the same as without deletePartial, so whether the data is gone has to be
    // checked on disk.
    EXPECT_EQ(discard(kTransferId, true),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("resume_record_cleared")}}));
    EXPECT_EQ(entryKind(file), "missing");
    EXPECT_EQ(entryKind(record), "missing") << "the record goes with its file";
    EXPECT_EQ(entryKind(record + QStringLiteral(".new")), "missing");
    EXPECT_EQ(readFile(othersRecord), "record");
    EXPECT_EQ(readFile(others), "partial bytes");
    // Discarding one transfer leaves the staging folder of another untouched.
    EXPECT_EQ(entryKind(staging), "dir");

    discard("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true);
    EXPECT_EQ(entryKind(staging), "missing");
    EXPECT_EQ(readFile(outside), "user data");
    // The staging folder is removed itself and not only emptied, and no other entry is left beside
    // it.
    EXPECT_EQ(entries(other), QStringList{});
    EXPECT_EQ(receiveRecords(), (QStringList{QStringLiteral("LINUX_RESUME_RECEIVE_FILE_") + text(kOtherTransferId),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FOLDER_") + text(kOtherTransferId)}));
    // A second discard, and one of a transfer never received, find nothing and answer the same.
    discard(kTransferId, true);
    discard("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true);
    EXPECT_EQ(readFile(others), "partial bytes");
}

// Entries that look like partial data but are not ours to delete, beside ours that are.
TEST_F(PartialReceiveTest, SweepRemovesOnlyOurOwnNamesOfTransfersNotKeptInKnownFolders)
{
    // Sets up one transfer to keep and one to sweep in each of two folders, so both folders have
    // to be visited and both kinds of data told apart.
    const QString kept = receivePartialFile(downloads, kTransferId, kFileId);
    const QString stale = receivePartialFile(downloads, kOtherTransferId, kOtherFileId);
    const QString staleFolder = receivePartialFolder(other, "cccccccccccccccccccccccccccccccc");
    const QString keptFolder = receivePartialFolder(other, "dddddddddddddddddddddddddddddddd");
    // Picking `other` last made it the default; `downloads` is known through its records.
    const QString hex = QStringLiteral("0000111122223333444455556666ffff");
    const QString target = root.filePath(QStringLiteral("target.bin"));
    writeFile(target, "target");
    const QString targetFolder = root.filePath(QStringLiteral("targetFolder"));
    test::makeDir(targetFolder);
    writeFile(targetFolder + QStringLiteral("/keep.txt"), "keep");
    // A name together with the way to make the entry, since some of these have a correct name and
    // are foreign only by their type.
    struct Foreign {
        QString name;
        std::function<void(const QString &path)> make;
    };
    const auto file = [](const QString &path) { writeFile(path, "user"); };
    // The first six are plain files whose names miss the exact form: no hex digits, upper case, 31
    // digits, 33 digits, text in front and text behind. The other four have correct names on the
    // wrong kind of entry: a file named like a staging folder, a folder named like a temporary
    // file, and two links. The "e" in place of the last digit keeps the links' names apart from
    // the others.
    const Foreign foreign[] = {
        {QStringLiteral(".wend-notahexidnotahexidnotahexid.part"), file},
        {QStringLiteral(".wend-") + hex.toUpper() + QStringLiteral(".part"), file},
        {QStringLiteral(".wend-") + hex.left(31) + QStringLiteral(".part"), file},
        {QStringLiteral(".wend-") + hex + QStringLiteral("0.part"), file},
        {QStringLiteral("x.wend-") + hex + QStringLiteral(".part"), file},
        {QStringLiteral(".wend-") + hex + QStringLiteral(".part.bak"), file},
        {QStringLiteral(".wend-folder-") + hex + QStringLiteral(".part"), file},
        {QStringLiteral(".wend-") + hex + QStringLiteral(".part"), [](const QString &path) { test::makeDir(path); }},
        {QStringLiteral(".wend-") + hex.left(31) + QStringLiteral("e.part"), [&](const QString &path) { test::makeLink(target, path); }},
        {QStringLiteral(".wend-folder-") + hex.left(31) + QStringLiteral("e.part"),
         [&](const QString &path) { test::makeLink(targetFolder, path); }},
    };
    for (const Foreign &entry : foreign)
        entry.make(other + QLatin1Char('/') + entry.name);
    // The engine's records: of the kept file, of the stale one, and one whose file is gone.
    const QString keptRecord = downloads + QStringLiteral("/.wend-") + text(kFileId) + QStringLiteral(".resume");
    const QString staleRecord = downloads + QStringLiteral("/.wend-") + text(kOtherFileId) + QStringLiteral(".resume");
    // Stands for a record whose temporary file no longer exists, in its ".new" form, which the
    // sweep has to recognise as well.
    const QString orphanRecord = other + QStringLiteral("/.wend-") + hex + QStringLiteral(".resume.new");
    for (const QString &record : {keptRecord, staleRecord, orphanRecord})
        writeFile(record, "record");
    // A folder that no receive ever used is not looked at, whatever it holds.
    const QString unknown = root.filePath(QStringLiteral("Unknown"));
    test::makeDir(unknown);
    const QString unknownPart = unknown + QStringLiteral("/.wend-") + hex + QStringLiteral(".part");
    // The name is exactly one of ours, so only the place where it lies protects it.
    writeFile(unknownPart, "someone else's");

    // Keeps one single file and one folder, each in a different place; the other two transfers are
    // stale.
    EXPECT_EQ(sweep({text(kTransferId), QStringLiteral("dddddddddddddddddddddddddddddddd")}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("stale_partials_cleared")}}));
    EXPECT_EQ(readFile(kept), "partial bytes");
    EXPECT_EQ(entryKind(keptFolder), "dir");
    EXPECT_EQ(entryKind(stale), "missing");
    EXPECT_EQ(entryKind(staleFolder), "missing");
    EXPECT_EQ(readFile(keptRecord), "record");
    EXPECT_EQ(entryKind(staleRecord), "missing");
    EXPECT_EQ(entryKind(orphanRecord), "missing");
    for (const Foreign &entry : foreign)
        EXPECT_NE(entryKind(other + QLatin1Char('/') + entry.name), "missing") << entry.name.toStdString();
    // The links were neither removed nor followed, so what they point at is complete as well.
    EXPECT_EQ(readFile(target), "target");
    EXPECT_EQ(readFile(targetFolder + QStringLiteral("/keep.txt")), "keep");
    EXPECT_EQ(readFile(unknownPart), "someone else's");
    // The kept transfer keeps its records; the others are forgotten with their data.
    EXPECT_EQ(receiveRecords(), (QStringList{QStringLiteral("LINUX_RESUME_RECEIVE_FILE_") + text(kTransferId),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FOLDER_dddddddddddddddddddddddddddddddd"),
                                             QStringLiteral("LINUX_RESUME_RECEIVE_FOLDER_") + text(kTransferId)}));

    // Nothing kept any more: the rest of ours goes, the foreign entries still stay.
    sweep({});
    EXPECT_EQ(entryKind(kept), "missing");
    EXPECT_EQ(entryKind(keptRecord), "missing");
    EXPECT_EQ(entryKind(keptFolder), "missing");
    // The count matches the foreign entries exactly, so everything of ours has left this folder
    // and nothing else has.
    EXPECT_EQ(entries(other).size(), std::size(foreign));
    EXPECT_TRUE(receiveRecords().isEmpty());
}

TEST_F(PartialReceiveTest, SweepFindsTheDefaultFolderWithoutRecordsAndLeavesReceivesInProgress)
{
    // No record mentions this ID. Only the default destination, saved by the pick further down,
    // leads the sweep to this folder.
    const QString hex = QStringLiteral("00001111222233334444555566667777");
    const QString leftover = downloads + QStringLiteral("/.wend-") + hex + QStringLiteral(".part");
    const QString leftoverFolder = downloads + QStringLiteral("/.wend-folder-") + hex + QStringLiteral(".part");
    writeFile(leftover, "from before the store was reset");
    test::makeDir(leftoverFolder);

    // A receive running right now, in the default folder, is never swept.
    const QString token = pickToken(downloads);
    ChannelMap arguments = prepareArguments(token, "live.bin");
    arguments.insert(QStringLiteral("transferId"), text(kTransferId));
    // The platform is not closed after this prepare, so the receive still counts as in progress
    // when the sweep runs.
    const QString live = operation("prepareReceive", arguments)[QStringLiteral("path")].toString();
    writeFile(live, "arriving");
    // Swaps the ending of the temporary name, so ".wend-<id>.part" gives ".wend-<id>.resume" in
    // the same folder.
    const QString liveRecord = live.chopped(int(std::strlen(".part"))) + QStringLiteral(".resume");
    writeFile(liveRecord, "record");

    // The running transfer is deliberately absent from the list of those to keep, so only its
    // being in progress protects it.
    sweep({});
    EXPECT_EQ(entryKind(leftover), "missing");
    EXPECT_EQ(entryKind(leftoverFolder), "missing");
    EXPECT_EQ(readFile(live), "arriving");
    EXPECT_EQ(readFile(liveRecord), "record") << "the record of a receive in progress stays";
}

TEST_F(PartialReceiveTest, AReceiveFolderReplacedByALinkIsLeftAlone)
{
    const QString partial = receivePartialFile(other, kTransferId, kFileId);
    // The folder moves away and a link to it takes its place: the record no longer names it.
    const QString moved = root.filePath(QStringLiteral("Moved"));
    ASSERT_EQ(::rename(test::encoded(other).constData(), test::encoded(moved).constData()), 0);
    test::makeLink(moved, other);
    // The partial file can now be reached by its new path and, through the link, by the old one
    // that was recorded.
    const QString movedPartial = moved + QLatin1Char('/') + QFileInfo(partial).fileName();

    // Either call would delete the file if it followed the link: the first names this very
    // transfer, and the second keeps nothing.
    discard(kTransferId, true);
    sweep({});
    EXPECT_EQ(readFile(movedPartial), "partial bytes");
}

TEST_F(PartialReceiveTest, TheSweepRefusesAnInvalidKeptIdAndRemovesNothing)
{
    const QString stale = receivePartialFile(downloads, kOtherTransferId, kOtherFileId);
    // The whole list is checked before anything is deleted. One invalid ID refuses the call, since
    // skipping it could delete data that the caller meant to keep.
    const auto reply = call(QStringLiteral("discardStalePartialReceives"),
                            ChannelMap{{QStringLiteral("keepTransferIds"), ChannelList{QStringLiteral("../x")}}});
    ASSERT_TRUE(reply && reply->isSuccess());
    EXPECT_EQ(reply->value.toMap(), failed("invalid_input", QStringLiteral("The file ID is invalid.")));
    // A missing list is refused and not read as an empty one, because an empty list would clear
    // all the stale data.
    const auto missing = call(QStringLiteral("discardStalePartialReceives"), ChannelMap{});
    EXPECT_EQ(missing->value.toMap(), failed("invalid_input", QStringLiteral("平台操作列表字段缺失：keepTransferIds")));
    EXPECT_EQ(readFile(stale), "partial bytes");
}

} // namespace
} // namespace wendro::host
