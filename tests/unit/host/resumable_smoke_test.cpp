// Resumable sources across a rebuilt platform on the same settings file, and the self-test
// fixtures.
#include "platform_test_support.h"

#include "support/async_test.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

// 32 lowercase hexadecimal digits; the settings keys of a record end in this id.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Success or refusal both come back as a map, so callers look for errorCode. The flag isFolder is
// false for folders too, and the folder test still expects a folder back: the kind has to come
// from the source behind the token.
ChannelMap retain(PlatformFixture &f, const QString &token, const QString &id = kId, const QString &name = QStringLiteral("name"))
{
    return f.callMap(QStringLiteral("retainSourceForResume"),
                     ChannelMap{{QStringLiteral("transferId"), id}, {QStringLiteral("sourceToken"), token},
                                {QStringLiteral("displayName"), name}, {QStringLiteral("isFolder"), false}});
}

ChannelMap restore(PlatformFixture &f, const QString &id = kId)
{
    return f.callMap(QStringLiteral("restoreSourceForResume"), ChannelMap{{QStringLiteral("transferId"), id}});
}

// Sends deletePartial as false, yet an owned temporary file is still expected to go: the flag does
// not protect the source itself.
ChannelMap discard(PlatformFixture &f, const QString &id = kId)
{
    return f.callMap(QStringLiteral("discardResumableTransfer"),
                     ChannelMap{{QStringLiteral("transferId"), id}, {QStringLiteral("deletePartial"), false}});
}

// The display name is fixed to a.zip, so a restored source with another name shows that the name
// came from the retain call. Gives the source token that retain() needs.
QString registerTemporary(PlatformFixture &f, const QString &file, qint64 size)
{
    return f.callMap(QStringLiteral("registerTemporarySource"),
                     ChannelMap{{QStringLiteral("path"), file}, {QStringLiteral("displayName"), QStringLiteral("a.zip")},
                                {QStringLiteral("mediaType"), QStringLiteral("application/zip")},
                                {QStringLiteral("sizeBytes"), static_cast<long long>(size)}})
        .value(QStringLiteral("sourceToken"))
        .toString();
}

// Plays a whole pick: the call leaves a panel open in the fake presenter, completing it supplies
// the path, and the token is read from the answer.
QString pick(PlatformFixture &f, bool folder, const QString &path)
{
    auto reply = std::make_shared<std::optional<ChannelReply>>();
    wendro::channel::MethodResult result([reply](QByteArray bytes) { *reply = wendro::channel::MessageCodec::decodeReply(bytes); });
    if (folder)
        f.platform->pickFolder(1 << 30, result);
    else
        f.platform->pickSingleFile(result);
    // Has to follow the pick call, because the presenter refuses to complete when no panel is
    // open. The answer may come later from the event loop, hence the wait.
    f.presenter->complete(path);
    EXPECT_TRUE(wendro::test::spinUntil([&] { return reply->has_value(); }, 30000));
    return (*reply)->value[QStringLiteral("sourceToken")].toString();
}

// The file as another program reads it, once the settings' own thread has written what was set.
QJsonObject settingsFile(PlatformFixture &f)
{
    f.platform->settings().flush();
    QFile in(f.path(QStringLiteral("config/host_settings.json")));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    // Text that is not a JSON object also ends up as an empty object here.
    return QJsonDocument::fromJson(in.readAll()).object();
}

} // namespace

// Follows one owned file in the cache folder through retain, release, restart, two restores and
// discard. The file has to outlive each step but the last, because the record and not a token
// decides its life once it is retained.
TEST(ResumableSourcesTest, OwnedTemporaryFileSurvivesReleaseAndRestartUntilDiscarded)
{
    PlatformFixture f;
    const QString file = f.writeFile(QStringLiteral("cache/archive.zip"), 9);
    const QString token = registerTemporary(f, file, 9);
    // The id goes in with capitals and the keys below are looked up with small letters, so both
    // spellings must mean one record. The spaces around the name must survive as they are.
    EXPECT_FALSE(retain(f, token, kId.toUpper(), QStringLiteral(" Big folder ")).contains(QStringLiteral("errorCode")));
    const QJsonObject stored = settingsFile(f);
    EXPECT_EQ(stored.value(QStringLiteral("LINUX_RESUME_SOURCE_OWNED_PATH_") + kId).toString(), file);
    // The default is true, so a missing key fails as well as a wrong value; only a stored false
    // passes.
    EXPECT_EQ(stored.value(QStringLiteral("LINUX_RESUME_SOURCE_FOLDER_") + kId).toBool(true), false);
    EXPECT_EQ(stored.value(QStringLiteral("LINUX_RESUME_SOURCE_NAME_") + kId).toString(), QStringLiteral(" Big folder "));
    // An owned file is recorded by its path alone, with no bookmark entry.
    EXPECT_FALSE(stored.contains(QStringLiteral("LINUX_RESUME_SOURCE_BOOKMARK_") + kId));

    f.operation(QStringLiteral("releaseSource"), {{QStringLiteral("token"), token}});
    EXPECT_TRUE(QFileInfo::exists(file));
    f.build(); // the old platform closes; a new one starts on the same settings file
    EXPECT_TRUE(QFileInfo::exists(file));

    const ChannelMap restored = restore(f);
    // Compared as a list, so the order of the keys counts too.
    EXPECT_EQ(restored.keys(), (QStringList{QStringLiteral("displayName"), QStringLiteral("sourceToken"),
                                            QStringLiteral("sizeBytes"), QStringLiteral("mediaType")}));
    EXPECT_EQ(restored.value(QStringLiteral("displayName")), ChannelValue(QStringLiteral(" Big folder ")));
    EXPECT_EQ(restored.value(QStringLiteral("sizeBytes")), ChannelValue(9));
    EXPECT_EQ(restored.value(QStringLiteral("mediaType")), ChannelValue(QStringLiteral("application/zip")));
    // Restoring again while the first token is still held gives a second, different token.
    // Releasing that one must not delete the file, since the record still claims it.
    const QString again = restore(f).value(QStringLiteral("sourceToken")).toString();
    EXPECT_NE(again, restored.value(QStringLiteral("sourceToken")).toString());
    f.operation(QStringLiteral("releaseSource"), {{QStringLiteral("token"), again}});
    EXPECT_TRUE(QFileInfo::exists(file));

    EXPECT_EQ(discard(f).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("resume_record_cleared")));
    // Discard removes the owned file along with the record, though the token of the first restore
    // was not released.
    EXPECT_FALSE(QFileInfo::exists(file));
    const ChannelMap none = restore(f);
    EXPECT_EQ(errorCode(none), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(none), QStringLiteral("未找到可恢复的源文件或文件夹。"));
    // Discarding an id without a record gives the same answer, so a caller may repeat it.
    EXPECT_EQ(discard(f).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("resume_record_cleared")));
}

// Picked sources belong to the user: they are found again after a restart and measured anew, and
// discarding their record leaves them on disk.
TEST(ResumableSourcesTest, PickedFileAndFolderComeBackAfterRestart)
{
    PlatformFixture f;
    const QString file = f.writeFile(QStringLiteral("docs/report.pdf"), 3);
    f.writeFile(QStringLiteral("album/one.jpg"), 1);
    // A second id keeps the folder's record apart from the file's; under one id the two would
    // share their settings keys.
    const QString otherId = QStringLiteral("ffffffffffffffffffffffffffffffff");
    ASSERT_FALSE(retain(f, pick(f, false, file), kId, QStringLiteral("report.pdf")).contains(QStringLiteral("errorCode")));
    ASSERT_FALSE(retain(f, pick(f, true, f.path(QStringLiteral("album"))), otherId, QStringLiteral("album")).contains(QStringLiteral("errorCode")));

    f.writeFile(QStringLiteral("docs/report.pdf"), 8); // grew since the retain
    f.writeFile(QStringLiteral("album/more/two.jpg"), 2);
    f.build();

    const ChannelMap restoredFile = restore(f);
    // A picked file comes back without a mediaType, unlike the registered temporary file above.
    EXPECT_EQ(restoredFile.keys(), (QStringList{QStringLiteral("displayName"), QStringLiteral("sourceToken"), QStringLiteral("sizeBytes")}));
    // 8 is the size on disk now, not the 3 bytes there when it was retained.
    EXPECT_EQ(restoredFile.value(QStringLiteral("sizeBytes")), ChannelValue(8));

    const ChannelMap restoredFolder = restore(f, otherId);
    EXPECT_EQ(restoredFolder.value(QStringLiteral("displayName")), ChannelValue(QStringLiteral("album")));
    // one.jpg has 1 byte and more/two.jpg, added after the retain, has 2, so the folder is scanned
    // again and gives 3.
    EXPECT_EQ(restoredFolder.value(QStringLiteral("sizeBytes")), ChannelValue(3));
    // Directories are given relative to the picked folder, which is not listed itself.
    EXPECT_EQ(restoredFolder.value(QStringLiteral("directories")), ChannelValue(ChannelList{QStringLiteral("more")}));
    const QString folderToken = restoredFolder.value(QStringLiteral("sourceToken")).toString();
    EXPECT_EQ(f.operation(QStringLiteral("openSource"), {{QStringLiteral("token"), folderToken}, {QStringLiteral("relativePath"), QStringLiteral("more/two.jpg")}})
                  .value(QStringLiteral("path")),
              ChannelValue(f.path(QStringLiteral("album/more/two.jpg"))));

    // Discarding a picked source deletes nothing.
    discard(f);
    EXPECT_TRUE(QFileInfo::exists(file));
    // Only the file's record was discarded. The folder's is still there, so the message below
    // speaks of a moved or deleted source and not of a missing record.
    ASSERT_TRUE(QDir(f.path(QStringLiteral("album"))).removeRecursively());
    const std::size_t before = f.platform->sources().size();
    const ChannelMap gone = restore(f, otherId);
    EXPECT_EQ(errorCode(gone), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(gone), QStringLiteral("源文件已移动、删除或访问权限已失效。"));
    // A restore that fails must not leave a source registered.
    EXPECT_EQ(f.platform->sources().size(), before);
}

TEST(ResumableSourcesTest, RefusalsAndASafeDiscard)
{
    PlatformFixture f;
    struct Case {
        ChannelMap arguments;
        const char *method;
        const char16_t *message;
    };
    // One id is too short and one has 33 characters. The last two cases share an unknown token and
    // differ in the name: ".." gets the name's message, so the name is checked before the token.
    const Case cases[] = {
        {{{QStringLiteral("transferId"), QStringLiteral("xyz")}}, "restoreSourceForResume", u"The file ID is invalid."},
        {{{QStringLiteral("transferId"), kId + QLatin1Char('0')}}, "discardResumableTransfer", u"The file ID is invalid."},
        {{}, "restoreSourceForResume", u"Platform operation field is missing: transferId"},
        {{{QStringLiteral("transferId"), kId}, {QStringLiteral("sourceToken"), QStringLiteral("unknown")}, {QStringLiteral("displayName"), QStringLiteral("n")}},
         "retainSourceForResume", u"源文件访问权限已失效，无法保存续传任务。"},
        {{{QStringLiteral("transferId"), kId}, {QStringLiteral("sourceToken"), QStringLiteral("unknown")}, {QStringLiteral("displayName"), QStringLiteral("..")}},
         "retainSourceForResume", u"The destination file name is invalid."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(message(f.callMap(QString::fromLatin1(c.method), c.arguments)), QString::fromUtf16(c.message)) << c.method;
    // None of the refusals may store anything; the settings file has not even been created.
    EXPECT_FALSE(QFileInfo::exists(f.path(QStringLiteral("config/host_settings.json"))));

    // A settings file edited to name a file outside the cache folder: the record goes, the file stays.
    const QString victim = f.writeFile(QStringLiteral("home/precious.txt"), 5);
    // Needed because the fixture does not make the config folder and no setting has been written
    // yet.
    QDir().mkpath(f.path(QStringLiteral("config")));
    {
        QFile out(f.path(QStringLiteral("config/host_settings.json")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QJsonObject object;
        object.insert(QStringLiteral("LINUX_RESUME_SOURCE_OWNED_PATH_") + kId, victim);
        object.insert(QStringLiteral("LINUX_RESUME_SOURCE_NAME_") + kId, QStringLiteral("x"));
        out.write(QJsonDocument(object).toJson());
    }
    // The edited file takes effect through the rebuild, which makes new settings over the same
    // path.
    f.build();
    const ChannelMap refused = restore(f);
    EXPECT_EQ(errorCode(refused), QStringLiteral("file_access_lost"));
    // The file exists, but its path lies in home and not in the cache folder, so it is answered
    // like an owned file that is gone.
    EXPECT_EQ(message(refused), QStringLiteral("可续传的临时 ZIP 文件已不存在。"));
    EXPECT_TRUE(f.platform->sources().isEmpty());
    EXPECT_EQ(discard(f).value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("resume_record_cleared")));
    EXPECT_TRUE(QFileInfo::exists(victim));
    // Both hand-written keys are gone, so discard clears the whole record even when it must leave
    // the file alone.
    EXPECT_TRUE(settingsFile(f).isEmpty());
}

TEST(SmokeFixturesTest, SourceContentMatchesTheIndependentPattern)
{
    PlatformFixture f;
    const ChannelMap created = f.callMap(QStringLiteral("createSmokeTransferResources"));
    ASSERT_FALSE(created.contains(QStringLiteral("errorCode"))) << message(created).toStdString();
    EXPECT_EQ(created.value(QStringLiteral("fileName")), ChannelValue(QStringLiteral("received.bin")));
    // 2 MiB and 91 bytes: 2097152 + 91 = 2097243.
    EXPECT_EQ(created.value(QStringLiteral("sizeBytes")), ChannelValue(2097243));
    EXPECT_EQ(created.value(QStringLiteral("commitProfile")), ChannelValue(QStringLiteral("POSIX_ATOMIC_V1")));
    const QString cleanup = created.value(QStringLiteral("cleanupToken")).toString();
    // The folder's name ends in the cleanup token, which lets the tests find it on disk from the
    // answer alone.
    const QString root = f.path(QStringLiteral("tmp/wend-phase3-product-smoke-")) + cleanup;
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/destination")).isDir());
    EXPECT_TRUE(QDir(root + QStringLiteral("/destination")).isEmpty());

    const QString source = f.operation(QStringLiteral("openSource"), {{QStringLiteral("token"), created.value(QStringLiteral("sourceToken"))}})
                               .value(QStringLiteral("path"))
                               .toString();
    EXPECT_EQ(source, root + QStringLiteral("/source/source.bin"));
    QFile in(source);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    ASSERT_EQ(bytes.size(), 2097243);
    // Byte k holds k % 251. The value wraps after 250, so byte 251 is 0; 65536 - 261 * 251 = 25
    // and 2097242 - 8355 * 251 = 137. The cast matters where char is signed: 250 would read as -6.
    EXPECT_EQ(static_cast<unsigned char>(bytes[250]), 250);
    EXPECT_EQ(static_cast<unsigned char>(bytes[251]), 0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[65536]), 25);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2097242]), 137);

    // Compares all bytes with a pattern computed outside the program. A failed assert ends the
    // script before it prints ok, and its error text then goes into the test's message. Needs
    // /usr/bin/python3 on the machine.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys\n"
                                 "data = open(sys.argv[1], 'rb').read()\n"
                                 "assert len(data) == 2097243\n"
                                 "assert data == bytes(k % 251 for k in range(len(data)))\n"
                                 "print('ok')\n"),
                  source});
    ASSERT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("ok")) << python.readAllStandardError().toStdString();
}

TEST(SmokeFixturesTest, VerifyAndDispose)
{
    PlatformFixture f;
    const ChannelMap one = f.callMap(QStringLiteral("createSmokeTransferResources"));
    // Two fixtures live side by side: the first is verified and disposed of in the normal way, the
    // second loses its folder later on.
    const ChannelMap two = f.callMap(QStringLiteral("createSmokeTransferResources"));
    const QString cleanup = one.value(QStringLiteral("cleanupToken")).toString();
    const QString other = two.value(QStringLiteral("cleanupToken")).toString();
    ASSERT_NE(cleanup, other);
    const ChannelMap token{{QStringLiteral("cleanupToken"), cleanup}};
    const QString root = f.path(QStringLiteral("tmp/wend-phase3-product-smoke-")) + cleanup;

    // With nothing received yet, verify answers an error and not a map with destinationExists
    // false.
    EXPECT_EQ(errorCode(f.callMap(QStringLiteral("verifySmokeTransferResources"), token)), QStringLiteral("internal"));

    // The copy takes the place of a transfer; received.bin is the fileName that the create call
    // answers.
    ASSERT_TRUE(QFile::copy(root + QStringLiteral("/source/source.bin"), root + QStringLiteral("/destination/received.bin")));
    ChannelMap verified = f.callMap(QStringLiteral("verifySmokeTransferResources"), token);
    EXPECT_EQ(verified.value(QStringLiteral("destinationExists")), ChannelValue(true));
    EXPECT_EQ(verified.value(QStringLiteral("sizeBytes")), ChannelValue(2097243));
    EXPECT_EQ(verified.value(QStringLiteral("providerCommitSucceeded")), ChannelValue(true));
    // A file cut to 10 bytes still exists and its true size is told, but it no longer counts as a
    // successful commit.
    ASSERT_TRUE(QFile::resize(root + QStringLiteral("/destination/received.bin"), 10));
    verified = f.callMap(QStringLiteral("verifySmokeTransferResources"), token);
    EXPECT_EQ(verified.value(QStringLiteral("sizeBytes")), ChannelValue(10));
    EXPECT_EQ(verified.value(QStringLiteral("providerCommitSucceeded")), ChannelValue(false));

    // Releasing the fixture's tokens on their own does not end the fixture.
    f.operation(QStringLiteral("releaseSource"), {{QStringLiteral("token"), one.value(QStringLiteral("sourceToken"))}});
    EXPECT_EQ(f.callMap(QStringLiteral("disposeSmokeTransferResources"), token).value(QStringLiteral("cleanupResult")),
              ChannelValue(QStringLiteral("smoke_resources_deleted")));
    EXPECT_FALSE(QFileInfo::exists(root));
    // The second disposal is no error, but its result differs from the first, so a caller can tell
    // the two apart.
    EXPECT_EQ(f.callMap(QStringLiteral("disposeSmokeTransferResources"), token).value(QStringLiteral("cleanupResult")),
              ChannelValue(QStringLiteral("already_released")));
    const ChannelMap lost = f.callMap(QStringLiteral("verifySmokeTransferResources"), token);
    // After disposal the token is unknown, which gives file_access_lost; the verify before the
    // copy gave internal for a known fixture without a file.
    EXPECT_EQ(errorCode(lost), QStringLiteral("file_access_lost"));
    EXPECT_EQ(message(lost), QStringLiteral("Product smoke resources are no longer available."));

    // Removed behind the platform's back. Disposal then says so, and must still drop the fixture
    // and its destination from the platform's tables, as the two checks below show.
    ASSERT_TRUE(QDir(f.path(QStringLiteral("tmp/wend-phase3-product-smoke-")) + other).removeRecursively());
    EXPECT_EQ(f.callMap(QStringLiteral("disposeSmokeTransferResources"), ChannelMap{{QStringLiteral("cleanupToken"), other}})
                  .value(QStringLiteral("cleanupResult")),
              ChannelValue(QStringLiteral("smoke_resources_missing")));
    EXPECT_TRUE(f.platform->smokeFixtures().isEmpty());
    EXPECT_TRUE(f.platform->destinations().isEmpty());
    EXPECT_EQ(message(f.callMap(QStringLiteral("disposeSmokeTransferResources"), ChannelMap{})),
              QStringLiteral("Platform operation field is missing: cleanupToken"));
}

TEST(SmokeFixturesTest, FailuresAnswerTheirMaps)
{
    PlatformFixture f;
    // The fixture folder cannot be made: a file stands where the temporary folder should be.
    QDir(f.path(QStringLiteral("tmp"))).removeRecursively();
    f.writeFile(QStringLiteral("tmp"), 1);
    const ChannelMap failed = f.callMap(QStringLiteral("createSmokeTransferResources"));
    EXPECT_EQ(errorCode(failed), QStringLiteral("internal"));
    // The token is made before the folder, so the answer still carries its 32 characters although
    // no fixture is kept.
    EXPECT_EQ(failed.value(QStringLiteral("cleanupToken")).toString().size(), 32);
    EXPECT_TRUE(f.platform->smokeFixtures().isEmpty());

    f.random = [](unsigned char *, int) { return false; };
    // The random source is handed over only at a build. The file at tmp still stands in the way,
    // yet the token's message is expected: generating the token comes first and stops the call
    // there.
    f.build();
    const ChannelMap noToken = f.callMap(QStringLiteral("createSmokeTransferResources"));
    EXPECT_EQ(message(noToken), QStringLiteral("A secure platform token could not be generated."));
    EXPECT_FALSE(noToken.contains(QStringLiteral("cleanupToken")));
}
