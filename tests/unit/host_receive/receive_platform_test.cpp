// The receive operations and destination methods as the platform channel answers them.
#include "host/receive/linux_receive_service.h"

#include "receive_fixture.h"
#include "unit/host/platform_test_support.h"

#include <QProcess>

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

constexpr auto kFileId = "00112233445566778899aabbccddeeff";
constexpr auto kTransferId = "ffeeddccbbaa99887766554433221100";
constexpr auto kTempName = ".wend-00112233445566778899aabbccddeeff.part";
constexpr auto kStaging = ".wend-folder-ffeeddccbbaa99887766554433221100.part";

QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// A platform with the real receive side over a test folder; rebuilt to model a restart.
class ReceivePlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        downloads = root.filePath(QStringLiteral("Downloads"));
        other = root.filePath(QStringLiteral("Other"));
        test::makeDir(downloads);
        test::makeDir(other);
        build();
    }

    void build()
    {
        platform.reset();
        LinuxTransferPlatformOptions options;
        options.settings = std::make_shared<HostSettings>(settingsPath());
        options.applicationDataFolder = root.filePath(QStringLiteral("data"));
        options.cacheFolder = root.filePath(QStringLiteral("cache"));
        options.temporaryFolder = root.filePath(QStringLiteral("tmp"));
        options.localePreferencesFile = root.filePath(QStringLiteral("config/preferences.json"));
        options.preferredLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
        options.activities = std::make_unique<test::FakeActivities>(log);
        auto presenterFake = std::make_unique<test::FakePresenter>();
        presenter = presenterFake.get();
        options.presenter = std::move(presenterFake);
        options.attentionTimer = std::make_unique<test::FakeTimer>();
        options.receiveServiceFactory = [](LinuxTransferPlatform &p) { return std::make_unique<LinuxReceiveService>(p); };
        platform = std::make_unique<LinuxTransferPlatform>(std::move(options));
        platform->setAttentionWindow(&window);
    }

    QString settingsPath() const { return root.filePath(QStringLiteral("config/host_settings.json")); }

    std::optional<ChannelReply> call(const QString &method, ChannelValue arguments = {})
    {
        auto reply = std::make_shared<std::optional<ChannelReply>>();
        platform->handlePlatformCall({method, std::move(arguments)}, channel::MethodResult([reply](QByteArray bytes) {
                                         *reply = channel::MessageCodec::decodeReply(bytes);
                                     }));
        return *reply;
    }
    ChannelMap operation(const char *kind, ChannelMap arguments)
    {
        arguments.insert(QStringLiteral("kind"), text(kind));
        const auto reply = call(QStringLiteral("performOperation"), arguments);
        EXPECT_TRUE(reply && reply->isSuccess() && reply->value.isMap()) << kind;
        return reply ? reply->value.toMap() : ChannelMap();
    }
    // A destination token for the folder, through the picker.
    QString pickToken(const QString &folder)
    {
        auto reply = std::make_shared<std::optional<ChannelReply>>();
        platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}},
                                     channel::MethodResult([reply](QByteArray bytes) {
                                         *reply = channel::MessageCodec::decodeReply(bytes);
                                     }));
        presenter->complete(folder);
        EXPECT_TRUE(*reply && (*reply)->isSuccess());
        return (*reply)->value[QStringLiteral("destinationToken")].toString();
    }
    ChannelMap prepareArguments(const QString &token, const char *fileName) const
    {
        return ChannelMap{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                          {QStringLiteral("token"), token},
                          {QStringLiteral("fileId"), text(kFileId)},
                          {QStringLiteral("fileName"), text(fileName)}};
    }

    QTemporaryDir root;
    QString downloads;
    QString other;
    test::EventLog log = std::make_shared<QStringList>();
    test::FakePresenter *presenter = nullptr;
    test::FakeWindow window{log};
    std::unique_ptr<LinuxTransferPlatform> platform;
};

ChannelMap base()
{
    return ChannelMap{{QStringLiteral("bytes"), QByteArray()},
                      {QStringLiteral("retryable"), false},
                      {QStringLiteral("tempWriteSucceeded"), false},
                      {QStringLiteral("tempFsyncSucceeded"), false},
                      {QStringLiteral("providerCommitSucceeded"), false}};
}

ChannelMap with(ChannelMap map, std::initializer_list<QPair<QString, ChannelValue>> extra)
{
    for (const auto &entry : extra)
        map.insert(entry.first, entry.second);
    return map;
}

ChannelMap committed()
{
    return with(base(), {{QStringLiteral("tempWriteSucceeded"), true},
                         {QStringLiteral("tempFsyncSucceeded"), true},
                         {QStringLiteral("providerCommitSucceeded"), true},
                         {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                         {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")},
                         {QStringLiteral("cleanupResult"), QStringLiteral("not_required")}});
}

ChannelMap failed(const char *code, const QString &message)
{
    return with(base(), {{QStringLiteral("errorCode"), text(code)}, {QStringLiteral("message"), message}});
}

TEST_F(ReceivePlatformTest, SingleFileAnswersEveryStepWithItsExactMap)
{
    const QString token = pickToken(downloads);
    const ChannelMap prepared = operation("prepareReceive", prepareArguments(token, "report.pdf"));
    const QString commitToken = prepared[QStringLiteral("commitToken")].toString();
    EXPECT_EQ(commitToken.size(), 32);
    EXPECT_EQ(prepared, with(base(), {{QStringLiteral("path"), downloads + QLatin1Char('/') + text(kTempName)},
                                      {QStringLiteral("commitToken"), commitToken},
                                      {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                                      {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")}}));
    writeFile(prepared[QStringLiteral("path")].toString(), "pdf");

    ChannelMap commit = prepareArguments(token, "report.pdf");
    commit.insert(QStringLiteral("commitToken"), commitToken);
    EXPECT_EQ(operation("commitReceive", commit), committed());
    EXPECT_EQ(readFile(downloads + QStringLiteral("/report.pdf")), "pdf");
    EXPECT_EQ(operation("commitReceive", commit),
              failed("file_access_lost", QStringLiteral("The receive commit token is no longer available.")));
    EXPECT_EQ(operation("cleanupReceive", {{QStringLiteral("commitToken"), commitToken}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("already_released")}}));
}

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

class ReceiveArgumentsTest : public ReceivePlatformTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ReceiveArgumentsTest, AreCheckedInOrderWithTheReadersMessages)
{
    const QString token = pickToken(downloads);
    ChannelMap arguments = prepareArguments(token, "a.txt");
    arguments.insert(QStringLiteral("transferId"), text(kTransferId));
    arguments.insert(QStringLiteral("directories"), ChannelList{});
    arguments.insert(QStringLiteral("commitToken"), QStringLiteral("c"));
    GetParam().change(arguments);
    EXPECT_EQ(operation(GetParam().kind, arguments), failed(GetParam().code, text(GetParam().message)));
    EXPECT_TRUE(entries(downloads).isEmpty());
}

auto removing(const char *key)
{
    return [key](ChannelMap &m) { m.remove(text(key)); };
}
auto setting(const char *key, ChannelValue value)
{
    return [key, value](ChannelMap &m) { m.insert(text(key), value); };
}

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

TEST_F(ReceivePlatformTest, FolderReceiveAnswersEachStateAndCloseKeepsUnfinishedData)
{
    const QString token = pickToken(downloads);
    const ChannelMap begin{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                           {QStringLiteral("token"), token},
                           {QStringLiteral("transferId"), text(kTransferId)},
                           {QStringLiteral("fileName"), QStringLiteral("Photos")},
                           {QStringLiteral("directories"), ChannelList{QStringLiteral("a")}}};
    EXPECT_EQ(operation("beginReceiveFolder", begin),
              with(base(), {{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                            {QStringLiteral("platformHandleType"), QStringLiteral("LINUX_PATH")}}));
    EXPECT_EQ(operation("beginReceiveFolder", begin),
              failed("not_ready", QStringLiteral("已有文件夹接收任务正在使用该目录。")));

    ChannelMap member = prepareArguments(token, "x.jpg");
    member.insert(QStringLiteral("relativePath"), QStringLiteral("a/x.jpg"));
    const ChannelMap prepared = operation("prepareReceive", member);
    writeFile(prepared[QStringLiteral("path")].toString(), "jpeg");
    EXPECT_EQ(operation("finishReceiveFolder", begin),
              failed("destination_commit_failed", QStringLiteral("文件夹仍有未提交文件。")));
    EXPECT_EQ(operation("completeReceiveFolder", {{QStringLiteral("token"), token}}),
              failed("not_ready", QStringLiteral("文件夹接收事务尚未完成。")));

    // The window goes away: the staging folder and the partial member stay for a resume.
    platform->close();
    const QString partial = downloads + QLatin1Char('/') + text(kStaging) + QStringLiteral("/a/") + text(kTempName);
    EXPECT_EQ(readFile(partial), "jpeg");
    build();

    const QString again = pickToken(downloads);
    ChannelMap resumed = begin;
    resumed.insert(QStringLiteral("token"), again);
    resumed.insert(QStringLiteral("resumeRequested"), true);
    operation("beginReceiveFolder", resumed);
    member.insert(QStringLiteral("token"), again);
    member.insert(QStringLiteral("resumeRequested"), true);
    const ChannelMap reopened = operation("prepareReceive", member);
    EXPECT_EQ(reopened[QStringLiteral("path")].toString(), partial);
    member.insert(QStringLiteral("commitToken"), reopened[QStringLiteral("commitToken")]);
    EXPECT_EQ(operation("commitReceive", member), committed());
    EXPECT_EQ(operation("finishReceiveFolder", resumed), committed());
    EXPECT_EQ(operation("completeReceiveFolder", {{QStringLiteral("token"), again}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("folder_committed")}}));
    EXPECT_EQ(readFile(downloads + QStringLiteral("/Photos/a/x.jpg")), "jpeg");
    EXPECT_EQ(operation("cleanupReceiveFolder", {{QStringLiteral("token"), again}}),
              with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("folder_already_released")}}));
}

TEST_F(ReceivePlatformTest, ReleasingADestinationKeepsCommittedAndUnfinishedReceives)
{
    const QString token = pickToken(downloads);
    ChannelMap begin{{QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")},
                     {QStringLiteral("token"), token},
                     {QStringLiteral("transferId"), text(kTransferId)},
                     {QStringLiteral("fileName"), QStringLiteral("Done")},
                     {QStringLiteral("directories"), ChannelList{}}};
    operation("beginReceiveFolder", begin);
    operation("finishReceiveFolder", begin);
    const QString unfinishedToken = pickToken(other);
    begin.insert(QStringLiteral("token"), unfinishedToken);
    operation("beginReceiveFolder", begin);
    const ChannelMap prepared = operation("prepareReceive", prepareArguments(unfinishedToken, "file.bin"));
    writeFile(prepared[QStringLiteral("path")].toString(), "partial");

    for (const QString &released : {token, unfinishedToken}) {
        EXPECT_EQ(operation("releaseDestination", {{QStringLiteral("token"), released}}),
                  with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("destination_released")}}));
        EXPECT_EQ(operation("releaseDestination", {{QStringLiteral("token"), released}}),
                  with(base(), {{QStringLiteral("cleanupResult"), QStringLiteral("already_released")}}));
    }
    EXPECT_EQ(entryKind(downloads + QStringLiteral("/Done")), "dir");
    EXPECT_EQ(entryKind(other + QLatin1Char('/') + text(kStaging)), "dir");
    EXPECT_EQ(readFile(prepared[QStringLiteral("path")].toString()), "partial");
    EXPECT_EQ(operation("prepareReceive", prepareArguments(token, "x")),
              failed("file_access_lost", QStringLiteral("The destination token is no longer available.")));
}

TEST_F(ReceivePlatformTest, DefaultDestinationLivesInTheSettingsFileAcrossRestarts)
{
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
    // The path alone, without its name, is no default either.
    ASSERT_TRUE(platform->settings().setString(QStringLiteral("DEFAULT_DESTINATION_BOOKMARK"), downloads));
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
    EXPECT_TRUE(platform->tables().destinationHandles.empty());

    const QString first = pickToken(downloads);
    const QString second = pickToken(other);
    EXPECT_NE(first, second);

    // The file as another program reads it: the later pick is the default.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys; d=json.load(open(sys.argv[1])); "
                                 "print(d['DEFAULT_DESTINATION_BOOKMARK']); print(d['DEFAULT_DESTINATION_NAME'])"),
                  settingsPath()});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()), other + QStringLiteral("\nOther\n"));

    build();
    const ChannelValue loaded = call(QStringLiteral("loadDefaultDestination"))->value;
    const ChannelValue loadedAgain = call(QStringLiteral("loadDefaultDestination"))->value;
    const QString loadedToken = loaded[QStringLiteral("destinationToken")].toString();
    EXPECT_EQ(loaded, ChannelValue(ChannelMap{{QStringLiteral("displayName"), QStringLiteral("Other")},
                                              {QStringLiteral("destinationToken"), loadedToken},
                                              {QStringLiteral("commitProfile"), QStringLiteral("POSIX_ATOMIC_V1")}}));
    EXPECT_NE(loadedAgain[QStringLiteral("destinationToken")].toString(), loadedToken);
    EXPECT_EQ(platform->tables().defaultDestinationTokens.size(), 2);

    // Clearing forgets the default and releases its tokens, but not a fixture's destination.
    platform->tables().destinationHandles[QStringLiteral("fixture")] = ScopedURLHandle::make(downloads);
    EXPECT_EQ(call(QStringLiteral("clearDefaultDestination"))->value, ChannelValue(base()));
    EXPECT_TRUE(platform->tables().defaultDestinationTokens.isEmpty());
    EXPECT_EQ(platform->tables().destinationHandles.size(), 1u);
    EXPECT_EQ(operation("prepareReceive", prepareArguments(loadedToken, "x")),
              failed("file_access_lost", QStringLiteral("The destination token is no longer available.")));
    build();
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, ChannelValue());
}

TEST_F(ReceivePlatformTest, SavedFolderThatIsGoneOrReplacedByALinkIsNoLongerAvailable)
{
    pickToken(downloads);
    const ChannelValue unavailable(failed("file_access_lost", QStringLiteral("The saved receive folder is no longer available.")));
    ASSERT_EQ(::rename(test::encoded(downloads).constData(), test::encoded(downloads + QStringLiteral("-moved")).constData()), 0);
    test::makeLink(other, downloads);
    build();
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, unavailable);
    ASSERT_EQ(::unlink(test::encoded(downloads).constData()), 0);
    EXPECT_EQ(call(QStringLiteral("loadDefaultDestination"))->value, unavailable);
    EXPECT_TRUE(platform->tables().destinationHandles.empty());
    // The entries stay until the application clears them.
    EXPECT_EQ(platform->settings().getString(QStringLiteral("DEFAULT_DESTINATION_NAME")), QStringLiteral("Downloads"));
}

TEST_F(ReceivePlatformTest, PickerAnswersBusyCancelledMissingAndGone)
{
    std::vector<std::optional<ChannelReply>> replies(5);
    auto pickInto = [&](int i) {
        platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}},
                                     channel::MethodResult([&replies, i](QByteArray bytes) {
                                         replies[i] = channel::MessageCodec::decodeReply(bytes);
                                     }));
    };
    pickInto(0);
    pickInto(1);
    ASSERT_TRUE(replies[1]);
    EXPECT_EQ(replies[1]->code, QStringLiteral("file_picker_busy"));
    EXPECT_EQ(replies[1]->message, QStringLiteral("A file picker is already open."));
    presenter->complete(std::nullopt);
    ASSERT_TRUE(replies[0] && replies[0]->isSuccess());
    EXPECT_EQ(replies[0]->value, ChannelValue());
    EXPECT_FALSE(platform->isFilePickerOpen());

    pickInto(2);
    presenter->complete(QString());
    EXPECT_EQ(replies[2]->code, QStringLiteral("invalid_destination_metadata"));
    EXPECT_EQ(replies[2]->message, QStringLiteral("The selected destination URL is unavailable."));
    pickInto(3);
    presenter->complete(root.filePath(QStringLiteral("never-made")));
    EXPECT_EQ(replies[3]->code, QStringLiteral("file_unreadable"));
    EXPECT_TRUE(platform->tables().destinationHandles.empty());
    EXPECT_FALSE(platform->settings().getString(QStringLiteral("DEFAULT_DESTINATION_BOOKMARK")));

    // The window closes while the chooser is open.
    pickInto(4);
    test::FakePresenter::Panel panel = std::move(presenter->panels.front());
    platform.reset();
    panel.completion(downloads);
    ASSERT_TRUE(replies[4]);
    EXPECT_EQ(replies[4]->code, QStringLiteral("file_unreadable"));
    EXPECT_EQ(replies[4]->message, QStringLiteral("The transfer platform is unavailable."));
}

TEST_F(ReceivePlatformTest, UnwritableSavedFolderIsUnavailableForAnUnprivilegedUser)
{
    pickToken(downloads);
    for (const QString &path : {root.path(), root.filePath(QStringLiteral("config"))})
        ASSERT_EQ(::chmod(test::encoded(path).constData(), 0755), 0);
    ASSERT_EQ(::chmod(test::encoded(settingsPath()).constData(), 0644), 0);
    ASSERT_EQ(::chmod(test::encoded(downloads).constData(), 0555), 0);
    platform.reset();
    const int code = test::runAsUnprivileged([this] {
        build();
        const ChannelValue answer = call(QStringLiteral("loadDefaultDestination"))->value;
        return answer[QStringLiteral("message")].toString() == QStringLiteral("The saved receive folder is no longer available.") ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace wendro::host
