// Sources: temporary sources and where they may lie, opening folder members, releasing; and the
// pickers through a fake presenter.
#include "platform_test_support.h"

#include "support/async_test.h"

#include <QMutex>
#include <QSemaphore>

#include <algorithm>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

// A null size leaves sizeBytes out of the map altogether, which is how the containment table asks
// for a call with that field missing. The default name a.zip is valid, so a refusal in such a call
// comes from the path or the size and not from the name.
ChannelMap temporaryArguments(const QString &path, ChannelValue size, const QString &name = QStringLiteral("a.zip"))
{
    ChannelMap map{{QStringLiteral("path"), path}, {QStringLiteral("displayName"), name},
                   {QStringLiteral("mediaType"), QStringLiteral("application/zip")}};
    if (!size.isNull())
        map.insert(QStringLiteral("sizeBytes"), size);
    return map;
}

// Calls openSource the way a channel caller does. A null relativePath sends no such field, while
// an empty text is still sent as a field. The two are expected to give different answers, so keep
// the default as a null ChannelValue and not as an empty QString.
ChannelMap open(PlatformFixture &f, const QString &token, ChannelValue relativePath = {})
{
    ChannelMap arguments{{QStringLiteral("token"), token}};
    if (!relativePath.isNull())
        arguments.insert(QStringLiteral("relativePath"), relativePath);
    return f.operation(QStringLiteral("openSource"), arguments);
}

ChannelMap release(PlatformFixture &f, const QString &token)
{
    return f.operation(QStringLiteral("releaseSource"), {{QStringLiteral("token"), token}});
}

// Catches the one reply of an asynchronous platform call. The slot is a shared pointer to an
// optional: an empty optional means that no reply has come yet, which the closing tests check for,
// and a reply that carries null still counts as answered.
struct Answer {
    std::shared_ptr<std::optional<ChannelReply>> reply = std::make_shared<std::optional<ChannelReply>>();
    wendro::channel::MethodResult result()
    {
        // The lambda takes its own copy of the shared pointer instead of this. The slot therefore
        // stays alive if the Answer is returned, copied or destroyed before the reply arrives, as
        // when pickFolder hands its local Answer back to the test.
        auto slot = reply;
        return wendro::channel::MethodResult(
            [slot](QByteArray bytes) { *slot = wendro::channel::MessageCodec::decodeReply(bytes); });
    }
    bool answered() const { return reply->has_value(); }
    // Dereferences the optional without a check, so it may be called only once answered() is true.
    // Tests that expect a reply at once assert that first, and tests that wait for a scan spin on
    // answered().
    const ChannelReply &value() const { return **reply; }
};

// Picks a folder through the fake panel and waits for the scan's answer.
Answer pickFolder(PlatformFixture &f, const QString &folder, std::int64_t maxBytes = 1 << 30)
{
    Answer answer;
    // The request has to come before complete(), because it is the request that opens the panel
    // which complete() then answers.
    f.platform->pickFolder(maxBytes, answer.result());
    f.presenter->complete(folder);
    // The scan answers later through the event loop, so the helper has to spin instead of reading
    // the slot straight away. It uses EXPECT because ASSERT returns without a value and will not
    // compile in a function that returns an Answer.
    EXPECT_TRUE(wendro::test::spinUntil([&] { return answer.answered(); }, 30000));
    return answer;
}

} // namespace

// Follows one token through register, open, release, a second release and a last open. The steps
// build on each other: the file must still be there for the open checks, and the answers after the
// release depend on the token having been dropped.
TEST(TransferSourcesTest, TemporarySourceLifecycle)
{
    PlatformFixture f;
    const QString file = f.writeFile(QStringLiteral("cache/zip/archive.zip"), 7);
    const ChannelMap registered = f.callMap(QStringLiteral("registerTemporarySource"),
                                            temporaryArguments(file, 7, QStringLiteral(" Folder .zip")));
    ASSERT_FALSE(registered.contains(QStringLiteral("errorCode"))) << message(registered).toStdString();
    // The expected names are not in alphabetical order, so this pins the order in which the answer
    // lists its fields as well as which fields it has.
    EXPECT_EQ(registered.keys(), (QStringList{QStringLiteral("displayName"), QStringLiteral("sourceToken"),
                                              QStringLiteral("sizeBytes"), QStringLiteral("mediaType")}));
    // The name has a leading space and a space before the extension. It must come back exactly as
    // given, so trimming or tidying it on the way would fail here.
    EXPECT_EQ(registered.value(QStringLiteral("displayName")), ChannelValue(QStringLiteral(" Folder .zip")));
    EXPECT_EQ(registered.value(QStringLiteral("sizeBytes")), ChannelValue(7));
    const QString token = registered.value(QStringLiteral("sourceToken")).toString();
    EXPECT_EQ(token.size(), 32);

    const ChannelMap opened = open(f, token);
    EXPECT_EQ(opened.value(QStringLiteral("path")), ChannelValue(file));
    EXPECT_EQ(opened.value(QStringLiteral("platformHandleType")), ChannelValue(QStringLiteral("LINUX_PATH")));
    EXPECT_EQ(message(open(f, token, QStringLiteral("a.txt"))), QStringLiteral("单文件源不接受相对路径。"));
    // The empty text is sent as a field, so it is refused as an invalid field before the question
    // of whether this source takes relative paths comes up. The line above sends a well-formed
    // path and gets that second refusal.
    EXPECT_EQ(message(open(f, token, QString())), QStringLiteral("平台操作字段无效：relativePath"));

    EXPECT_EQ(release(f, token).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("source_released")));
    // The file is expected to be gone as soon as the channel call has answered. A direct call to
    // release() on the sources gives no such promise, which is why the next test waits for the
    // remover before it looks.
    EXPECT_FALSE(QFileInfo::exists(file));
    // Releasing the same token twice is not an error. The second call reports already_released, so
    // a caller may repeat a release without tracking whether an earlier one got through.
    EXPECT_EQ(release(f, token).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("already_released")));
    const ChannelMap gone = open(f, token);
    EXPECT_EQ(errorCode(gone), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(gone), QStringLiteral("The source token is no longer available."));
}

// The sources' remover unlinks regular files only, one after another in the order asked, off the
// calling thread; a released temporary source and a discarded resume record go through it.
TEST(TransferSourcesTest, OwnedFilesAreRemovedOnTheRemoversWorker)
{
    PlatformFixture f;
    const QString kept = f.writeFile(QStringLiteral("tmp/kept.zip"), 3);
    QDir().mkpath(f.path(QStringLiteral("cache/folder.zip")));
    // The link sits in the cache but leads to a regular file in tmp. If the remover followed links
    // it would see a regular file here, so the case shows that the type of the path itself
    // decides.
    ASSERT_EQ(::symlink(QFile::encodeName(kept).constData(), QFile::encodeName(f.path(QStringLiteral("cache/link.zip"))).constData()), 0);
    struct Case {
        const char *path;
        bool remains;
    };
    // The missing file is listed with remains set to false: there is nothing to delete, yet its
    // future must still finish, so a path that is already gone cannot hold up the queue behind it.
    const Case cases[] = {
        {"cache/archive.zip", false},
        {"cache/folder.zip", true},
        {"cache/link.zip", true},
        {"cache/missing.zip", false},
    };
    f.writeFile(QStringLiteral("cache/archive.zip"), 3);
    FileRemover &remover = f.platform->sources().remover();
    std::vector<QFuture<void>> removals;
    for (const Case &c : cases)
        removals.push_back(remover.removeRegularFile(f.path(QString::fromLatin1(c.path))));
    // Finished in order: the last finished means every one before it is.
    QFuture<void> after = remover.afterQueued();
    after.waitForFinished();
    for (std::size_t i = 0; i < removals.size(); ++i) {
        EXPECT_TRUE(removals[i].isFinished()) << cases[i].path;
        // exists() follows links and would report false for a link whose target is gone. Adding
        // isSymLink() counts the link itself as remaining, whatever has happened to the file it
        // points to.
        EXPECT_EQ(QFileInfo(f.path(QString::fromLatin1(cases[i].path))).exists() || QFileInfo(f.path(QString::fromLatin1(cases[i].path))).isSymLink(),
                  cases[i].remains)
            << cases[i].path;
    }
    EXPECT_TRUE(QFileInfo::exists(kept));

    // A temporary source released directly: the answer comes at once, the file goes on the worker.
    const QString file = f.writeFile(QStringLiteral("cache/released.zip"), 5);
    const QString token = f.callMap(QStringLiteral("registerTemporarySource"), temporaryArguments(file, 5))
                              .value(QStringLiteral("sourceToken"))
                              .toString();
    // This goes straight to the sources instead of through the channel, so the result says only
    // that the token was released. afterQueued() is what makes the following check on the file
    // reliable.
    EXPECT_EQ(f.platform->sources().release(token).value(QStringLiteral("cleanupResult")),
              ChannelValue(QStringLiteral("source_released")));
    remover.afterQueued().waitForFinished();
    EXPECT_FALSE(QFileInfo::exists(file));
}

// Lays out files, folders and links in and around the cache, then registers each by a path that
// tests one rule. A path must resolve to something inside the cache, the size must be a whole
// number that is not negative, and it must match the file.
TEST(TransferSourcesTest, TemporarySourceContainmentAndChecks)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("cache/inside.zip"), 4);
    f.writeFile(QStringLiteral("cache/empty.zip"), 0);
    f.writeFile(QStringLiteral("tmp/outside.zip"), 4);
    // The name cache2 begins with cache, so comparing paths as plain text prefixes without a
    // separator would wrongly take this file for one inside the cache.
    f.writeFile(QStringLiteral("cache2/sibling.zip"), 4);
    QDir().mkpath(f.path(QStringLiteral("cache/folder.zip")));
    ::symlink(QFile::encodeName(f.path(QStringLiteral("tmp/outside.zip"))).constData(),
              QFile::encodeName(f.path(QStringLiteral("cache/out-link.zip"))).constData());
    ::symlink("inside.zip", QFile::encodeName(f.path(QStringLiteral("cache/in-link.zip"))).constData());
    ::symlink(QFile::encodeName(f.path(QStringLiteral("cache"))).constData(),
              QFile::encodeName(f.path(QStringLiteral("tmp/cache-link"))).constData());

    const char16_t *outside = u"临时发送文件不在应用缓存目录中。";
    const char16_t *mismatch = u"临时 ZIP 文件不存在或大小已变化。";
    const char16_t *badSize = u"临时发送文件大小无效。";
    struct Case {
        const char *path;
        ChannelValue size;
        const char *code; // null: accepted
        const char16_t *message;
    };
    // Where a file lies is judged by the resolved path. tmp/cache-link/inside.zip is spelled
    // outside but resolves inside and is accepted, while cache/out-link.zip and
    // cache/../tmp/outside.zip are spelled inside but resolve outside and are refused. For sizes,
    // 4.0 counts as 4, but 4.5, -1, the text "4" and a missing field are all refused with the same
    // message.
    const Case cases[] = {
        {"cache/inside.zip", 4, nullptr, nullptr},
        {"cache/inside.zip", 4.0, nullptr, nullptr},
        {"cache/empty.zip", 0, nullptr, nullptr},
        {"cache/in-link.zip", 4, nullptr, nullptr},
        {"tmp/cache-link/inside.zip", 4, nullptr, nullptr},
        {"cache", 4, "invalid_input", outside},
        {"tmp/outside.zip", 4, "invalid_input", outside},
        {"cache2/sibling.zip", 4, "invalid_input", outside},
        {"cache/../tmp/outside.zip", 4, "invalid_input", outside},
        {"cache/out-link.zip", 4, "invalid_input", outside},
        {"cache/inside.zip", 3, "size_mismatch", mismatch},
        {"cache/inside.zip", 5, "size_mismatch", mismatch},
        {"cache/folder.zip", 4, "size_mismatch", mismatch},
        {"cache/missing.zip", 4, "internal", nullptr},
        {"cache/inside.zip", -1, "invalid_input", badSize},
        {"cache/inside.zip", 4.5, "invalid_input", badSize},
        {"cache/inside.zip", QStringLiteral("4"), "invalid_input", badSize},
        {"cache/inside.zip", ChannelValue(), "invalid_input", badSize},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.size.debugString().toStdString());
        // Sources registered by earlier rows stay registered, so each row compares with the count
        // just before it. An accepted row adds exactly one source and a refused row adds none.
        const std::size_t before = f.platform->sources().size();
        const ChannelMap map =
            f.callMap(QStringLiteral("registerTemporarySource"), temporaryArguments(f.path(QString::fromLatin1(c.path)), c.size));
        if (!c.code) {
            EXPECT_FALSE(map.contains(QStringLiteral("errorCode"))) << message(map).toStdString();
            EXPECT_EQ(f.platform->sources().size(), before + 1);
            continue;
        }
        EXPECT_EQ(errorCode(map), QString::fromLatin1(c.code));
        // A null message means that only the code is checked. The missing file is such a row: it
        // fails with internal and not with the size mismatch code, and its text is left open.
        if (c.message) {
            EXPECT_EQ(message(map), QString::fromUtf16(c.message));
        }
        EXPECT_EQ(f.platform->sources().size(), before);
    }
    // The path and size would both be accepted here, so the slash in the display name is the sole
    // reason for the refusal.
    EXPECT_EQ(message(f.callMap(QStringLiteral("registerTemporarySource"),
                                temporaryArguments(f.path(QStringLiteral("cache/inside.zip")), 4, QStringLiteral("a/b")))),
              QStringLiteral("The destination file name is invalid."));
    // Leaves out mediaType as well as sizeBytes and expects mediaType to be the field that is
    // reported. A missing mediaType is named as a missing field, whereas a missing size alone gets
    // the invalid size message from the table above.
    EXPECT_EQ(message(f.callMap(QStringLiteral("registerTemporarySource"),
                                ChannelMap{{QStringLiteral("path"), f.path(QStringLiteral("cache/inside.zip"))},
                                           {QStringLiteral("displayName"), QStringLiteral("a")}})),
              QStringLiteral("Platform operation field is missing: mediaType"));
}

// Several members in one call: each answered as openSource answers it, a checked file with what
// fstat saw of it, up to and including the first failure.
TEST(TransferSourcesTest, FolderFilesAreCheckedTogetherUpToTheFirstFailure)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("pick/a.txt"), 3);
    f.writeFile(QStringLiteral("pick/b/c.txt"), 5);
    f.writeFile(QStringLiteral("pick/d.txt"), 1);
    const Answer picked = pickFolder(f, f.path(QStringLiteral("pick")));
    ASSERT_TRUE(picked.value().isSuccess()) << picked.value().message.toStdString();
    const QString token = picked.value().value[QStringLiteral("sourceToken")].toString();
    auto openFiles = [&](const QString &sourceToken, QStringList paths) {
        ChannelList list;
        for (const QString &path : paths)
            list.append(path);
        // Failures of single files come back inside the files list. The outer map carries
        // errorCode only when the call as a whole is refused, so a test must look in the right one
        // of the two places.
        return f.callMap(QStringLiteral("openFolderFiles"),
                         ChannelMap{{QStringLiteral("token"), sourceToken}, {QStringLiteral("relativePaths"), list}});
    };

    const ChannelMap all = openFiles(token, {QStringLiteral("a.txt"), QStringLiteral("b/c.txt")});
    ASSERT_FALSE(all.contains(QStringLiteral("errorCode"))) << message(all).toStdString();
    const ChannelList files = all.value(QStringLiteral("files")).toList();
    ASSERT_EQ(files.size(), 2);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString rel = i == 0 ? QStringLiteral("a.txt") : QStringLiteral("b/c.txt");
        const ChannelMap &file = files[i].toMap();
        SCOPED_TRACE(rel.toStdString());
        // Exactly openSource's answer, then the stamp.
        ChannelMap single = open(f, token, rel);
        // Each field of openSource's answer must appear in the batch answer with an equal value.
        // The key comparison after the loop then requires those fields to come first and in the
        // same order, so the extra fields of a batch can only follow them.
        for (const auto &[key, value] : single.entries())
            EXPECT_EQ(file.value(key), value) << key.toStdString();
        EXPECT_EQ(file.keys().mid(0, single.size()), single.keys());
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(f.path(QStringLiteral("pick/") + rel)).constData(), &info), 0);
        EXPECT_EQ(file.value(QStringLiteral("device")), ChannelValue(static_cast<long long>(info.st_dev)));
        EXPECT_EQ(file.value(QStringLiteral("inode")), ChannelValue(static_cast<long long>(info.st_ino)));
        EXPECT_EQ(file.value(QStringLiteral("sizeBytes")), ChannelValue(static_cast<long long>(info.st_size)));
        // Seconds and nanoseconds are joined into one count: 2 seconds and 5 nanoseconds give
        // 2000000005. The seconds are widened to long long before the multiplication so that the
        // product is not computed in a narrower type.
        EXPECT_EQ(file.value(QStringLiteral("modifiedNanoseconds")),
                  ChannelValue(static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec));
        EXPECT_EQ(file.value(QStringLiteral("changedNanoseconds")),
                  ChannelValue(static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec));
    }

    // A member swapped for a link ends the answer; the files after it are not looked at.
    ASSERT_TRUE(QFile::remove(f.path(QStringLiteral("pick/b/c.txt"))));
    // The link's target is read relative to pick/b, so it leads to pick/a.txt, a listed file
    // inside the same folder. It is refused all the same, because what counts is that the member
    // is now a link and not where the link leads.
    ASSERT_EQ(::symlink("../a.txt", QFile::encodeName(f.path(QStringLiteral("pick/b/c.txt"))).constData()), 0);
    const ChannelList stopped =
        openFiles(token, {QStringLiteral("a.txt"), QStringLiteral("b/c.txt"), QStringLiteral("d.txt")})
            .value(QStringLiteral("files"))
            .toList();
    // Three paths were asked for and two entries come back: a.txt opened, b/c.txt refused, and no
    // entry for d.txt although it is intact. A caller has to expect a list shorter than its
    // request.
    ASSERT_EQ(stopped.size(), 2);
    EXPECT_FALSE(stopped[0].toMap().contains(QStringLiteral("errorCode")));
    EXPECT_EQ(errorCode(stopped[1].toMap()), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(stopped[1].toMap()), QStringLiteral("文件夹中的文件类型已发生变化。"));
    EXPECT_FALSE(stopped[1].toMap().contains(QStringLiteral("inode")));

    // Per file as openSource refuses it: a path not listed, an unknown token.
    const ChannelList unlisted =
        openFiles(token, {QStringLiteral("zzz.txt"), QStringLiteral("a.txt")}).value(QStringLiteral("files")).toList();
    // The unlisted path stands first, so the single entry is its refusal and the valid a.txt after
    // it gets none.
    ASSERT_EQ(unlisted.size(), 1);
    EXPECT_EQ(message(unlisted[0].toMap()), QStringLiteral("文件夹中的文件已不可用。"));
    const ChannelList unknown =
        openFiles(QStringLiteral("no-such-token"), {QStringLiteral("a.txt")}).value(QStringLiteral("files")).toList();
    ASSERT_EQ(unknown.size(), 1);
    EXPECT_EQ(message(unknown[0].toMap()), QStringLiteral("The source token is no longer available."));
    // Arguments that are not a list of texts.
    const ChannelMap bad = f.callMap(QStringLiteral("openFolderFiles"),
                                     ChannelMap{{QStringLiteral("token"), token}, {QStringLiteral("relativePaths"), 3}});
    // The number 3 in place of a list makes the whole call fail, so the code is read from the
    // outer map and not from an entry in files.
    EXPECT_EQ(errorCode(bad), QStringLiteral("invalid_input"));
}

// The members of one directory share one walk to it within a batch: each answer is still the
// file of its own path, whatever directory the file before it lay in, and a later batch walks
// again, so a directory swapped for a link since then is refused.
TEST(TransferSourcesTest, FolderFilesOfOneBatchAreEachTheirOwnFile)
{
    PlatformFixture f;
    // The name w.txt occurs in four directories, and all the files are 2 bytes long. Neither the
    // name nor the size can show that a file was taken from the wrong directory, which is why the
    // answers are compared by inode.
    const QStringList members = {QStringLiteral("a/b/w.txt"), QStringLiteral("a/b/z.txt"), QStringLiteral("a/w.txt"),
                                 QStringLiteral("a/x.txt"),   QStringLiteral("c.txt"),     QStringLiteral("d/w.txt"),
                                 QStringLiteral("w.txt")};
    for (const QString &member : members)
        f.writeFile(QStringLiteral("pick/") + member, 2);
    const Answer picked = pickFolder(f, f.path(QStringLiteral("pick")));
    ASSERT_TRUE(picked.value().isSuccess()) << picked.value().message.toStdString();
    const QString token = picked.value().value[QStringLiteral("sourceToken")].toString();
    auto openFiles = [&](const QStringList &paths) {
        ChannelList list;
        for (const QString &path : paths)
            list.append(path);
        return f
            .callMap(QStringLiteral("openFolderFiles"),
                     ChannelMap{{QStringLiteral("token"), token}, {QStringLiteral("relativePaths"), list}})
            .value(QStringLiteral("files"))
            .toList();
    };
    auto inodeOf = [&](const QString &member) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(f.path(QStringLiteral("pick/") + member)).constData(), &info), 0);
        return ChannelValue(static_cast<long long>(info.st_ino));
    };

    // Deeper, back up, across, to the top and down again, in one batch.
    const QStringList order = {QStringLiteral("a/b/z.txt"), QStringLiteral("a/b/w.txt"), QStringLiteral("a/w.txt"),
                               QStringLiteral("d/w.txt"),   QStringLiteral("w.txt"),     QStringLiteral("a/x.txt"),
                               QStringLiteral("c.txt")};
    // From a/b the batch goes up to a, across to d, to the top, down into a again and back to the
    // top. A directory kept from the previous file and wrongly reused would show up at one of
    // these changes.
    const ChannelList answers = openFiles(order);
    ASSERT_EQ(answers.size(), order.size());
    for (qsizetype i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i].toStdString());
        EXPECT_FALSE(answers[i].toMap().contains(QStringLiteral("errorCode"))) << message(answers[i].toMap()).toStdString();
        EXPECT_EQ(answers[i].toMap().value(QStringLiteral("inode")), inodeOf(order[i]));
    }

    // "a" swapped for a link to where it went: the next batch refuses its members.
    ASSERT_TRUE(QFile::rename(f.path(QStringLiteral("pick/a")), f.path(QStringLiteral("pick/a-old"))));
    // The link leads to the very directory that was scanned, so the files behind it are unchanged.
    // The refusal therefore rests on the link in the path and not on any difference in the files.
    ASSERT_EQ(::symlink("a-old", QFile::encodeName(f.path(QStringLiteral("pick/a"))).constData()), 0);
    const ChannelList after = openFiles({QStringLiteral("a/x.txt")});
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(errorCode(after[0].toMap()), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(after[0].toMap()), QStringLiteral("文件夹中的文件类型已发生变化。"));
}

// Picks a folder, changes it on disk after the scan, then asks for members by good and bad paths.
// The scan's list decides what may be asked for, and the state on disk at the time of the open
// decides whether it is still given out.
TEST(TransferSourcesTest, FolderMembersOpenOnlyByTheirListedPaths)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("pick/docs/a.txt"), 1);
    f.writeFile(QStringLiteral("pick/docs/b.txt"), 1);
    f.writeFile(QStringLiteral("pick/c.txt"), 1);
    f.writeFile(QStringLiteral("pick/gone.txt"), 1);
    f.writeFile(QStringLiteral("outside/docs/a.txt"), 1);
    const Answer picked = pickFolder(f, f.path(QStringLiteral("pick")));
    ASSERT_TRUE(picked.value().isSuccess()) << picked.value().message.toStdString();
    const QString token = picked.value().value[QStringLiteral("sourceToken")].toString();

    EXPECT_EQ(open(f, token, QStringLiteral("c.txt")).value(QStringLiteral("path")),
              ChannelValue(f.path(QStringLiteral("pick/c.txt"))));

    // Changes after the scan.
    ASSERT_TRUE(QFile::remove(f.path(QStringLiteral("pick/c.txt"))));
    ASSERT_TRUE(QDir().mkpath(f.path(QStringLiteral("pick/c.txt"))));
    ASSERT_TRUE(QFile::remove(f.path(QStringLiteral("pick/gone.txt"))));
    // After this rename docs becomes a link to outside/docs, which has its own a.txt. Opening
    // docs/a.txt by its path alone would succeed and reach a file outside the picked folder.
    ASSERT_TRUE(QFile::rename(f.path(QStringLiteral("pick/docs")), f.path(QStringLiteral("pick/docs-old"))));
    ASSERT_EQ(::symlink(QFile::encodeName(f.path(QStringLiteral("outside/docs"))).constData(),
                        QFile::encodeName(f.path(QStringLiteral("pick/docs"))).constData()),
              0);
    ::symlink("docs-old/b.txt", QFile::encodeName(f.path(QStringLiteral("pick/b-link"))).constData());

    struct Case {
        ChannelValue relativePath;
        const char *code;
        const char16_t *message; // null: any text
    };
    // A directory such as docs gets the same answer as a name that never existed, since only files
    // can be asked for. Malformed paths are told apart from lost files: a parent step or a leading
    // slash gives invalid_input, while a well-formed path that no longer fits gives
    // file_access_lost. A listed file that was simply deleted gives internal.
    const Case cases[] = {
        {ChannelValue(), "invalid_input", u"文件夹源缺少相对路径。"},
        {QStringLiteral("docs"), "file_access_lost", u"文件夹中的文件已不可用。"},
        {QStringLiteral("docs/zzz.txt"), "file_access_lost", u"文件夹中的文件已不可用。"},
        {QStringLiteral("docs/../c.txt"), "invalid_input", u"The destination file name is invalid."},
        {QStringLiteral("/c.txt"), "invalid_input", u"文件夹相对路径无效。"},
        {QStringLiteral("c.txt"), "file_access_lost", u"文件夹中的文件类型已发生变化。"},
        // A member folder swapped for a link that leads out of the picked folder.
        {QStringLiteral("docs/a.txt"), "file_access_lost", u"文件夹中的文件类型已发生变化。"},
        {QStringLiteral("gone.txt"), "internal", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relativePath.debugString().toStdString());
        const ChannelMap map = open(f, token, c.relativePath);
        EXPECT_EQ(errorCode(map), QString::fromLatin1(c.code));
        if (c.message) {
            EXPECT_EQ(message(map), QString::fromUtf16(c.message));
        }
    }
    EXPECT_EQ(release(f, token).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("source_released")));
    EXPECT_EQ(f.platform->sources().folderCount(), 0u);
    EXPECT_TRUE(QFileInfo::exists(f.path(QStringLiteral("pick/docs-old/a.txt")))); // a picked folder is never deleted
}

// The picked folder moved away after the scan and a link to another folder, or another folder
// renamed into its place, before the first open, between two batches, or before a single
// openSource: every member of the other folder is refused, whichever way it is asked for.
TEST(TransferSourcesTest, APickedFolderSwappedAtAnyStageIsRefused)
{
    struct Swap {
        const char *label;
        bool link; // a link to the other folder; else the other folder renamed into place
    };
    struct Stage {
        const char *label;
        bool batchFirst; // one batch answered before the swap
        bool single;     // asked by openSource rather than openFolderFiles
    };
    // Two ways of swapping and four stages make eight runs, each with its own fixture so that no
    // swap or token carries over to the next.
    const Swap swaps[] = {{"mv+ln -s", true}, {"folder renamed into place", false}};
    const Stage stages[] = {{"before the first open", false, false},
                            {"between batches", true, false},
                            {"openSource", false, true},
                            {"openSource after a batch", true, true}};
    int refused = 0;
    int runs = 0;
    for (const Swap &swap : swaps) {
        for (const Stage &stage : stages) {
            SCOPED_TRACE(std::string(swap.label) + ", " + stage.label);
            ++runs;
            PlatformFixture f;
            // Both folders get the same member names with the same sizes, so neither can give the
            // swap away. Only the identity of the folder itself differs.
            for (const char *base : {"pick", "elsewhere"}) {
                f.writeFile(QString::fromLatin1(base) + QStringLiteral("/a.txt"), 3);
                f.writeFile(QString::fromLatin1(base) + QStringLiteral("/b/c.txt"), 5);
            }
            const Answer picked = pickFolder(f, f.path(QStringLiteral("pick")));
            ASSERT_TRUE(picked.value().isSuccess()) << picked.value().message.toStdString();
            const QString token = picked.value().value[QStringLiteral("sourceToken")].toString();
            auto openFiles = [&] {
                return f
                    .callMap(QStringLiteral("openFolderFiles"),
                             ChannelMap{{QStringLiteral("token"), token},
                                        {QStringLiteral("relativePaths"),
                                         ChannelList{QStringLiteral("a.txt"), QStringLiteral("b/c.txt")}}})
                    .value(QStringLiteral("files"))
                    .toList();
            };
            if (stage.batchFirst) {
                const ChannelList before = openFiles();
                ASSERT_EQ(before.size(), 2);
                EXPECT_FALSE(before[1].toMap().contains(QStringLiteral("errorCode")));
            }
            // The scanned folder keeps existing under another name. The path pick then leads to
            // the other folder, by a link or by a rename, so following the remembered path again
            // would find every member in place.
            ASSERT_TRUE(QFile::rename(f.path(QStringLiteral("pick")), f.path(QStringLiteral("pick-moved"))));
            if (swap.link)
                ASSERT_EQ(::symlink(QFile::encodeName(f.path(QStringLiteral("elsewhere"))).constData(),
                                    QFile::encodeName(f.path(QStringLiteral("pick"))).constData()),
                          0);
            else
                ASSERT_TRUE(QFile::rename(f.path(QStringLiteral("elsewhere")), f.path(QStringLiteral("pick"))));

            // The batch is judged by its first entry, a.txt, because a batch ends at its first
            // failure. The single call asks for b/c.txt, so a member in a subfolder is covered as
            // well.
            const ChannelMap answer = stage.single ? open(f, token, QStringLiteral("b/c.txt")) : openFiles().value(0).toMap();
            EXPECT_EQ(errorCode(answer), QStringLiteral("file_access_lost"));
            EXPECT_EQ(message(answer), QStringLiteral("所选文件夹已被移动或替换。"));
            EXPECT_FALSE(answer.contains(QStringLiteral("path")));
            if (errorCode(answer) == QStringLiteral("file_access_lost"))
                ++refused;
        }
    }
    // With every case in place both counts are 8. A run that was answered in any other way leaves
    // refused behind runs, so the test also fails on the total.
    EXPECT_EQ(refused, runs);
}

// What openFolderFiles answers with each file: the folder it was found in, which the reader
// compares with the folder it opens.
TEST(TransferSourcesTest, FolderFilesNameTheFolderTheyWereFoundIn)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("pick/a.txt"), 3);
    const Answer picked = pickFolder(f, f.path(QStringLiteral("pick")));
    ASSERT_TRUE(picked.value().isSuccess());
    const QString token = picked.value().value[QStringLiteral("sourceToken")].toString();
    const ChannelList files =
        f.callMap(QStringLiteral("openFolderFiles"),
                  ChannelMap{{QStringLiteral("token"), token}, {QStringLiteral("relativePaths"), ChannelList{QStringLiteral("a.txt")}}})
            .value(QStringLiteral("files"))
            .toList();
    ASSERT_EQ(files.size(), 1);
    struct stat info {};
    // The path names a real directory here, so stat gives the device and inode of the picked
    // folder itself. Both are needed, as an inode number is unique only within one device.
    ASSERT_EQ(::stat(QFile::encodeName(f.path(QStringLiteral("pick"))).constData(), &info), 0);
    EXPECT_EQ(files[0].toMap().value(QStringLiteral("folderDevice")), ChannelValue(static_cast<long long>(info.st_dev)));
    EXPECT_EQ(files[0].toMap().value(QStringLiteral("folderInode")), ChannelValue(static_cast<long long>(info.st_ino)));
}

// Picks an empty file first, to show that a size of 0 is valid, and then runs the picks that must
// register nothing: a cancel, a pick without a path and a file that does not exist.
TEST(FilePickersTest, SingleFileAnswersAndFailures)
{
    PlatformFixture f;
    const QString file = f.writeFile(QStringLiteral("pick/empty.bin"), 0);

    Answer ok;
    f.platform->pickSingleFile(ok.result());
    ASSERT_EQ(f.presenter->panels.size(), 1u);
    EXPECT_EQ(f.presenter->panels[0].kind, FilePanelKind::SingleFile);
    f.presenter->complete(file);
    ASSERT_TRUE(ok.answered());
    const ChannelMap map = ok.value().value.toMap();
    EXPECT_EQ(map.keys(), (QStringList{QStringLiteral("displayName"), QStringLiteral("sourceToken"), QStringLiteral("sizeBytes")}));
    EXPECT_EQ(map.value(QStringLiteral("displayName")), ChannelValue(QStringLiteral("empty.bin")));
    EXPECT_EQ(map.value(QStringLiteral("sizeBytes")), ChannelValue(0));
    // The single-file path is not checked again.
    QFile::remove(file);
    // The file has just been deleted, yet opening its token still gives the path. A caller finds
    // out that a single file has gone only when it reads it, unlike a folder member, which is
    // checked at each open.
    EXPECT_EQ(open(f, map.value(QStringLiteral("sourceToken")).toString()).value(QStringLiteral("path")), ChannelValue(file));

    struct Case {
        // No value stands for a cancelled panel, while an empty text stands for a pick that came
        // without a usable path. The first is answered with a null success and the second with an
        // error, so the two must not be merged.
        std::optional<QString> picked;
        const char *code; // null: no answer (cancelled)
        const char16_t *message;
    };
    const Case cases[] = {
        {std::nullopt, nullptr, nullptr},
        {QString(), "invalid_file_metadata", u"The selected file URL is unavailable."},
        {f.path(QStringLiteral("pick/missing.bin")), "file_unreadable", nullptr},
    };
    for (const Case &c : cases) {
        const std::size_t before = f.platform->sources().size();
        Answer answer;
        f.platform->pickSingleFile(answer.result());
        f.presenter->complete(c.picked);
        // The panel slot has to be free again after each outcome, errors included. Otherwise the
        // next round of this loop would be answered as busy.
        EXPECT_FALSE(f.platform->filePanels().isOpen());
        EXPECT_EQ(f.platform->sources().size(), before);
        if (!c.code) {
            // A cancel answers null.
            ASSERT_TRUE(answer.answered());
            EXPECT_TRUE(answer.value().isSuccess());
            EXPECT_TRUE(answer.value().value.isNull());
            continue;
        }
        ASSERT_TRUE(answer.answered());
        EXPECT_TRUE(answer.value().isError());
        EXPECT_EQ(answer.value().code, QString::fromLatin1(c.code));
        if (c.message) {
            EXPECT_EQ(answer.value().message, QString::fromUtf16(c.message));
        }
        EXPECT_TRUE(answer.value().details.isNull());
    }
}

// Only a regular file becomes a single-file source: anything else is refused at the pick with
// the item and what it is, and nothing is registered; a picked link is its file.
TEST(FilePickersTest, SingleFilePickTakesOnlyARegularFile)
{
    PlatformFixture f;
    const QString target = f.writeFile(QStringLiteral("pick/data.bin"), 3);
    const QString link = f.path(QStringLiteral("pick/data-link.bin"));
    ASSERT_EQ(::symlink("data.bin", QFile::encodeName(link).constData()), 0);
    // No writer ever opens the fifo: a pick that opened it for reading and waited would hang here.
    const QString fifo = f.path(QStringLiteral("pick/stream"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socketPath = f.path(QStringLiteral("pick/sock"));
    // Binding alone creates the socket's entry in the file system, so no listen call is needed.
    // The descriptor is closed only after the refusal loop.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encodedSocket = QFile::encodeName(socketPath);
    // sun_path is a small fixed array, so a long temporary directory could overflow it. The strict
    // comparison also leaves room for a terminating zero byte, which the zeroed structure already
    // provides.
    ASSERT_LT(static_cast<std::size_t>(encodedSocket.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, encodedSocket.constData(), static_cast<std::size_t>(encodedSocket.size()));
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

    struct Case {
        QString picked;
        const char *item;
        const char *reason;
    };
    const Case refused[] = {
        {fifo, "stream", "fifo"},
        {socketPath, "sock", "socket"},
        {QStringLiteral("/dev/zero"), "zero", "device"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.picked.toStdString());
        Answer answer;
        f.platform->pickSingleFile(answer.result());
        f.presenter->complete(c.picked);
        ASSERT_TRUE(answer.answered());
        ASSERT_TRUE(answer.value().isError());
        EXPECT_EQ(answer.value().code, QStringLiteral("file_unreadable"));
        const ChannelMap details = answer.value().details.toMap();
        EXPECT_EQ(details.value(QStringLiteral("item")), ChannelValue(QString::fromLatin1(c.item)));
        EXPECT_EQ(details.value(QStringLiteral("reason")), ChannelValue(QString::fromLatin1(c.reason)));
        EXPECT_TRUE(f.platform->sources().isEmpty());
        EXPECT_FALSE(f.platform->filePanels().isOpen());
    }
    ::close(listening);

    Answer linked;
    f.platform->pickSingleFile(linked.result());
    f.presenter->complete(link);
    ASSERT_TRUE(linked.answered());
    ASSERT_TRUE(linked.value().isSuccess()) << linked.value().message.toStdString();
    const ChannelMap map = linked.value().value.toMap();
    // The shown name is that of the link that was picked, while the size and the path given at
    // open are those of its target. The expected path is made canonical because openSource answers
    // with the resolved path.
    EXPECT_EQ(map.value(QStringLiteral("displayName")), ChannelValue(QStringLiteral("data-link.bin")));
    EXPECT_EQ(map.value(QStringLiteral("sizeBytes")), ChannelValue(3));
    EXPECT_EQ(open(f, map.value(QStringLiteral("sourceToken")).toString()).value(QStringLiteral("path")),
              ChannelValue(QFileInfo(target).canonicalFilePath()));
}

// Holds one panel open while each of the three pickers is tried, then frees the slot with a cancel
// and repeats the check with the receive-folder panel holding it.
TEST(FilePickersTest, OnePanelAtATime)
{
    PlatformFixture f;
    Answer first;
    f.platform->pickSingleFile(first.result());
    for (int i = 0; i < 3; ++i) {
        Answer busy;
        if (i == 0)
            f.platform->pickSingleFile(busy.result());
        else if (i == 1)
            f.platform->pickFolder(10, busy.result());
        else
            f.platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}}, busy.result());
        // The busy answer is given within the call itself, so no event loop has to run before it
        // is read.
        ASSERT_TRUE(busy.answered());
        EXPECT_EQ(busy.value().code, QStringLiteral("file_picker_busy"));
        EXPECT_EQ(busy.value().message, QStringLiteral("A file picker is already open."));
    }
    // The three refused calls must not reach the presenter, so the first panel is still the only
    // one and complete() below answers that one.
    EXPECT_EQ(f.presenter->panels.size(), 1u);
    f.presenter->complete(std::nullopt); // cancel frees the slot
    ASSERT_TRUE(first.answered());
    EXPECT_TRUE(first.value().value.isNull());

    // The receive-folder panel takes the same slot.
    Answer destination;
    f.platform->handlePlatformCall({QStringLiteral("pickDestinationDirectory"), {}}, destination.result());
    Answer blocked;
    f.platform->pickFolder(10, blocked.result());
    EXPECT_EQ(blocked.value().code, QStringLiteral("file_picker_busy"));
}

// Runs folder picks that fail at the panel's answer or during the scan and checks that no source
// is left behind. One pick that just fits the limit is run as well, to place the limit exactly.
TEST(FilePickersTest, FolderPickFailuresRegisterNothing)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("big/a"), 6);
    f.writeFile(QStringLiteral("big/b"), 5);
    f.writeFile(QStringLiteral("odd\\name/a"), 1);
    f.writeFile(QStringLiteral("linked/a"), 1);
    ::symlink("a", QFile::encodeName(f.path(QStringLiteral("linked/l"))).constData());
    struct Case {
        const char *folder;
        std::int64_t maxBytes;
        const char *code;
        const char16_t *message;
    };
    // The files in big add up to 6 + 5 = 11 bytes against a limit of 10, although each of them
    // fits alone. The other folders stay below the limit, so their refusals come from the name,
    // the link or the missing folder.
    const Case cases[] = {
        {"big", 10, "file_too_large", u"所选文件夹超过大小上限。"},
        {"odd\\name", 10, "invalid_input", u"The destination file name is invalid."},
        {"linked", 10, "folder_contains_symlink", u"文件夹包含不支持的符号链接。"},
        {"missing", 10, "folder_unreadable", u"无法枚举所选文件夹。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const Answer answer = pickFolder(f, f.path(QString::fromLatin1(c.folder)), c.maxBytes);
        ASSERT_TRUE(answer.value().isError());
        EXPECT_EQ(answer.value().code, QString::fromLatin1(c.code));
        EXPECT_EQ(answer.value().message, QString::fromUtf16(c.message));
        EXPECT_TRUE(f.platform->sources().isEmpty());
    }
    // The limit is inclusive: the same 11 bytes pass when 11 are allowed. This also shows that the
    // failed pick of this folder does not stand in the way of a later one.
    const Answer exact = pickFolder(f, f.path(QStringLiteral("big")), 11);
    ASSERT_TRUE(exact.value().isSuccess());
    EXPECT_EQ(exact.value().value[QStringLiteral("sizeBytes")], ChannelValue(11));
    EXPECT_EQ(exact.value().value[QStringLiteral("displayName")], ChannelValue(QStringLiteral("big")));

    Answer empty;
    f.platform->pickFolder(10, empty.result());
    // An empty path is answered directly, with no scan behind it, so the reply can be read without
    // spinning.
    f.presenter->complete(QString());
    EXPECT_EQ(empty.value().code, QStringLiteral("invalid_folder_metadata"));
    EXPECT_EQ(empty.value().message, QStringLiteral("所选文件夹地址不可用。"));
}

TEST(FilePickersTest, ScansRunOneAfterTheOtherAndAClosedPlatformAnswersNothing)
{
    PlatformFixture f;
    f.writeFile(QStringLiteral("one/a"), 1);
    f.writeFile(QStringLiteral("two/b"), 2);
    Answer first;
    Answer second;
    f.platform->pickFolder(100, first.result());
    f.presenter->complete(f.path(QStringLiteral("one")));
    // The slot is free while the first folder is scanned.
    f.platform->pickFolder(100, second.result());
    f.presenter->complete(f.path(QStringLiteral("two")));
    ASSERT_TRUE(wendro::test::spinUntil([&] { return first.answered() && second.answered(); }, 30000));
    EXPECT_EQ(first.value().value[QStringLiteral("displayName")], ChannelValue(QStringLiteral("one")));
    EXPECT_EQ(second.value().value[QStringLiteral("displayName")], ChannelValue(QStringLiteral("two")));
    // Both folder sources stay registered side by side, so the second scan neither replaces nor
    // drops the result of the first.
    EXPECT_EQ(f.platform->sources().folderCount(), 2u);

    // Closed before the scan's answer reaches the main thread.
    Answer late;
    f.platform->pickFolder(100, late.result());
    f.presenter->complete(f.path(QStringLiteral("one")));
    // The scan may be waiting, running or already finished at this point. Whichever it is, its
    // answer can reach the caller only through the event loop, and draining that loop both before
    // and after the platform is destroyed must leave the slot empty.
    f.platform->close();
    wendro::test::drainEvents();
    f.platform.reset(); // waits for the worker; its answer is dropped
    wendro::test::drainEvents();
    EXPECT_FALSE(late.answered());
}

namespace {

// Holds the scan's worker at its first progress line until the platform writes its close line,
// so that the close meets a scan that is running; records every line.
struct HeldScan {
    // qInstallMessageHandler takes a plain function pointer, so the handler has no object to work
    // on and its state has to be static. The mutex guards the lines, because the scan's worker and
    // the main thread both log.
    static inline QMutex mutex;
    static inline QStringList lines;
    // Both semaphores start at zero, so each wait lasts until the other thread gets there: running
    // tells the test that the worker has reached the hold, and closed lets the worker go on.
    static inline QSemaphore running{0};
    static inline QSemaphore closed{0};

    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        {
            // The lock covers only the append and is gone before the wait below. If the worker
            // held it while waiting, the main thread could not record its close line, closed would
            // never be released and both threads would hang.
            QMutexLocker lock(&mutex);
            lines.append(message);
        }
        // The space after the number matters: without it the prefix would also match entries=10
        // and later counts, and the worker would stop to wait a second time.
        if (message.startsWith(QStringLiteral("[FolderPicker:Linux] 扫描中：entries=1 "))) {
            running.release();
            closed.acquire();
        } else if (message == QStringLiteral("[Platform:Linux] 传输平台已关闭")) {
            closed.release();
        }
    }
    static bool logged(const QString &prefix)
    {
        QMutexLocker lock(&mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.startsWith(prefix); });
    }
};

} // namespace

// Stops the worker inside its own log call after the first entry, closes the platform meanwhile,
// and then reads from the log how far the scan went. Holding the worker like this avoids relying
// on timing.
TEST(FilePickersTest, ClosingStopsARunningScanAtItsNextEntry)
{
    PlatformFixture f;
    for (int i = 0; i < 50; ++i)
        f.writeFile(QStringLiteral("big/f%1").arg(i), 1);
    const QtMessageHandler previous = qInstallMessageHandler(HeldScan::handler);
    Answer answer;
    // The limit of 1 << 20, or 1048576 bytes, is far above the 50 bytes in the folder, so the
    // close is the only thing here that can end the scan early.
    f.platform->pickFolder(1 << 20, answer.result());
    f.presenter->complete(f.path(QStringLiteral("big")));
    // The wait gives up after 30 seconds instead of blocking for good, so a progress line that
    // never comes turns into a failed test and not a hang.
    const bool running = HeldScan::running.tryAcquire(1, 30000);
    if (running)
        f.platform.reset(); // closes, which lets the worker go on to its next entry
    wendro::test::drainEvents();
    // The old handler is put back before the assertion on running, because a failing ASSERT leaves
    // the test at once and would otherwise keep this handler installed for the tests that follow.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(running);

    // The three checks belong together: the scan reports that it stopped at one entry, never
    // reports completion and never counts a second entry. With 50 files in the folder it cannot
    // simply have run out of entries.
    EXPECT_TRUE(HeldScan::logged(QStringLiteral("[FolderPicker:Linux] 平台已关闭，目录扫描已停止：entries=1 ")));
    EXPECT_FALSE(HeldScan::logged(QStringLiteral("[FolderPicker:Linux] 目录项枚举完成")));
    EXPECT_FALSE(HeldScan::logged(QStringLiteral("[FolderPicker:Linux] 扫描中：entries=2 ")));
    EXPECT_FALSE(answer.answered());
}

TEST(FilePickersTest, CompletionAfterThePlatformIsGone)
{
    PlatformFixture f;
    Answer file;
    Answer folder;
    f.platform->pickSingleFile(file.result());
    // Frees the slot by hand while the first panel is still waiting for its answer. Without this
    // the folder pick would be refused as busy, and there would be no second completion to test.
    f.platform->filePanels().setOpen(false);
    f.platform->pickFolder(10, folder.result());
    // The panels are taken out of the presenter before the platform goes, so the test itself holds
    // both completions and can run them afterwards, like a desktop dialog that answers late.
    auto panels = std::move(f.presenter->panels);
    f.platform.reset();
    // A completion must notice that its platform is gone and still answer its caller with an
    // error. The order follows the calls above, single file first and folder second, and each kind
    // has its own code and message.
    panels[0].completion(f.path(QStringLiteral("x")));
    panels[1].completion(f.path(QStringLiteral("x")));
    EXPECT_EQ(file.value().code, QStringLiteral("file_unreadable"));
    EXPECT_EQ(file.value().message, QStringLiteral("The transfer platform is unavailable."));
    EXPECT_EQ(folder.value().code, QStringLiteral("folder_unreadable"));
    EXPECT_EQ(folder.value().message, QStringLiteral("文件夹传输服务不可用。"));
}
