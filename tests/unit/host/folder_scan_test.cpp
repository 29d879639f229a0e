// The folder scan over small fixtures: what is listed, what is refused, the size limit, times
// and the order of the result.
#include "platform_test_support.h"

#include "host/platform/folder_scan.h"
#include "host/platform/stable_platform_error.h"
#include "support/unprivileged.h"

#include <QRegularExpression>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wendro::host;
using namespace wendro::host::test;
using wendro::test::Account;
using wendro::test::accountNamed;
using wendro::test::runUnprivileged;

namespace {

// Gives `path` and everything below it to `user`.
void chownTree(const QString &path, const Account &user)
{
    const std::string top = QFile::encodeName(path).toStdString();
    // lchown changes a link itself and not its target, so nothing outside the tree changes hands.
    // The top is done separately because the iterator gives only what lies below it.
    ASSERT_EQ(::lchown(top.c_str(), user.uid, user.gid), 0) << top;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
}

// Each test scans "root" inside its own temporary folder, so a test can delete and remake the
// scanned folder while the temporary one stays. The members are public because the lambdas in the
// case tables reach them through a FolderScanTest reference.
class FolderScanTest : public ::testing::Test {
public:
    QString root() const { return dir.filePath(QStringLiteral("root")); }
    QString at(const QString &relative) const { return root() + QLatin1Char('/') + relative; }
    // Makes a file of `size` bytes, creating its parent folders first, so "sub/.git/config" needs
    // no folder() call. The data is flushed when `out` is destroyed, before any scan looks at the
    // size.
    void file(const QString &relative, qint64 size = 1)
    {
        QDir().mkpath(QFileInfo(at(relative)).absolutePath());
        QFile out(at(relative));
        // A failed assertion ends only this helper: the failure is recorded and the calling test
        // goes on.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, 'z'));
    }
    void folder(const QString &relative) { ASSERT_TRUE(QDir().mkpath(at(relative))); }
    // The host error of a scan that must fail.
    std::pair<QString, QString> failure(std::int64_t maxBytes = 1 << 30)
    {
        // Turns the outcome of a scan into a pair that a test can compare in one step. The default
        // limit of 1 << 30 bytes is far above what the fixtures hold, so size does not interfere
        // unless a test passes its own limit.
        try {
            FolderScan::scanFolder(root(), maxBytes);
        } catch (const StablePlatformError &error) {
            return {error.code(), error.message()};
        } catch (const std::exception &error) {
            // An exception of another kind becomes the code "system" with its own text, so it
            // shows up as a mismatch in the comparison.
            return {QStringLiteral("system"), QString::fromUtf8(error.what())};
        }
        // "none" means that the scan accepted the folder.
        return {QStringLiteral("none"), QString()};
    }
    // The item and reason a failing scan names.
    std::pair<QString, QString> named()
    {
        // Runs a scan of its own, separate from failure(). Only StablePlatformError carries an
        // item and a reason; another exception leaves this helper and fails the test.
        try {
            FolderScan::scanFolder(root(), 1 << 30);
        } catch (const StablePlatformError &error) {
            return {error.item(), error.reason()};
        }
        return {QStringLiteral("none"), QString()};
    }
    // failure() in a child process that runs as `user`, with no supplementary groups.
    std::pair<QString, QString> failureAs(const Account &user)
    {
        QByteArray out;
        const int code = runUnprivileged(
            [this](QByteArray &output) {
                // Only bytes come back from the child, so the pair travels as the code, a newline
                // and the message.
                const auto [code, text] = failure();
                output = code.toUtf8() + '\n' + text.toUtf8();
                return 0;
            },
            &out, user);
        // The code "test" keeps trouble with the child apart from a result of the scan.
        if (code != 0)
            return {QStringLiteral("test"), QStringLiteral("the child ended with code %1").arg(code)};
        // The first newline ends the code, and later ones would stay in the message. For
        // "folder_unreadable" the split is at 17: the first 17 bytes are the code and the text
        // starts at 18.
        const qsizetype split = out.indexOf('\n');
        return {QString::fromUtf8(out.left(split)), QString::fromUtf8(out.mid(split + 1))};
    }
    QStringList paths(const FolderScanResult &result)
    {
        // Keeps the order of the result, so comparing this list also checks the sorting.
        QStringList list;
        for (const FolderSourceFile &f : result.files)
            list << f.relativePath;
        return list;
    }

    void SetUp() override { QDir().mkpath(root()); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(FolderScanTest, EmptyFolder)
{
    // An empty folder is a valid pick: it gives empty lists and a total of 0, not an error.
    const FolderScanResult result = FolderScan::scanFolder(root(), 1);
    EXPECT_TRUE(result.directories.isEmpty());
    EXPECT_TRUE(result.files.isEmpty());
    EXPECT_EQ(result.totalBytes, 0);
}

TEST_F(FolderScanTest, ListsHiddenItemsAndNestedFoldersSorted)
{
    file(QStringLiteral(".hidden"), 3);
    file(QStringLiteral("sub/.git/config"), 4);
    file(QStringLiteral("sub/b.bin"), 5);
    folder(QStringLiteral("empty"));
    // The files add up to 3 + 4 + 5 = 12 bytes, exactly the limit, which must still be accepted.
    const FolderScanResult result = FolderScan::scanFolder(root(), 12);
    // Folders that exist only as parents of files are listed as well, each with its path from the
    // root; the root itself is not. Files and folders are sorted in separate lists.
    EXPECT_EQ(result.directories, (QStringList{QStringLiteral("empty"), QStringLiteral("sub"), QStringLiteral("sub/.git")}));
    EXPECT_EQ(paths(result), (QStringList{QStringLiteral(".hidden"), QStringLiteral("sub/.git/config"), QStringLiteral("sub/b.bin")}));
    EXPECT_EQ(result.totalBytes, 12);
    EXPECT_EQ(result.files[2].sizeBytes, 5);
    EXPECT_EQ(result.files[2].mediaType, QStringLiteral("application/octet-stream"));

    const ChannelMap map = FolderScan::folderSourceResponse(QStringLiteral("root"), QStringLiteral("tok"), result);
    // List equality includes order, so this fixes the order of the keys and not just their
    // presence. A map sorted by key would put "directories" first.
    EXPECT_EQ(map.keys(), (QStringList{QStringLiteral("displayName"), QStringLiteral("sourceToken"), QStringLiteral("sizeBytes"),
                                       QStringLiteral("directories"), QStringLiteral("files")}));
    EXPECT_EQ(map.value(QStringLiteral("sizeBytes")), ChannelValue(12));
    const ChannelMap first = map.value(QStringLiteral("files")).toList().first().toMap();
    EXPECT_EQ(first.keys(), (QStringList{QStringLiteral("relativePath"), QStringLiteral("sizeBytes"),
                                         QStringLiteral("modifiedUnixMs"), QStringLiteral("mediaType")}));
}

TEST_F(FolderScanTest, RefusedItemsTable)
{
    // Each row puts one kind of refused item into an otherwise empty root and gives the code and
    // the message that the scan must fail with.
    struct Case {
        const char *name;
        std::function<void(FolderScanTest &)> make;
        const char *code;
        const char16_t *message;
    };
    const char16_t *unreadable = u"文件夹包含无法读取的项目。";
    const Case cases[] = {
        {"link to a file inside",
         [](FolderScanTest &t) {
             // The target is relative and lies inside the scanned folder, yet the link is refused:
             // where it leads makes no difference.
             t.file(QStringLiteral("a.txt"));
             ASSERT_EQ(::symlink("a.txt", QFile::encodeName(t.at(QStringLiteral("link"))).constData()), 0);
         },
         "folder_contains_symlink", u"文件夹包含不支持的符号链接。"},
        {"dangling link in a subfolder",
         [](FolderScanTest &t) {
             t.folder(QStringLiteral("d"));
             // The target does not exist, so this passes only if the link itself is examined and
             // not what it points to. It also lies one level down, which shows that subfolders get
             // the same check.
             ASSERT_EQ(::symlink("/nowhere", QFile::encodeName(t.at(QStringLiteral("d/link"))).constData()), 0);
         },
         "folder_contains_symlink", u"文件夹包含不支持的符号链接。"},
        {"link to a folder",
         [](FolderScanTest &t) {
             ASSERT_EQ(::symlink("/tmp", QFile::encodeName(t.at(QStringLiteral("tmp"))).constData()), 0);
         },
         "folder_contains_symlink", u"文件夹包含不支持的符号链接。"},
        {"named pipe",
         [](FolderScanTest &t) { ASSERT_EQ(::mkfifo(QFile::encodeName(t.at(QStringLiteral("pipe"))).constData(), 0600), 0); },
         "folder_unreadable", unreadable},
        {"socket",
         [](FolderScanTest &t) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // Zeroed first, so the path copied below is followed by a null byte.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray path = QFile::encodeName(t.at(QStringLiteral("sock")));
             // sun_path is a short fixed array, and a long temporary path could overrun it in the
             // memcpy. The strict comparison leaves room for the final null.
             ASSERT_LT(path.size(), static_cast<qsizetype>(sizeof address.sun_path));
             std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
             // bind() creates the socket's entry in the folder. Closing the descriptor does not
             // remove it, so the scan still finds it.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
             ::close(fd);
         },
         "folder_unreadable", unreadable},
        {"name not valid UTF-8",
         [](FolderScanTest &t) {
             // The bytes 0xFF and 0xFE cannot occur in UTF-8. The name is built as raw bytes and
             // opened with the system call because a QString could not carry them unchanged.
             const QByteArray path = QFile::encodeName(t.root()) + "/bad-\xff\xfe.txt";
             const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         "folder_unreadable", unreadable},
        {"backslash in a name", [](FolderScanTest &t) { t.file(QStringLiteral("a\\b.txt")); }, "invalid_input",
         u"文件夹相对路径无效。"},
        {"blank name", [](FolderScanTest &t) { t.file(QStringLiteral("d/  ")); }, "invalid_input",
         u"The destination file name is invalid."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from an empty root; an item left from the row before could be refused
        // first and hide the result of this one.
        std::filesystem::remove_all(QFile::encodeName(root()).toStdString());
        QDir().mkpath(root());
        c.make(*this);
        const auto [code, text] = failure();
        EXPECT_EQ(code, QString::fromLatin1(c.code));
        EXPECT_EQ(text, QString::fromUtf16(c.message));
    }
}

TEST_F(FolderScanTest, RefusalsNameTheItemAndTheReason)
{
    // Here the error must also say which item was refused, as a path from the root, and why, as a
    // short reason word.
    struct Case {
        const char *name;
        std::function<void(FolderScanTest &)> make;
        const char *code;
        QString item;
        const char *reason;
    };
    // The same visible name in two spellings: 4 UTF-16 units with U+00E9, 5 with "e" and U+0301.
    // They are different bytes on disk, so both can exist side by side, but they are equal once
    // composed. Keep the escapes, since an editor may turn one spelling into the other.
    const QString composed = QString::fromUtf16(u"caf\u00E9");
    const QString decomposed = QString::fromUtf16(u"cafe\u0301");
    const Case cases[] = {
        {"named pipe",
         [](FolderScanTest &t) {
             t.folder(QStringLiteral("sub"));
             ASSERT_EQ(::mkfifo(QFile::encodeName(t.at(QStringLiteral("sub/pipe"))).constData(), 0600), 0);
         },
         "folder_unreadable", QStringLiteral("sub/pipe"), "fifo"},
        {"socket",
         [](FolderScanTest &t) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray path = QFile::encodeName(t.at(QStringLiteral("sock")));
             std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
             ::close(fd);
         },
         "folder_unreadable", QStringLiteral("sock"), "socket"},
        {"name not valid UTF-8",
         [](FolderScanTest &t) {
             t.folder(QStringLiteral("d"));
             // The single bad byte must come back as one U+FFFD in the item, so that the name can
             // still be shown.
             const QByteArray path = QFile::encodeName(t.root()) + "/d/bad-\xff.txt";
             const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         "folder_unreadable", QString::fromUtf16(u"d/bad-\uFFFD.txt"), "not_utf8"},
        {"folders in both Unicode forms",
         [&](FolderScanTest &t) {
             // The files inside have different names, so the clash can only come from the two
             // folder names. The item is then the folder, not a file in it.
             t.file(composed + QStringLiteral("/a.txt"));
             t.file(decomposed + QStringLiteral("/b.txt"));
         },
         "invalid_input", composed, "unicode_forms"},
        {"files in both Unicode forms",
         [&](FolderScanTest &t) {
             t.file(QStringLiteral("x/") + composed);
             t.file(QStringLiteral("x/") + decomposed);
         },
         "invalid_input", QStringLiteral("x/") + composed, "unicode_forms"},
        {"a file and a folder in both Unicode forms",
         [&](FolderScanTest &t) {
             // A file and a folder clash too, so names have to be compared across both kinds and
             // not only within each list.
             t.file(QStringLiteral("x/") + composed);
             t.folder(QStringLiteral("x/") + decomposed);
         },
         "invalid_input", QStringLiteral("x/") + composed, "unicode_forms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(QFile::encodeName(root()).toStdString());
        QDir().mkpath(root());
        c.make(*this);
        EXPECT_EQ(failure().first, QString::fromLatin1(c.code));
        // A second scan of the unchanged tree. For the Unicode rows either spelling passes,
        // because the decomposed name composes to the item in the table.
        const auto [item, reason] = named();
        // Of two forms the one sorted second is named; the readdir order decides nothing.
        if (std::string(c.reason) == "unicode_forms")
            EXPECT_TRUE(item == c.item || item.normalized(QString::NormalizationForm_C) == c.item) << item.toStdString();
        else
            EXPECT_EQ(item, c.item);
        EXPECT_EQ(reason, QString::fromLatin1(c.reason));
    }
}

TEST_F(FolderScanTest, UnreadableMemberIsRefusedAtThePick)
{
    // A readable neighbour, so that the refusal has to single out d/secret.txt.
    file(QStringLiteral("ok.txt"));
    file(QStringLiteral("d/secret.txt"));
    ASSERT_EQ(::chmod(QFile::encodeName(at(QStringLiteral("d/secret.txt"))).constData(), 0), 0);
    // QTemporaryDir makes its folder accessible to its owner alone. It is opened, like the folders
    // below it, so that the child can reach the secret file and fails there and not on the way.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ::chmod(QFile::encodeName(at(QStringLiteral("d"))).constData(), 0755);
    const QString folder = root();
    // The scan runs in an unprivileged child because mode 0 does not stop root from reading. The
    // returned number tells what happened: 0 for the expected refusal, 1 when the scan accepted
    // the folder, 2 for another code, item or reason, 3 for another exception.
    const int code = runUnprivileged([folder] {
        try {
            FolderScan::scanFolder(folder, 1 << 30);
        } catch (const StablePlatformError &error) {
            return error.code() == QStringLiteral("source_unreadable") && error.item() == QStringLiteral("d/secret.txt")
                    && error.reason() == QStringLiteral("unreadable")
                ? 0
                : 2;
        } catch (...) {
            return 3;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(FolderScanTest, MissingRootAndUnreadableSubfolder)
{
    std::filesystem::remove_all(QFile::encodeName(root()).toStdString());
    // A missing root and a locked subfolder share the code "folder_unreadable"; only the message
    // tells them apart.
    EXPECT_EQ(failure(), std::make_pair(QStringLiteral("folder_unreadable"), QStringLiteral("无法枚举所选文件夹。")));
    QDir().mkpath(root());
    file(QStringLiteral("locked/a.txt"));
    // Permissions do not stop root: as root, the scan runs in a child that has become "nobody",
    // over a tree that "nobody" owns.
    const bool asRoot = ::geteuid() == 0;
    // Set only when running as root, and read only in that case.
    std::optional<Account> nobody;
    if (asRoot) {
        nobody = accountNamed("nobody");
        if (!nobody)
            GTEST_SKIP() << "running as root, and there is no user \"nobody\" to give the scan up to";
        // The whole temporary folder is handed over, not just root(), because its owner alone may
        // enter it. The macro ends the test if an assertion inside the helper failed.
        ASSERT_NO_FATAL_FAILURE(chownTree(dir.path(), *nobody));
    }
    // Mode 0 shuts out the owner as well, so the root can be listed but "locked" cannot.
    ASSERT_EQ(::chmod(QFile::encodeName(at(QStringLiteral("locked"))).constData(), 0), 0);
    // The result is stored first and compared only after the mode is restored, so that the
    // temporary folder can be cleaned up whatever the comparison says.
    const auto result = asRoot ? failureAs(*nobody) : failure();
    ::chmod(QFile::encodeName(at(QStringLiteral("locked"))).constData(), 0700);
    EXPECT_EQ(result, std::make_pair(QStringLiteral("folder_unreadable"), QStringLiteral("文件夹内容读取不完整。")));
}

TEST_F(FolderScanTest, SizeLimitAtTheEdges)
{
    file(QStringLiteral("a"), 10);
    file(QStringLiteral("b/c"), 5);
    struct Case {
        std::int64_t maxBytes;
        bool accepted;
    };
    // The files hold 10 + 5 = 15 bytes, so 15 is the smallest accepted limit and 14 the largest
    // refused one. A limit of 9 is already below the first file alone. The largest 64-bit value
    // would expose a check that overflows by adding to the limit.
    const Case cases[] = {{15, true}, {16, true}, {14, false}, {9, false}, {std::numeric_limits<std::int64_t>::max(), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxBytes);
        if (c.accepted) {
            EXPECT_EQ(FolderScan::scanFolder(root(), c.maxBytes).totalBytes, 15);
        } else {
            EXPECT_EQ(failure(c.maxBytes), std::make_pair(QStringLiteral("file_too_large"), QStringLiteral("所选文件夹超过大小上限。")));
        }
    }
}

TEST_F(FolderScanTest, ModificationTimes)
{
    struct Case {
        const char *name;
        time_t seconds;
        long nanoseconds;
        std::int64_t expectedMs;
    };
    // Milliseconds are cut, not rounded: 123456789 ns adds 123 to 1700000000000. Times before 1970
    // become 0, also when only the sum is negative: -1 s + 500000000 ns is -500 ms.
    const Case cases[] = {
        {"modern", 1700000000, 123456789, 1700000000123},
        {"epoch", 0, 0, 0},
        {"1969", -86400, 0, 0},
        {"half a second before 1970", -1, 500000000, 0},
        {"1901", -2147483000, 0, 0},
    };
    for (const Case &c : cases) {
        const QString name = QString::fromLatin1(c.name);
        file(name);
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        const struct timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(at(name)).constData(), times, 0), 0);
    }
    const FolderScanResult result = FolderScan::scanFolder(root(), 100);
    for (const Case &c : cases) {
        // The result is sorted by path and not in table order, so each file is looked up by its
        // name.
        const auto it = std::find_if(result.files.begin(), result.files.end(),
                                     [&](const FolderSourceFile &f) { return f.relativePath == QString::fromLatin1(c.name); });
        ASSERT_NE(it, result.files.end());
        EXPECT_EQ(it->modifiedUnixMs, c.expectedMs) << c.name;
    }
}

TEST_F(FolderScanTest, OrderIsByScalarValuesOfComposedForms)
{
    file(QStringLiteral("B.txt"));
    file(QStringLiteral("a.txt"));
    file(QStringLiteral("a/b.txt"));
    file(QStringLiteral("a-b.txt"));
    // The slash is compared like any other character of the path: "-" (0x2D), "." (0x2E) and "/"
    // (0x2F) decide the order of the last three. "B" (0x42) comes before "a" (0x61), so case is
    // not folded.
    EXPECT_EQ(paths(FolderScan::scanFolder(root(), 100)),
              (QStringList{QStringLiteral("B.txt"), QStringLiteral("a-b.txt"), QStringLiteral("a.txt"), QStringLiteral("a/b.txt")}));

    const QString fullwidthA = QString::fromUtf16(u"\uFF21");   // one UTF-16 unit, 0xFF21
    const QString emoji = QString::fromUtf16(u"\U0001F600");     // surrogates from 0xD83D
    const QString decomposedE = QString::fromUtf16(u"e\u0301");  // composes to U+00E9
    struct Case {
        QString left;
        QString right;
        bool less;
    };
    // By scalar value 0xFF21 is less than 0x1F600, although the emoji's first UTF-16 unit, 0xD83D,
    // is less than 0xFF21. The two spellings of U+00E9 count as equal, so neither is less than the
    // other.
    const Case cases[] = {
        {fullwidthA, emoji, true}, // UTF-16 units would put the emoji first
        {emoji, fullwidthA, false},
        {QStringLiteral("f"), decomposedE, true}, // compared as U+00E9, not as "e"
        {decomposedE, QString::fromUtf16(u"\u00E9"), false},
        {QStringLiteral("B"), QStringLiteral("a"), true},
        {QStringLiteral("a-b"), QStringLiteral("a/b"), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FolderScan::scalarLess(c.left, c.right), c.less) << c.left.toStdString() << " < " << c.right.toStdString();

    std::filesystem::remove_all(QFile::encodeName(root()).toStdString());
    QDir().mkpath(root());
    // Created in an order unlike the expected one, so the listing has to come from sorting.
    file(emoji);
    file(fullwidthA);
    file(decomposedE);
    file(QStringLiteral("f"));
    folder(emoji + QStringLiteral("-dir"));
    folder(fullwidthA + QStringLiteral("-dir"));
    const FolderScanResult mixed = FolderScan::scanFolder(root(), 100);
    // The order follows 0x66, 0xE9, 0xFF21, 0x1F600. The second path is still the decomposed
    // spelling: composing serves the comparison, while the result keeps the name as it is on disk.
    EXPECT_EQ(paths(mixed), (QStringList{QStringLiteral("f"), decomposedE, fullwidthA, emoji}));
    EXPECT_EQ(mixed.directories, (QStringList{fullwidthA + QStringLiteral("-dir"), emoji + QStringLiteral("-dir")}));
}

namespace {

// Global because a Qt message handler is a plain function and cannot carry a list of its own.
QStringList g_captured;

void capture(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    // Only the scan's own category is kept; other messages logged meanwhile are dropped.
    if (QByteArrayView(context.category) == "wendro.host.folderscan")
        g_captured.append(text);
}

// The scan's log lines with their numbers masked, so that times do not matter.
QStringList scanLines(const QString &root)
{
    // A test may call this more than once, and each call must return only its own lines.
    g_captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    FolderScan::scanFolder(root, 100);
    qInstallMessageHandler(previous);
    QStringList lines;
    // Each line is a copy, so masking leaves the captured list alone. "elapsedMs=12" becomes
    // "elapsedMs=#", while counts and sizes stay exact.
    for (QString line : std::as_const(g_captured))
        lines.append(line.replace(QRegularExpression(QStringLiteral("(elapsedMs|sortMs)=\\d+")), QStringLiteral("\\1=#")));
    return lines;
}

} // namespace

TEST_F(FolderScanTest, ProgressLines)
{
    const QString s1 = QStringLiteral("[FolderPicker:Linux] 开始枚举文件夹目录项");
    const QString s4 = QStringLiteral("[FolderPicker:Linux] 目录项排序完成：sortMs=# elapsedMs=#");
    // With nothing to list there is no progress line, just the start, the totals and the end of
    // sorting.
    EXPECT_EQ(scanLines(root()),
              (QStringList{s1, QStringLiteral("[FolderPicker:Linux] 目录项枚举完成，开始排序：files=0 directories=0 sizeBytes=0 elapsedMs=#"), s4}));
    file(QStringLiteral("only.txt"), 4);
    // The first entry already brings a progress line, between the start and the totals, and its
    // counts include that entry.
    EXPECT_EQ(scanLines(root()),
              (QStringList{s1, QStringLiteral("[FolderPicker:Linux] 扫描中：entries=1 files=1 directories=0 sizeBytes=4 elapsedMs=#"),
                           QStringLiteral("[FolderPicker:Linux] 目录项枚举完成，开始排序：files=1 directories=0 sizeBytes=4 elapsedMs=#"), s4}));
}
