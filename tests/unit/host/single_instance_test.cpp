// One program per user data folder: the lock files, the local socket a later start reaches the
// running program through, what a later start leaves on disk (nothing), locks of programs that
// died, and requests that are not a later start's.
#include "host/single_instance.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

using wendro::host::SingleInstance;
using wendro::host::SingleInstanceOptions;
using wendro::host::StartupTokens;
using Outcome = SingleInstance::Outcome;
using namespace std::chrono_literals;

// Runs `work` on a thread of its own while this thread keeps serving its event loop (the
// running program's socket lives here); gives what `work` returned.
template<typename T>
T onOtherThread(std::function<T()> work)
{
    // Written by the worker and read here only after wait() has returned, so it needs no lock. The
    // optional also spares T a default constructor.
    std::optional<T> result;
    std::unique_ptr<QThread> thread(QThread::create([&] { result = work(); }));
    thread->start();
    // Blocking in wait() straight away would stop this thread's event loop, and the running
    // program could then not accept or answer the worker's connection. Timers set by a test also
    // fire from this loop.
    while (!thread->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Joins the thread before its QThread object is destroyed and before the result is read; the
    // references captured by the lambda stay valid until here.
    thread->wait();
    return *result;
}

// Every file and folder under `root`, with its size, modification time and inode.
QStringList snapshot(const QString &root)
{
    QStringList entries;
    // Hidden and System bring in dot files and, on Unix, sockets, so the running program's socket
    // file is part of the listing. The root itself is not listed, only what lies under it.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        // The inode gives away a file that was deleted and made again with the same content. A
        // subfolder's own modification time gives away an entry that was created in it and removed
        // again.
        entries << QStringLiteral("%1 %2 %3.%4 %5")
                       .arg(path)
                       .arg(status.st_size)
                       .arg(status.st_mtim.tv_sec)
                       .arg(status.st_mtim.tv_nsec)
                       .arg(status.st_ino);
    }
    // The iterator promises no order, and two snapshots are compared as whole lists.
    entries.sort();
    return entries;
}

// Gives each test a fresh temporary root, so locks, sockets and records of one test cannot meet
// those of another. The running program lives on the test's thread, and later starts are made
// through claimElsewhere().
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        QDir(_root.path()).mkpath(QStringLiteral("runtime"));
        // Mode 0700 whatever the umask was. A runtime folder that others can write to is not
        // accepted by SingleInstance::runtimeFolder(), as the last fixture test shows with a 0777
        // folder.
        QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString runtime() const { return _root.filePath(QStringLiteral("runtime")); }

    // Takes folder names relative to the temporary root and only builds the paths; it creates
    // neither folder. The runtime folder is the same for all callers, so two starts with the same
    // data folder arrive at the same socket name.
    SingleInstanceOptions options(const QString &data, const QString &config, std::chrono::milliseconds patience = 2000ms) const
    {
        SingleInstanceOptions options;
        options.dataFolder = _root.filePath(data);
        options.configFolder = _root.filePath(config);
        options.runtimeFolder = runtime();
        options.patience = patience;
        return options;
    }

    // A later start, as its own process would make it: on a thread of its own.
    std::pair<Outcome, QString> claimElsewhere(SingleInstanceOptions options)
    {
        // The options are captured by value, and the later instance is built, used and destroyed
        // on the worker thread. Whatever it claimed is therefore given up before this returns: an
        // outcome of Primary tells what happened, not that a second program still runs.
        return onOtherThread<std::pair<Outcome, QString>>([options] {
            SingleInstance later(options);
            const Outcome outcome = later.claim();
            return std::make_pair(outcome, later.failure());
        });
    }

    QTemporaryDir _root;
};

// The later start passes on what its launcher gave it, so that the running window may take the
// focus; a token that cannot be one (a space, a line end, too long) is left out, never sent.
TEST_F(SingleInstanceTest, ALaterStartAsksTheRunningOneToShowItselfAndWritesNothing)
{
    const QByteArray id = QByteArrayLiteral("launcher-1234-host-wendro_lan-7_TIME98765");
    struct Case {
        const char *what;
        StartupTokens sent;
        StartupTokens received;
    };
    // Tokens are judged one by one: with "abc\nshow" as activation and a good id, the id still
    // arrives and only the activation is empty. The two length cases sit on either side of the
    // limit: kMaxTokenBytes passes, one byte more is dropped.
    const Case cases[] = {
        {"no tokens", {}, {}},
        {"both tokens", {"a1b2-c3d4", id}, {"a1b2-c3d4", id}},
        {"an X11 id only", {{}, id}, {{}, id}},
        {"a token with a line end", {"abc\nshow", id}, {{}, id}},
        {"a token with a space", {"abc def", {}}, {}},
        {"a token too long", {QByteArray(SingleInstance::kMaxTokenBytes + 1, 'x'), {}}, {}},
        {"the longest token", {QByteArray(SingleInstance::kMaxTokenBytes, 'x'), QByteArray(SingleInstance::kMaxTokenBytes, 'y')},
         {QByteArray(SingleInstance::kMaxTokenBytes, 'x'), QByteArray(SingleInstance::kMaxTokenBytes, 'y')}},
    };
    SingleInstance running(options(QStringLiteral("data"), QStringLiteral("config")));
    ASSERT_EQ(running.claim(), Outcome::Primary) << running.failure().toStdString();
    // Taken after the claim, so the running program's own lock, socket and record belong to the
    // baseline. The later starts must not even touch their times.
    const QStringList before = snapshot(_root.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy shown(&running, &SingleInstance::showRequested);
        SingleInstanceOptions later = options(QStringLiteral("data"), QStringLiteral("config"));
        later.tokens = c.sent;

        const auto [outcome, failure] = claimElsewhere(later);

        EXPECT_EQ(outcome, Outcome::Forwarded) << failure.toStdString();
        // The worker may end while events for the running instance are still queued; this delivers
        // them before the spy is counted.
        QCoreApplication::processEvents();
        // Has to be an ASSERT, because the next line takes the first entry of the spy and there is
        // none when the signal did not come.
        ASSERT_EQ(shown.count(), 1);
        const auto received = shown.front().front().value<StartupTokens>();
        EXPECT_EQ(received.activation, c.received.activation);
        EXPECT_EQ(received.startupId, c.received.startupId);
        EXPECT_EQ(snapshot(_root.path()), before);
    }
}

// Which folders a second program shares with the running one decides what it does.
TEST_F(SingleInstanceTest, FoldersDecideWhetherASecondProgramRuns)
{
    struct Case {
        const char *data;
        const char *config;
        Outcome expected;
        const char *failureMentions;
    };
    // The data folder decides first: "data" with "config-2" is forwarded although the config
    // folder differs. "data-2" with "config" gets its own data lock, then meets the config folder
    // held by the running program, and fails.
    const Case cases[] = {
        {"data-2", "config-2", Outcome::Primary, ""},
        {"data", "config-2", Outcome::Forwarded, ""},
        // Two data folders never share one preferences file.
        {"data-2", "config", Outcome::Failed, "another data folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.data) + " " + c.config);
        // Built anew in each round, so its locks are released at the end of the round and the next
        // case starts from the same state.
        SingleInstance running(options(QStringLiteral("data"), QStringLiteral("config")));
        ASSERT_EQ(running.claim(), Outcome::Primary);
        const auto [outcome, failure] = claimElsewhere(options(QString::fromLatin1(c.data), QString::fromLatin1(c.config)));
        EXPECT_EQ(outcome, c.expected);
        EXPECT_TRUE(failure.contains(QString::fromLatin1(c.failureMentions))) << failure.toStdString();
        if (c.expected == Outcome::Failed) {
            // The lock it took on its own data folder went with it.
            EXPECT_FALSE(QFileInfo::exists(_root.filePath(QString::fromLatin1(c.data) + QStringLiteral("/instance.lock"))));
        }
    }
}

TEST_F(SingleInstanceTest, AStartDuringShutdownWaitsForTheLockAndRuns)
{
    // Held by pointer so that the timer below can destroy it, and thereby release the lock, while
    // the later start is still waiting.
    auto running = std::make_unique<SingleInstance>(options(QStringLiteral("data"), QStringLiteral("config")));
    ASSERT_EQ(running->claim(), Outcome::Primary);
    // Closes the socket but keeps the lock: the later start can neither hand over its request nor
    // become the primary yet.
    running->stopListening();
    // Fires on this thread, from the event loop that onOtherThread() serves, so the instance is
    // destroyed on the thread it lives on. With 300 ms against a patience of 10000 ms, the later
    // start has ample time left to take the lock.
    QTimer::singleShot(300, [&running] { running.reset(); });

    const auto [outcome, failure] = claimElsewhere(options(QStringLiteral("data"), QStringLiteral("config"), 10000ms));

    EXPECT_EQ(outcome, Outcome::Primary) << failure.toStdString();
    // Shows that the first instance was really gone when the later one had its outcome, so the two
    // did not both run.
    EXPECT_FALSE(running);
}

// The counterpart of the shutdown test: here the lock is never released, so the later start must
// give up once its 300 ms are over.
TEST_F(SingleInstanceTest, AProgramThatHoldsTheLockAndDoesNotAnswerEndsTheLaterStart)
{
    SingleInstance running(options(QStringLiteral("data"), QStringLiteral("config")));
    ASSERT_EQ(running.claim(), Outcome::Primary);
    running.stopListening();

    const auto [outcome, failure] = claimElsewhere(options(QStringLiteral("data"), QStringLiteral("config"), 300ms));

    EXPECT_EQ(outcome, Outcome::Failed);
    EXPECT_TRUE(failure.contains(QStringLiteral("already running"))) << failure.toStdString();
    // The later start is only a thread of this process, so the holder it names has this test's own
    // process id.
    EXPECT_TRUE(failure.contains(QString::number(QCoreApplication::applicationPid()))) << failure.toStdString();
}

// A program killed outright leaves its lock file and its socket file behind; neither stops the
// next start.
TEST_F(SingleInstanceTest, LockAndSocketOfAProgramThatDiedAreTakenOver)
{
    const SingleInstanceOptions folders = options(QStringLiteral("data"), QStringLiteral("config"));
    // options() creates nothing, and a lock file cannot be made in a folder that does not exist.
    QDir().mkpath(folders.dataFolder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit(), which runs no destructors, so QLockFile does not remove
    // its file. Its exit status tells the parent whether the lock was taken at all.
    if (child == 0) {
        QLockFile lock(folders.dataFolder + QStringLiteral("/instance.lock"));
        ::_exit(lock.tryLock(0) ? 0 : 1); // no unlock: the file stays, as after kill -9
    }
    int status = 0;
    // Reaping matters as well as waiting: until then the dead child remains as a zombie, and its
    // process id would still look like a living owner of the lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(QFileInfo::exists(folders.dataFolder + QStringLiteral("/instance.lock")));
    // An ordinary file at the very path the next program listens on stands for the leftover
    // socket; binding a local socket fails while anything exists at its path.
    QFile stale(SingleInstance::serverName(folders.runtimeFolder, folders.dataFolder));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    SingleInstance next(folders);
    ASSERT_EQ(next.claim(), Outcome::Primary) << next.failure().toStdString();
    QSignalSpy shown(&next, &SingleInstance::showRequested);
    // Primary alone would only prove that the lock was taken over. A forwarded start proves that
    // the stale file gave way to a working socket.
    EXPECT_EQ(claimElsewhere(folders).first, Outcome::Forwarded);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.count(), 1);
}

// Only a later start's one request is answered; anything else is cut off and shows nothing.
TEST_F(SingleInstanceTest, RequestsThatAreNotALaterStartsAreRefused)
{
    struct Case {
        QByteArray request;
        QByteArray reply;
        int shows;
    };
    const QByteArray shownReply(SingleInstance::kShownReply);
    // The two tokens may come in either order, but each at most once, with a value, after exactly
    // one space, and in a single line. The 4096 bytes without a line end must not be answered
    // either.
    const Case cases[] = {
        {QByteArray(SingleInstance::kShowRequest), shownReply, 1},
        {QByteArrayLiteral("show startup=id_TIME1 activation=tok\n"), shownReply, 1},
        {QByteArrayLiteral("hello\n"), {}, 0},
        {QByteArrayLiteral("show\nshow\n"), {}, 0},
        {QByteArray(4096, 'x'), {}, 0},
        {QByteArrayLiteral("show activation=\n"), {}, 0},
        {QByteArrayLiteral("show activation=a activation=b\n"), {}, 0},
        {QByteArrayLiteral("show colour=red\n"), {}, 0},
        {QByteArrayLiteral("show activation\n"), {}, 0},
        {QByteArrayLiteral("show  activation=a\n"), {}, 0},
        {QByteArrayLiteral("show activation=a\tb\n"), {}, 0},
        {"show activation=" + QByteArray(SingleInstance::kMaxTokenBytes + 1, 'x') + "\n", {}, 0},
        {QByteArrayLiteral("shows\n"), {}, 0},
    };
    const SingleInstanceOptions folders = options(QStringLiteral("data"), QStringLiteral("config"));
    SingleInstance running(folders);
    ASSERT_EQ(running.claim(), Outcome::Primary);
    // The requests are written to the socket by hand, since a real later start drops bad tokens
    // before sending and would never put the receiving side to the test.
    const QString name = SingleInstance::serverName(folders.runtimeFolder, folders.dataFolder);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.left(16).toStdString());
        QSignalSpy shown(&running, &SingleInstance::showRequested);
        const QByteArray reply = onOtherThread<QByteArray>([&] {
            // Created on the worker thread because its waitFor calls block, while the server has
            // to keep running on the test's thread.
            QLocalSocket socket;
            socket.connectToServer(name);
            // The text returned here equals no expected reply, so a failed connection cannot pass
            // for a refusal, which is expected to give an empty one.
            if (!socket.waitForConnected(2000))
                return QByteArrayLiteral("<no connection>");
            socket.write(c.request);
            socket.waitForBytesWritten(2000);
            QByteArray received;
            // Ends when the other side closes the connection or stays silent for three seconds.
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(3000))
                received += socket.readAll();
            // Picks up bytes that arrived together with the disconnect, when the loop's state
            // check already fails.
            received += socket.readAll();
            return received;
        });
        QCoreApplication::processEvents();
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(shown.count(), c.shows);
    }
}

// A start whose runtime folder is not the running program's (another XDG_RUNTIME_DIR) finds it
// through the address the program records in the data folder, and only through a record and a
// socket of this user's that bear this data folder's socket name.
TEST_F(SingleInstanceTest, AStartWithAnotherRuntimeFolderFindsTheRunningOneThroughItsRecord)
{
    const SingleInstanceOptions folders = options(QStringLiteral("data"), QStringLiteral("config"));
    const QString record = folders.dataFolder + QStringLiteral("/") + QString::fromLatin1(SingleInstance::kAddressFileName);
    const QString elsewhere = _root.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    const QString ownName = SingleInstance::serverName(runtime(), folders.dataFolder);
    // The right socket name, but in another folder and on a file that is no socket, so only the
    // file's type can give it away.
    const QString plainFile = SingleInstance::serverName(elsewhere, folders.dataFolder);
    QFile(plainFile).open(QIODevice::WriteOnly);
    // A real listening socket of the same user whose name does not belong to the data folder, so
    // only the name can give it away.
    QLocalServer decoy;
    ASSERT_TRUE(decoy.listen(elsewhere + QStringLiteral("/decoy.socket")));
    // Removes the old entry first, so that a new file is made instead of writing through what was
    // there, and sets the permissions last so that the umask has no say in them.
    const auto write = [&](const QString &path, const QByteArray &content, QFileDevice::Permissions permissions) {
        QFile::remove(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QFile::setPermissions(path, permissions);
    };
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    struct Case {
        const char *what;
        std::function<void()> tamper;
        Outcome expected;
    };
    // Each bad record departs from the good one in one respect, so a failing case points at one
    // check. The missing line end, for example, comes with the right path and the right
    // permissions.
    const Case cases[] = {
        {"as the program wrote it", [] {}, Outcome::Forwarded},
        {"missing", [&] { QFile::remove(record); }, Outcome::Failed},
        {"naming a plain file of the socket's name", [&] { write(record, QFile::encodeName(plainFile) + '\n', ownerOnly); }, Outcome::Failed},
        {"naming a socket of another name", [&] { write(record, QFile::encodeName(decoy.fullServerName()) + '\n', ownerOnly); }, Outcome::Failed},
        {"a relative path", [&] { write(record, QFile::encodeName(QDir(_root.path()).relativeFilePath(ownName)) + '\n', ownerOnly); }, Outcome::Failed},
        {"without its line end", [&] { write(record, QFile::encodeName(ownName), ownerOnly); }, Outcome::Failed},
        {"writable by the group", [&] { write(record, QFile::encodeName(ownName) + '\n', ownerOnly | QFileDevice::WriteGroup); }, Outcome::Failed},
        {"a link to a good record", [&] {
             // The link's target has good content and owner-only permissions, which leaves the
             // link itself as the only ground for refusal.
             write(elsewhere + QStringLiteral("/good"), QFile::encodeName(ownName) + '\n', ownerOnly);
             QFile::remove(record);
             QFile::link(elsewhere + QStringLiteral("/good"), record);
         }, Outcome::Failed},
    };
    // Same data folder, other runtime folder: the socket name this start works out for itself
    // leads nowhere, and the record is its only way to the running program.
    SingleInstanceOptions later = folders;
    later.runtimeFolder = _root.filePath(QStringLiteral("other-runtime"));
    QDir().mkpath(later.runtimeFolder);
    later.patience = 300ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new claim in each round writes a new record, which undoes the tampering of the round
        // before.
        SingleInstance running(folders);
        ASSERT_EQ(running.claim(), Outcome::Primary);
        ASSERT_TRUE(QFileInfo(record).isFile());
        c.tamper();
        QSignalSpy shown(&running, &SingleInstance::showRequested);
        // The outcome alone would not show that the later start had connected to the decoy before
        // giving up; this spy does.
        QSignalSpy decoyed(&decoy, &QLocalServer::newConnection);
        const auto [outcome, failure] = claimElsewhere(later);
        EXPECT_EQ(outcome, c.expected) << failure.toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(shown.count(), c.expected == Outcome::Forwarded ? 1 : 0);
        EXPECT_EQ(decoyed.count(), 0);
        if (c.expected == Outcome::Failed)
            EXPECT_TRUE(failure.contains(QStringLiteral("already running"))) << failure.toStdString();
        // A program that stops listening takes its record away.
        running.stopListening();
        // Checked in each round, so it also holds for records that were replaced, linked or
        // already removed.
        EXPECT_FALSE(QFileInfo::exists(record));
    }
}

// The socket's folder: the user's runtime folder when it is one, else a 0700 folder in the data
// folder (never a name under /tmp that someone else could have made first).
TEST_F(SingleInstanceTest, RuntimeFolderIsTheUsersOwnOrAPrivateFolderInTheDataFolder)
{
    const QString data = _root.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    const QString shared = _root.filePath(QStringLiteral("shared"));
    QDir().mkpath(shared);
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    // Expected whenever the variable is unset, relative, names a folder open to others, or names
    // one that does not exist.
    const QString fallback = data + QStringLiteral("/runtime");
    struct Case {
        std::optional<QString> variable;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {QStringLiteral("relative/run"), fallback},
        {shared, fallback},
        {_root.filePath(QStringLiteral("absent")), fallback},
        {runtime(), runtime()},
    };
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // qgetenv() gives an empty array both for an unset and for an empty variable; this keeps them
    // apart so that the environment can be put back as it was.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable.value_or(QStringLiteral("<unset>")).toStdString());
        if (c.variable)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*c.variable));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(SingleInstance::runtimeFolder(data, false), c.expected);
        EXPECT_EQ(SingleInstance::runtimeFolder(data), c.expected);
        if (c.expected == fallback) {
            struct stat status {};
            // After the calls above the fallback folder must exist. lstat() looks at the entry
            // itself, so a link would not be mistaken for its target.
            ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0700u);
            ::chmod(QFile::encodeName(fallback).constData(), 0755); // put right again next time
        }
    }
    if (wasSet)
        qputenv("XDG_RUNTIME_DIR", saved);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

// Works on path strings alone; none of these folders needs to exist.
TEST(SingleInstanceNameTest, TheSocketIsNamedAfterTheDataFolder)
{
    const QString a = SingleInstance::serverName(QStringLiteral("/run/user/1000"), QStringLiteral("/home/a/.local/share/wendro/wendro-lan"));
    EXPECT_TRUE(a.startsWith(QStringLiteral("/run/user/1000/wendro-lan-")));
    EXPECT_TRUE(a.endsWith(QStringLiteral(".socket")));
    // Sixteen characters stand between the prefix and the suffix: 33 characters without them, 49
    // in all.
    EXPECT_EQ(a.size(), QStringLiteral("/run/user/1000/wendro-lan-.socket").size() + 16);
    // A doubled or trailing slash still means the same folder, so it must lead to the same socket;
    // otherwise two starts on one folder would miss each other.
    EXPECT_EQ(a, SingleInstance::serverName(QStringLiteral("/run/user/1000"), QStringLiteral("/home/a/.local/share/wendro//wendro-lan/")));
    // Both folders end in wendro-lan, so the sixteen characters have to depend on the whole path
    // and not just on its last part.
    EXPECT_NE(a, SingleInstance::serverName(QStringLiteral("/run/user/1000"), QStringLiteral("/home/b/.local/share/wendro/wendro-lan")));
}

} // namespace
