// The application's picker and platform clients against the real Linux host: its channel
// handlers on an in-process messenger, with only the file panel replaced.
#include "../host/platform_test_support.h"

#include "channel/binary_messenger.h"
#include "core/errors.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "l10n/app_l10n.h"
#include "modules/lan_share/services/platform_lan_share_source_repository.h"
#include "support/async_test.h"
#include "support/zip_inspect.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>

#include <QFile>
#include <QPointer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;
using wendro::channel::InProcessMessenger;
using wendro::host::MainWindow;
using wendro::host::test::PlatformFixture;

namespace {

// Passes every message on; runs `afterReply` once, just before the reply to the first message
// that holds the bytes `when` reaches its caller: right after the host checked that file.
class HookedMessenger : public wendro::channel::BinaryMessenger {
public:
    // Keeps a reference and takes no ownership, so the wrapped messenger must be declared before
    // this one and outlive it.
    explicit HookedMessenger(BinaryMessenger &inner) : _inner(inner) {}
    // Compared with the raw encoded message, so a member's relative path such as "sub/two.txt" is
    // enough to pick out the request that names it.
    QByteArray when;
    // Emptied when it runs, which lets a test check afterwards that it is empty and so prove that
    // the hook fired.
    std::function<void()> afterReply;

    void send(const QString &channel, QByteArray message, ReplyCallback onReply) override
    {
        // Decided at send time, so a request that left before the hook was armed does not trigger
        // it, even if its reply arrives later.
        const bool hooked = afterReply && message.contains(when);
        // The reply callback holds `this`, so the messenger has to stay alive until the replies
        // still under way have come in.
        _inner.send(channel, std::move(message), [this, hooked, onReply = std::move(onReply)](QByteArray reply) {
            if (hooked) {
                // The exchange empties `afterReply` before the hook is called. If two matching
                // requests are in flight, the second reply finds an empty function and passes
                // straight through, and a hook that causes more traffic cannot start itself again.
                if (std::function<void()> hook = std::exchange(afterReply, {}))
                    hook();
            }
            onReply(std::move(reply));
        });
    }
    void setMessageHandler(const QString &channel, MessageHandler handler) override
    {
        _inner.setMessageHandler(channel, std::move(handler));
    }

private:
    BinaryMessenger &_inner;
};

class HostRoundTrip : public ::testing::Test {
protected:
    // The window takes over the platform object built by the fixture, so from here on tests reach
    // the host through `window` and the panels through `fixture.presenter`. Both channels are
    // registered before a test body runs, so the first message of the picker or platform client
    // already finds its handler.
    void SetUp() override
    {
        window = new MainWindow(std::move(fixture.platform));
        wendro::host::registerFilePickerChannel(messenger, window);
        wendro::host::registerTransferPlatformChannel(messenger, window);
    }
    // Runs before the members are destroyed, so the window goes while the messenger with its
    // handlers still exists. If the window is already gone, the QPointer is null and the delete
    // does nothing.
    void TearDown() override { delete window.data(); }

    // The user picks `folder` in the host's panel.
    TransferFile pickFolder(const QString &folder)
    {
        // A QCoro task starts running when it is created, so the request is already on its way
        // while the lines below spin the event loop. The cast stands before the shift because 1 <<
        // 40 does not fit an int.
        QCoro::Task<std::optional<TransferFile>> picking = picker.pickFolder(std::int64_t(1) << 40);
        EXPECT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
        // The panel has to be answered before the task is awaited, as nothing would complete it
        // during the wait.
        fixture.presenter->complete(folder);
        std::optional<TransferFile> picked = wendro::test::await(std::move(picking));
        EXPECT_TRUE(picked);
        // The function returns a value, which rules out the ASSERT macros. A failed pick is
        // recorded by EXPECT and gives an empty TransferFile, so callers that depend on the
        // members check `files.size()` themselves.
        return picked.value_or(TransferFile());
    }

    std::shared_ptr<FolderZip64Builder> makeBuilder() { return makeBuilder(platform); }
    // Takes the client as a parameter so that the swap tests can pass one that talks through a
    // HookedMessenger.
    std::shared_ptr<FolderZip64Builder> makeBuilder(NativeTransferPlatform &client)
    {
        const QString cache = fixture.cacheFolder();
        // The builder wants shared ownership, but the client is a fixture member or a local of the
        // test. The empty deleter keeps the shared pointer from destroying it, which means that
        // the client must outlive the builder.
        return std::make_shared<FolderZip64Builder>(
            std::shared_ptr<NativeTransferPlatform>(&client, [](NativeTransferPlatform *) {}), nullptr,
            [] () -> const wendro::l10n::AppLocalizations & { return wendro::l10n::appLocalizationsFor(QStringLiteral("en")); },
            [cache] { return cache; });
    }
    // Lists hidden files as well, so a partly written archive under a dot name would count too. A
    // folder that was never created gives an empty list, which reads as no archive left.
    QStringList archivesLeft() const
    {
        return QDir(fixture.cacheFolder() + QStringLiteral("/folder_zip64")).entryList(QDir::Files | QDir::Hidden);
    }

    // Covers the operations that need just a kind and a token. One that also names a member inside
    // a picked folder has to fill in `relativePath` and call `dispatch` itself.
    QCoro::Task<PlatformOperationResultDto> run(PlatformOperationKindDto kind, QString token)
    {
        return platform.dispatch(PlatformOperationDto::withToken(kind, std::move(token)));
    }

    // Members are built in this order and destroyed in reverse: `platform` and `picker` are
    // constructed from `messenger`, and `picker` also takes the address of `platform`, so neither
    // may move above what it uses.
    PlatformFixture fixture;
    InProcessMessenger messenger;
    // A QPointer turns null by itself when the window is destroyed, so TearDown never deletes it
    // twice.
    QPointer<MainWindow> window;
    MethodChannelNativeTransferPlatform platform{messenger};
    MethodChannelNativeFilePicker picker{messenger, &platform};
};

} // namespace

TEST_F(HostRoundTrip, PickedFileIsOpenedReadAndReleasedThroughTheHost)
{
    const QByteArray content("round trip through the host\n");
    const QString file = fixture.writeFile(QStringLiteral("pick/report.txt"), 0);
    {
        // The inner scope closes the file and so flushes it before the pick. Otherwise the host
        // could see fewer than the 28 bytes that `sizeBytes` is compared with below.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }

    // The user picks the file in the host's panel.
    QCoro::Task<std::optional<TransferFile>> picking = picker.pickSingleFile();
    // Has to be an ASSERT: the next line reads `panels[0]`, which does not exist if no panel came
    // up.
    ASSERT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
    EXPECT_EQ(fixture.presenter->panels[0].kind, wendro::host::FilePanelKind::SingleFile);
    fixture.presenter->complete(file);
    const std::optional<TransferFile> picked = wendro::test::await(std::move(picking));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->displayName, QStringLiteral("report.txt"));
    EXPECT_EQ(picked->sizeBytes, content.size());
    EXPECT_EQ(picked->kind, TransferSourceKind::file);
    ASSERT_FALSE(picked->sourceToken.isEmpty());

    // The token opens to a readable path with the picked content.
    const PlatformOperationResultDto opened =
        wendro::test::await(run(PlatformOperationKindDto::openSource, picked->sourceToken));
    ASSERT_FALSE(opened.errorCode) << opened.message.value_or(QString()).toStdString();
    // Guards the dereference of `opened.path` a few lines down.
    ASSERT_TRUE(opened.path);
    EXPECT_EQ(opened.platformHandleType, PlatformHandleTypeDto::linuxPath);
    QFile in(*opened.path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), content);
    in.close();

    // Released, the token is gone: a second release is a no-op and opening fails.
    const PlatformOperationResultDto released =
        wendro::test::await(run(PlatformOperationKindDto::releaseSource, picked->sourceToken));
    EXPECT_FALSE(released.errorCode);
    EXPECT_EQ(released.cleanupResult, QStringLiteral("source_released"));
    // Repeating the release is not an error but is told apart by its result text, so a caller can
    // retry a release without handling a failure.
    EXPECT_EQ(wendro::test::await(run(PlatformOperationKindDto::releaseSource, picked->sourceToken)).cleanupResult,
              QStringLiteral("already_released"));
    const PlatformOperationResultDto gone =
        wendro::test::await(run(PlatformOperationKindDto::openSource, picked->sourceToken));
    EXPECT_EQ(gone.errorCode, StableErrorCode::fileAccessLost);
    EXPECT_EQ(gone.message, QStringLiteral("The source token is no longer available."));
    EXPECT_FALSE(gone.path);
    // A picked file belongs to the user: releasing its token never deletes it.
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(HostRoundTrip, CancelledPanelsGiveNothingAndLeaveNoToken)
{
    // Holds functions rather than tasks, because a task sends its request as soon as it is
    // created. Calling them inside the loop keeps the two picks apart: the second panel is asked
    // for after the first has been answered.
    const std::function<QCoro::Task<std::optional<TransferFile>>()> pickers[] = {
        [this] { return picker.pickSingleFile(); },
        [this] { return picker.pickFolder(1 << 20); },
    };
    for (const auto &pick : pickers) {
        QCoro::Task<std::optional<TransferFile>> picking = pick();
        ASSERT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
        // An empty optional stands for the user closing the panel without a choice.
        fixture.presenter->complete(std::nullopt);
        // The host answers a cancel, so the pick ends (and frees the panel slot for the next).
        bool ended = false;
        std::optional<TransferFile> result;
        // Captures nothing and takes the task by value, so the coroutine frame owns what it
        // awaits. `ended` and `result` are references to locals of the loop body, which is why the
        // loop spins until `ended` is set before it moves on.
        auto finish = [](QCoro::Task<std::optional<TransferFile>> task, bool &ended,
                         std::optional<TransferFile> &result) -> QCoro::Task<void> {
            result = co_await std::move(task);
            ended = true;
        };
        QCoro::Task<void> waiting = finish(std::move(picking), ended, result);
        // Waiting on a flag makes a cancel that is never answered show up as a failed assertion at
        // this point.
        ASSERT_TRUE(wendro::test::spinUntil([&] { return ended; }));
        // A cancel ends the pick normally with no value; it is not reported as an exception.
        EXPECT_FALSE(result);
        EXPECT_TRUE(window->transferPlatform().sources().isEmpty());
    }
}

namespace {

// Gives repeatable content that does not simply repeat every 256 bytes, so a block packed twice or
// out of place changes the result. With seed 't', byte 256 is 't' + 1792 + 1, which wraps to 'u',
// while byte 0 is 't'. The term i / 251 makes that difference. Size 0 gives an empty array.
QByteArray patterned(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + i / 251);
    return bytes;
}

// Creates missing parent folders. An existing file is truncated and written in place, so it stays
// the same file on disk with new content; the tests that rewrite a member rely on this. The data
// is flushed when `out` goes out of scope. A failed open leaves just this helper, and the calling
// test carries on with the failure recorded.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
}

} // namespace

TEST_F(HostRoundTrip, PickedFolderPacksThroughTheHostIntoAnArchiveIndependentReadersAccept)
{
    const QString folder = fixture.path(QStringLiteral("pick/Album"));
    // Covers an empty file, a nested folder, a file of 3 MiB and one at the top level.
    const std::vector<std::pair<QString, QByteArray>> content{
        {QStringLiteral("a/empty"), QByteArray()},
        {QStringLiteral("a/one.txt"), QByteArray("one\n")},
        {QStringLiteral("b/c/large.bin"), patterned(3 << 20, 'L')},
        {QStringLiteral("top.bin"), patterned(70000, 't')},
    };
    for (const auto &[rel, bytes] : content)
        writeBytes(folder + QLatin1Char('/') + rel, bytes);
    // The sizes run from 0 to 149 * 13 = 1937 bytes, so this set holds one more empty file. The
    // zero-padded names f000 to f149 sort in the order of their numbers.
    for (int i = 0; i < 150; ++i)
        writeBytes(folder + QStringLiteral("/many/f%1").arg(i, 3, 10, QLatin1Char('0')), patterned(i * 13, char(i)));
    const TransferFile picked = pickFolder(folder);
    // The 4 listed files plus the 150 under "many/".
    ASSERT_EQ(picked.files.size(), 154);

    std::vector<std::pair<double, QString>> steps;
    // The temporary shared pointer from `makeBuilder()` lives until the end of this full
    // expression, so the builder stays alive while `await` runs. The callback writes to `steps`,
    // which is declared before it for the same reason.
    const FolderZip64Artifact artifact = wendro::test::await(
        makeBuilder()->build(picked, {}, [&](double f, const QString &text) { steps.emplace_back(f, text); }));

    EXPECT_EQ(wendro::test::unzipTest(artifact.path).exitCode, 0);
    const QJsonObject report = wendro::test::inspectZip(artifact.path);
    // A missing key would be undefined rather than null, so this also requires that the report
    // really holds a "testzip" entry.
    EXPECT_TRUE(report[QStringLiteral("testzip")].isNull()) << report[QStringLiteral("error")].toString().toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("rawError")));
    QStringList names;
    for (const auto &info : report[QStringLiteral("infos")].toArray())
        names << info.toObject()[QStringLiteral("name")].toString();
    // One entry for the root "Album/", four for the folders "a/", "b/", "b/c/" and "many/", and
    // one for each of the 154 files: 159 in total.
    EXPECT_EQ(names.size(), 1 + 4 + 154);
    EXPECT_EQ(names.first(), QStringLiteral("Album/"));
    EXPECT_TRUE(names.contains(QStringLiteral("Album/b/c/large.bin")));
    // Info-ZIP extracts exactly the bytes of the folder.
    for (const auto &[rel, bytes] : content) {
        // With -p, unzip writes the bare content to standard output, without headings, so the
        // output can be compared byte for byte. For "a/empty" the output must be empty.
        const auto extracted = wendro::test::runProcess(
            QStringLiteral("unzip"), {QStringLiteral("-p"), artifact.path, QStringLiteral("Album/") + rel});
        EXPECT_EQ(extracted.out, bytes) << rel.toStdString();
    }

    // One "Packaged" step per file, in order, never going backwards, then the index and done.
    QStringList packaged;
    double last = 0.0;
    // Equal fractions in a row are allowed, since an empty file need not move the progress; a step
    // back is not.
    for (const auto &[fraction, text] : steps) {
        EXPECT_GE(fraction, last) << text.toStdString();
        last = fraction;
        if (text.startsWith(QStringLiteral("Packaged ")))
            packaged << text;
    }
    // An ASSERT, as the loop below indexes 154 entries.
    ASSERT_EQ(packaged.size(), 154);
    for (int i = 0; i < 154; ++i)
        EXPECT_EQ(packaged[i], QStringLiteral("Packaged %1/154 files").arg(i + 1));
    // Without two steps, `steps.size() - 2` would wrap around, because the size is unsigned.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], std::make_pair(0.99, QStringLiteral("Writing ZIP64 index")));
    EXPECT_EQ(steps.back(), std::make_pair(1.0, QStringLiteral("ZIP64 ready")));
}

// What changed in the folder after the pick, and the failure the build must end with.
struct FolderChange {
    const char *label;
    // Runs between the pick and the build, so the folder's recorded members are those from before
    // the change.
    std::function<void(const QString &folder)> change;
    // Compared as text with the code of the PlatformException that the build throws.
    const char *code;
    const char *message; // empty: any message
};

TEST_F(HostRoundTrip, FolderChangedAfterThePickFailsTheBuildAndLeavesNoArchive)
{
    // A void lambda, as ASSERT needs. The first argument is what the link points to and the second
    // where the link is created, the same order as in symlink().
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    const std::vector<FolderChange> changes{
        {"a file replaced by a link to a file of the same size",
         [&](const QString &f) {
             // "22222" has the same five bytes as the file it replaces, so neither size nor
             // content gives the swap away and the refusal must come from the file's type. The
             // file lies beside the picked folder, inside this round's own parent folder.
             writeBytes(f + QStringLiteral("/../outside.txt"), QByteArray("22222"));
             QFile::remove(f + QStringLiteral("/sub/two.txt"));
             link(f + QStringLiteral("/../outside.txt"), f + QStringLiteral("/sub/two.txt"));
         },
         "file_access_lost", "文件夹中的文件类型已发生变化。"},
        {"a member folder replaced by a link to a copy of it",
         [&](const QString &f) {
             // The content reached through the link is exactly what was picked; the build must
             // still refuse it, because a folder on the way to the member has become a link.
             QDir().rename(f + QStringLiteral("/sub"), f + QStringLiteral("/../sub-copy"));
             link(f + QStringLiteral("/../sub-copy"), f + QStringLiteral("/sub"));
         },
         "file_access_lost", "文件夹中的文件类型已发生变化。"},
        {"a file replaced by a folder",
         [&](const QString &f) {
             QFile::remove(f + QStringLiteral("/sub/two.txt"));
             QDir().mkpath(f + QStringLiteral("/sub/two.txt"));
         },
         "file_access_lost", "文件夹中的文件类型已发生变化。"},
        {"a file that grew", [&](const QString &f) { writeBytes(f + QStringLiteral("/sub/two.txt"), "2222222"); },
         "size_mismatch", "文件夹内容大小已发生变化"},
        {"a file that shrank", [&](const QString &f) { writeBytes(f + QStringLiteral("/sub/two.txt"), "2"); },
         "size_mismatch", "文件夹内容大小已发生变化"},
        {"a file deleted", [&](const QString &f) { QFile::remove(f + QStringLiteral("/sub/two.txt")); }, "internal",
         ""},
    };
    int round = 0;
    for (const FolderChange &change : changes) {
        SCOPED_TRACE(change.label);
        // Each round gets its own numbered parent, so that files such as "outside.txt" or
        // "sub-copy" from one case cannot disturb the next.
        const QString folder = fixture.path(QStringLiteral("changes/%1/F").arg(round++));
        writeBytes(folder + QStringLiteral("/one.txt"), "1");
        // Five bytes at the time of the pick. The case that grows writes seven and the one that
        // shrinks writes one, so both end as a size mismatch. The two files around it stay
        // unchanged in every case.
        writeBytes(folder + QStringLiteral("/sub/two.txt"), "22222");
        writeBytes(folder + QStringLiteral("/zz.txt"), "3");
        const TransferFile picked = pickFolder(folder);
        change.change(folder);
        try {
            wendro::test::await(makeBuilder()->build(picked, {}, {}));
            ADD_FAILURE() << "the build went through";
        } catch (const wendro::core::PlatformException &e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(change.code)) << e.message().toStdString();
            if (*change.message)
                EXPECT_EQ(e.message(), QString::fromUtf8(change.message));
        }
        // Checked inside the loop, so a leftover is reported with the label of the case that
        // caused it.
        EXPECT_TRUE(archivesLeft().isEmpty());
    }
}

TEST_F(HostRoundTrip, PickedFolderReplacedAtItsPathNoLongerOpensItsMembers)
{
    const QString folder = fixture.path(QStringLiteral("pick/Moving"));
    writeBytes(folder + QStringLiteral("/a.txt"), "a");
    const TransferFile picked = pickFolder(folder);
    // Builds a fresh operation for each call, since `dispatch` consumes it. The token stands for
    // the picked folder, and `relativePath` selects the member inside it.
    auto open = [&] {
        PlatformOperationDto op = PlatformOperationDto::withToken(PlatformOperationKindDto::openSource, picked.sourceToken);
        op.relativePath = QStringLiteral("a.txt");
        return wendro::test::await(platform.dispatch(std::move(op)));
    };
    const PlatformOperationResultDto first = open();
    ASSERT_FALSE(first.errorCode);
    EXPECT_EQ(first.path, folder + QStringLiteral("/a.txt"));

    // Another folder with the same member now stands at the picked path.
    ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral("-old")));
    writeBytes(folder + QStringLiteral("/a.txt"), "a");
    const PlatformOperationResultDto replaced = open();
    // Path, member name and content all match the pick, so the refusal shows that the token is
    // tied to the picked directory itself and not to its path.
    EXPECT_EQ(replaced.errorCode, StableErrorCode::fileAccessLost);
    // Moved away with nothing in its place.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    const PlatformOperationResultDto gone = open();
    EXPECT_EQ(gone.errorCode, StableErrorCode::internal);
}

TEST_F(HostRoundTrip, FolderWhoseMemberPathsExceedTheSystemLimitIsRefusedAtThePick)
{
    // 50 levels of 100-byte names, made relative to each level: the full path cannot be used.
    const QString folder = fixture.path(QStringLiteral("pick/Deep"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The descriptor marks the current level. Each step works relative to it, so no call ever
    // passes a path longer than one name.
    int at = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    // One name of 100 bytes is within the limit of 255 for a single name. It is the sum that is
    // too long: 50 levels of 101 bytes with the slash make 5050, above the Linux path limit of
    // 4096.
    const QByteArray name(100, 'd');
    for (int level = 0; level < 50; ++level) {
        ASSERT_EQ(::mkdirat(at, name.constData(), 0700), 0);
        // The next level is opened while `at` is still open, because it is looked up relative to
        // it. After that `at` can be closed, so the walk holds at most two descriptors at a time.
        const int next = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    const int file = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(at);

    // Does not use the `pickFolder` helper, which expects a successful pick, whereas this one has
    // to end in an exception.
    QCoro::Task<std::optional<TransferFile>> picking = picker.pickFolder(std::int64_t(1) << 40);
    ASSERT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
    fixture.presenter->complete(folder);
    try {
        wendro::test::await(std::move(picking));
        ADD_FAILURE() << "the folder was accepted";
    } catch (const wendro::core::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("folder_unreadable"));
        EXPECT_EQ(e.message(), QStringLiteral("文件夹中有路径超过系统长度上限。"));
    }
    // A refused pick must not leave a token behind that could still be opened.
    EXPECT_TRUE(window->transferPlatform().sources().isEmpty());
    // rm walks below each level; removing by full paths would fail here.
    EXPECT_EQ(wendro::test::runProcess(QStringLiteral("rm"), {QStringLiteral("-rf"), folder}).exitCode, 0);

    // The same tree cut to fit the limit is picked and packs.
    const QString shallow = fixture.path(QStringLiteral("pick/Shallow"));
    // 20 levels of 101 bytes add 2020 to the path, which leaves room below 4096 for the test
    // folder in front and "/bottom.txt" at the end.
    QString inner = shallow;
    for (int level = 0; level < 20; ++level)
        inner += QLatin1Char('/') + QString::fromLatin1(name);
    writeBytes(inner + QStringLiteral("/bottom.txt"), "deep");
    const TransferFile picked = pickFolder(shallow);
    ASSERT_EQ(picked.files.size(), 1);
    const FolderZip64Artifact artifact = wendro::test::await(makeBuilder()->build(picked, {}, {}));
    EXPECT_EQ(wendro::test::unzipTest(artifact.path).exitCode, 0);
}

// What happens to a picked folder right after the host checked its files, before a byte is read.
struct SwapAfterCheck {
    const char *label;
    // `folder` is the picked one. `outside` has the same layout and file sizes with other content,
    // and is never picked.
    std::function<void(const QString &folder, const QString &outside)> change;
    const char *code;
    const char *message;
};

// The bytes packed come from the files the host checked: a member, a member folder or the folder
// itself swapped for a link to outside files of the same sizes, or a member rewritten in place,
// fails the build and the link-share preparation, and no outside byte reaches any file.
TEST_F(HostRoundTrip, FolderSwappedRightAfterTheHostsCheckPacksNothingFromOutside)
{
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    // File times come from a clock that moves in ticks of a few milliseconds.
    const auto nextTick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    const char *typeChanged = "文件夹中的文件类型已发生变化。";
    const std::vector<SwapAfterCheck> swaps{
        {"a file swapped for a link to an outside file",
         [&](const QString &f, const QString &outside) {
             QFile::remove(f + QStringLiteral("/sub/two.txt"));
             link(outside + QStringLiteral("/sub/two.txt"), f + QStringLiteral("/sub/two.txt"));
         },
         "file_access_lost", typeChanged},
        {"a member folder swapped for a link to an outside folder",
         [&](const QString &f, const QString &outside) {
             QDir(f + QStringLiteral("/sub")).removeRecursively();
             link(outside + QStringLiteral("/sub"), f + QStringLiteral("/sub"));
         },
         "file_access_lost", typeChanged},
        {"the folder itself swapped for a link to an outside copy",
         [&](const QString &f, const QString &outside) {
             // The picked folder survives under "-away", so the failure comes from what stands at
             // the picked path and not from missing files.
             QDir().rename(f, f + QStringLiteral("-away"));
             link(outside, f);
         },
         "file_access_lost", "所选文件夹已被移动或替换。"},
        {"a file rewritten in place with as many bytes",
         [&](const QString &f, const QString &) {
             nextTick();
             // "OUTSIDE-2" has nine bytes, as many as the "inside--2" it overwrites, so the size
             // alone cannot reveal the rewrite.
             writeBytes(f + QStringLiteral("/sub/two.txt"), "OUTSIDE-2");
         },
         "size_mismatch", "文件夹内容大小已发生变化"},
        {"a file rewritten in place with its modification time put back",
         [&](const QString &f, const QString &) {
             const QByteArray path = QFile::encodeName(f + QStringLiteral("/sub/two.txt"));
             struct stat before {};
             // The times are read before the rewrite, since writing moves them.
             ASSERT_EQ(::stat(path.constData(), &before), 0);
             nextTick();
             writeBytes(f + QStringLiteral("/sub/two.txt"), "OUTSIDE-2");
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             // utimensat puts back the access and modification times but cannot set the status
             // change time, which the kernel moves to now. After the pause above, that time is
             // what still differs from the one before the rewrite.
             ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
         },
         "size_mismatch", "文件夹内容大小已发生变化"},
    };
    // Wraps the fixture's messenger, so packing reaches the same host handlers. Picks go through
    // the fixture's own `picker`, which bypasses the hook. The client, the builder and the
    // repository below depend on this object and are therefore declared after it.
    HookedMessenger hooked(messenger);
    MethodChannelNativeTransferPlatform hookedPlatform(hooked);
    const std::shared_ptr<FolderZip64Builder> builder = makeBuilder(hookedPlatform);
    // Shares the hooked client and the builder, so the link-share preparation meets the swap at
    // the same point as the plain build.
    wendro::lan_share::PlatformLanShareSourceRepository sources(
        std::shared_ptr<NativeTransferPlatform>(&hookedPlatform, [](NativeTransferPlatform *) {}), nullptr, builder,
        [] () -> const wendro::l10n::AppLocalizations & { return wendro::l10n::appLocalizationsFor(QStringLiteral("en")); });
    // These lambdas are coroutines that capture by reference, and a suspended coroutine reaches
    // its captures through the closure object. Storing them in this vector keeps the closures
    // alive until each task is done. `picked` is passed by value and lives in the coroutine frame.
    const std::vector<std::pair<const char *, std::function<QCoro::Task<void>(TransferFile)>>> packers{
        {"folder archive", [&](TransferFile picked) -> QCoro::Task<void> { co_await builder->build(picked, {}, {}); }},
        {"link-share preparation",
         [&](TransferFile picked) -> QCoro::Task<void> { co_await sources.prepare(picked, {}, {}); }},
    };
    // Every file the packing left anywhere below the cache folder, read whole.
    const auto outsideBytesLeft = [&] {
        QDirIterator it(fixture.cacheFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("OUTSIDE"))
                return true;
        }
        return false;
    };
    int round = 0;
    for (const auto &[packer, pack] : packers) {
        for (const SwapAfterCheck &swap : swaps) {
            SCOPED_TRACE(std::string(packer) + ": " + swap.label);
            // Two packers times five swaps need ten separate trees, since each run leaves its
            // folder changed.
            const QString base = fixture.path(QStringLiteral("swaps/%1").arg(round++));
            const QString folder = base + QStringLiteral("/F");
            const QString outside = base + QStringLiteral("/outside");
            for (const QString &root : {folder, outside}) {
                // Both marks have seven bytes, so every file outside is exactly as long as its
                // counterpart in the picked folder.
                const QByteArray mark = root == folder ? "inside-" : "OUTSIDE";
                writeBytes(root + QStringLiteral("/one.txt"), mark + "1");
                writeBytes(root + QStringLiteral("/sub/two.txt"), mark + "-2");
                writeBytes(root + QStringLiteral("/zz.txt"), mark + "3");
            }
            const TransferFile picked = pickFolder(folder);
            hooked.when = "sub/two.txt";
            // Armed after the pick and fired while `pack` is awaited below, so the references to
            // `swap`, `folder` and `outside` are still valid when it runs.
            hooked.afterReply = [&] { swap.change(folder, outside); };
            try {
                wendro::test::await(pack(picked));
                ADD_FAILURE() << "the packing went through";
            } catch (const wendro::core::PlatformException &e) {
                EXPECT_EQ(e.code(), QString::fromLatin1(swap.code)) << e.message().toStdString();
                EXPECT_EQ(e.message(), QString::fromUtf8(swap.message));
            }
            // If no request had named the member, the hook would still be set and the failure
            // above would have had some other cause than the swap.
            EXPECT_FALSE(hooked.afterReply) << "the swap ran";
            EXPECT_TRUE(archivesLeft().isEmpty());
            EXPECT_FALSE(outsideBytesLeft());
        }
    }
}

// The picked folder moved away after the pick and a link to another folder with members of the
// same names and sizes, or that folder renamed into its place: before the build, after the host
// checked the first batch of members, or between two batches. Both packers refuse every swap,
// and no byte of the other folder reaches any file.
TEST_F(HostRoundTrip, PickedFolderSwappedAtAnyStageIsRefusedByBothPackers)
{
    struct Swap {
        const char *label;
        // True places a symbolic link to the other folder at the picked path; false places the
        // other folder itself there.
        bool link;
    };
    struct Stage {
        const char *label;
        const char *after; // the member whose check the swap follows; none: before the build
    };
    const Swap swaps[] = {{"mv + ln -s", true}, {"another folder renamed into place", false}};
    // A hundred members under "many/" fill the first two batches the builder asks the host for
    // (16, then 64 members), so a third batch follows the second.
    const Stage stages[] = {{"before the build", nullptr},
                            {"after the first batch's check", "many/f000.txt"},
                            {"between the second and the third batch", "many/f016.txt"}};
    HookedMessenger hooked(messenger);
    MethodChannelNativeTransferPlatform hookedPlatform(hooked);
    const std::shared_ptr<FolderZip64Builder> builder = makeBuilder(hookedPlatform);
    wendro::lan_share::PlatformLanShareSourceRepository sources(
        std::shared_ptr<NativeTransferPlatform>(&hookedPlatform, [](NativeTransferPlatform *) {}), nullptr, builder,
        [] () -> const wendro::l10n::AppLocalizations & { return wendro::l10n::appLocalizationsFor(QStringLiteral("en")); });
    const std::vector<std::pair<const char *, std::function<QCoro::Task<void>(TransferFile)>>> packers{
        {"folder archive", [&](TransferFile picked) -> QCoro::Task<void> { co_await builder->build(picked, {}, {}); }},
        {"link-share preparation",
         [&](TransferFile picked) -> QCoro::Task<void> { co_await sources.prepare(picked, {}, {}); }},
    };
    const auto outsideBytesLeft = [&] {
        QDirIterator it(fixture.cacheFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("OUTSIDE"))
                return true;
        }
        return false;
    };
    int round = 0;
    int refused = 0;
    int runs = 0;
    for (const auto &[packer, pack] : packers) {
        for (const Swap &swap : swaps) {
            for (const Stage &stage : stages) {
                SCOPED_TRACE(std::string(packer) + ": " + swap.label + ", " + stage.label);
                ++runs;
                const QString base = fixture.path(QStringLiteral("root-swaps/%1").arg(round++));
                const QString folder = base + QStringLiteral("/F");
                const QString elsewhere = base + QStringLiteral("/elsewhere");
                // The same names and sizes in both trees, 102 files each, leave the identity of
                // the folder as the difference the packers have to notice.
                for (const QString &root : {folder, elsewhere}) {
                    const QByteArray mark = root == folder ? "inside-" : "OUTSIDE";
                    writeBytes(root + QStringLiteral("/one.txt"), mark + "1");
                    writeBytes(root + QStringLiteral("/sub/two.txt"), mark + "-2");
                    for (int i = 0; i < 100; ++i)
                        writeBytes(root + QStringLiteral("/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), mark + "m");
                }
                const TransferFile picked = pickFolder(folder);
                // In one step, as the copier runs on a thread of its own: a folder missing for a
                // moment between a move and a link would be refused as changed, not as replaced.
                // The picked folder ends up at "-moved", the link or the other folder in its place.
                const auto swapNow = [&] {
                    // The replacement is first put at "-moved", where nobody looks, and then
                    // trades places with the picked folder.
                    const QByteArray moved = QFile::encodeName(folder + QStringLiteral("-moved"));
                    if (swap.link)
                        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), moved.constData()), 0);
                    else
                        ASSERT_TRUE(QDir().rename(elsewhere, folder + QStringLiteral("-moved")));
                    // RENAME_EXCHANGE swaps two existing names atomically, so at no moment is the
                    // picked path empty. Both names must exist on the same file system, which
                    // holds as they are siblings.
                    ASSERT_EQ(::renameat2(AT_FDCWD, moved.constData(), AT_FDCWD, QFile::encodeName(folder).constData(),
                                          RENAME_EXCHANGE),
                              0)
                        << std::strerror(errno);
                };
                // With no member named, the swap runs directly and the hook stays empty from the
                // round before, so the check that it is empty also holds for this stage.
                if (stage.after) {
                    hooked.when = stage.after;
                    hooked.afterReply = swapNow;
                } else {
                    swapNow();
                }
                try {
                    wendro::test::await(pack(picked));
                    ADD_FAILURE() << "the packing went through";
                } catch (const wendro::core::PlatformException &e) {
                    EXPECT_EQ(e.code(), QStringLiteral("file_access_lost")) << e.message().toStdString();
                    EXPECT_EQ(e.message(), QStringLiteral("所选文件夹已被移动或替换。"));
                    // Counts the runs that ended with the expected code; a run that went through
                    // or failed otherwise is left out.
                    if (e.code() == QStringLiteral("file_access_lost"))
                        ++refused;
                }
                EXPECT_FALSE(hooked.afterReply) << "the swap ran";
                EXPECT_TRUE(archivesLeft().isEmpty());
                EXPECT_FALSE(outsideBytesLeft());
            }
        }
    }
    // Two packers, two swaps and three stages make 12 runs, and each of them must have been
    // refused as a replaced folder.
    EXPECT_EQ(refused, runs);
}
