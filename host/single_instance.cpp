/*
 * Makes sure that one program at a time runs on a data folder, and turns every later start into a
 * request to show the running one's window. claim() tries the lock files first. The start that
 * gets them becomes primary and listens on a local socket, while one that finds them held connects
 * to that socket, sends a "show" line with its startup tokens and waits for the fixed reply. The
 * socket's name comes from the data folder, and a record in that folder holds its full path for
 * starts that use another runtime folder. Locks are taken before the socket and record are
 * touched, and freed after both are removed.
 */
#include "host/single_instance.h"

#include "host/platform/host_logging.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace wendro::host {

namespace {

// A later start's request is one line: "show" and two tokens at most; anything longer is not ours.
constexpr qsizetype kMaxRequestBytes = 64 + 2 * SingleInstance::kMaxTokenBytes;
// Counted from the moment a connection is accepted, so a peer that never sends a full line cannot
// hold its socket open.
constexpr int kRequestDeadlineMs = 2000;
// Applies separately to connecting and to writing the request.
constexpr int kConnectTimeoutMs = 500;
// The running program answers on its UI thread, which may be busy building its first page.
constexpr int kReplyTimeoutMs = 3000;
constexpr unsigned long kRetryPauseMs = 100;
// The address record holds one path; a longer one is not ours.
constexpr qsizetype kMaxAddressBytes = 4096;

// Gives different spellings of an existing folder, links included, one common form, because lock
// comparison and socket name both depend on it.
QString folderKey(const QString &folder)
{
    // canonicalFilePath() is empty for a folder that does not exist, so the cleaned absolute path
    // stands in for it.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(folder).absolutePath()) : canonical;
}

// A folder of this user's that no other user can write into.
bool isPrivateFolder(const QByteArray &path, bool followLink)
{
    struct stat status {};
    const int result = followLink ? ::stat(path.constData(), &status) : ::lstat(path.constData(), &status);
    // 022 is the write bit of group and others: mode 0755 passes, 0775 does not. Read access for
    // others is accepted.
    return result == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 022) == 0;
}

// Space and newline are refused because they separate fields and end the request. Bytes from 0x80
// up fail whether char is signed (negative, so below ' ') or unsigned (above 0x7f).
bool isToken(const QByteArray &token)
{
    if (token.isEmpty() || token.size() > SingleInstance::kMaxTokenBytes)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(const QLocalSocket &socket)
{
    // The kernel fills these in, so the peer cannot claim another identity. A failed query counts
    // as a foreign user.
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
           && credentials.uid == ::geteuid();
}

} // namespace

// Unset variables give empty tokens. Nothing is validated here; showRequest() leaves out what does
// not fit.
StartupTokens StartupTokens::fromEnvironment()
{
    return {qgetenv("XDG_ACTIVATION_TOKEN"), qgetenv("DESKTOP_STARTUP_ID")};
}

// A token that isToken() refuses is dropped rather than failing the request, so the window is
// still asked for. With activation "abc" and no startup id the line is "show activation=abc\n".
// The fixed text takes at most 26 bytes, well within the 64 that kMaxRequestBytes allows beside
// the tokens.
QByteArray SingleInstance::showRequest(const StartupTokens &tokens)
{
    QByteArray request("show");
    if (isToken(tokens.activation))
        request += " activation=" + tokens.activation;
    if (isToken(tokens.startupId))
        request += " startup=" + tokens.startupId;
    return request + '\n';
}

// Strict counterpart of showRequest(): one unknown, repeated, empty or malformed field rejects the
// whole line. The fields may come in either order, and a bare "show\n" is valid and gives two
// empty tokens.
std::optional<StartupTokens> SingleInstance::parseShowRequest(const QByteArray &line)
{
    // The newline must be the last byte and the only one, so a second line sent along with the
    // first is refused.
    if (!line.endsWith('\n') || line.count('\n') != 1)
        return std::nullopt;
    const QList<QByteArray> fields = line.chopped(1).split(' ');
    if (fields.front() != "show")
        return std::nullopt;
    StartupTokens tokens;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const qsizetype equals = fields[i].indexOf('=');
        const QByteArray key = fields[i].left(equals);
        // Only the first '=' splits the field, so a token may contain more of them. A field
        // without one gets an empty value, which isToken() refuses below.
        const QByteArray value = equals < 0 ? QByteArray() : fields[i].mid(equals + 1);
        QByteArray *slot = key == "activation" ? &tokens.activation : key == "startup" ? &tokens.startupId : nullptr;
        // A slot that is already filled means the key came twice.
        if (!slot || !slot->isEmpty() || !isToken(value))
            return std::nullopt;
        *slot = value;
    }
    return tokens;
}

// The standard locations depend on the application and organization names, so those must be set
// before this is called.
SingleInstanceOptions SingleInstanceOptions::production(StartupTokens tokens)
{
    SingleInstanceOptions options;
    options.tokens = std::move(tokens);
    options.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    options.configFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return options;
}

// Prefers XDG_RUNTIME_DIR if it is absolute and private, otherwise uses "runtime" inside the data
// folder. With create false the fallback path is returned without being checked or made; with
// create true an empty result means that no usable folder exists.
QString SingleInstance::runtimeFolder(const QString &dataFolder, bool create)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && isPrivateFolder(runtime, true))
        return QFile::decodeName(runtime);
    const QString fallback = QDir(dataFolder).filePath(QStringLiteral("runtime"));
    if (!create)
        return fallback;
    if (!runtime.isEmpty())
        qCWarning(lcInstance).noquote()
            << QStringLiteral("[Host:Linux] XDG_RUNTIME_DIR 不可用，改用数据文件夹 path=") + QFile::decodeName(runtime);
    // mkdir makes only the last path component, so the data folder must exist by now; lockAll()
    // has made it when listen() gets here. An entry that already exists is examined below instead
    // of being trusted.
    const QByteArray encoded = QFile::encodeName(fallback);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // lstat does not follow links, so a link under this name is refused even if it leads to a
    // folder of this user.
    struct stat status {};
    if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return {};
    if ((status.st_mode & 0777) != 0700 && ::chmod(encoded.constData(), 0700) != 0)
        return {};
    return fallback;
}

// The name depends only on the data folder, so it is the same in every runtime folder;
// recordedServerName() relies on that. Sixteen hex digits of the hash keep the path short however
// long the data folder's path is.
QString SingleInstance::serverName(const QString &runtimeFolder, const QString &dataFolder)
{
    const QByteArray digest = QCryptographicHash::hash(folderKey(dataFolder).toUtf8(), QCryptographicHash::Sha256);
    return QDir(runtimeFolder).filePath(QStringLiteral("wendro-lan-%1.socket")
                                            .arg(QString::fromLatin1(digest.toHex().left(16))));
}

SingleInstance::SingleInstance(SingleInstanceOptions options, QObject *parent)
    : QObject(parent), _options(std::move(options))
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
    // The locks go last: a start that finds them free finds no socket of ours either.
    _locks.clear();
}

// Takes all the locks or none. Held is returned only when the data folder's lock is taken, since
// only that program can be asked to show its window; every other obstacle is Failed and ends
// claim() at once.
SingleInstance::LockResult SingleInstance::lockAll()
{
    // The data folder must stay first: the comparison with front() below tells Held from Failed.
    QStringList folders{folderKey(_options.dataFolder)};
    // When both settings lead to one folder it is locked once, as a second lock on the same file
    // would collide with our own.
    if (!_options.configFolder.isEmpty() && folderKey(_options.configFolder) != folders.front())
        folders.append(folderKey(_options.configFolder));

    // Locks gathered here are released by their destructors on an early return.
    std::vector<std::unique_ptr<QLockFile>> taken;
    for (const QString &folder : folders) {
        // Made only when missing, and then no program can be running on it.
        if (!QDir().mkpath(folder)) {
            _failure = QStringLiteral("cannot create the folder %1").arg(folder);
            return LockResult::Failed;
        }
        auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QString::fromLatin1(kLockFileName)));
        // Stale only when the process that holds it is gone, however long it has been running.
        lock->setStaleLockTime(0);
        // Does not wait; claim() does the waiting, so that it can contact the holder between
        // attempts.
        if (lock->tryLock(0)) {
            taken.push_back(std::move(lock));
            continue;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            _failure = QStringLiteral("cannot lock %1 (%2)")
                           .arg(lock->fileName(), lock->error() == QLockFile::PermissionError
                                                      ? QStringLiteral("permission denied")
                                                      : QStringLiteral("unknown error"));
            return LockResult::Failed;
        }
        qint64 pid = 0;
        QString hostName;
        QString appName;
        lock->getLockInfo(&pid, &hostName, &appName);
        if (folder == folders.front()) {
            // Kept in case claim() runs out of time; it is cleared there if a later attempt
            // succeeds.
            _failure = QStringLiteral("Wendro LAN is already running for %1 (pid %2 on %3) and does not answer")
                           .arg(folder)
                           .arg(pid)
                           .arg(hostName);
            return LockResult::Held;
        }
        // The preferences belong to a program that runs with another data folder.
        _failure = QStringLiteral("the folder %1 is in use by Wendro LAN with another data folder (pid %2 on %3)")
                       .arg(folder)
                       .arg(pid)
                       .arg(hostName);
        return LockResult::Failed;
    }
    _locks = std::move(taken);
    return LockResult::Taken;
}

// Blocks the calling thread until the outcome is known. The deadline is checked only after a full
// attempt, so even with no patience the locks and the socket are tried once, and an attempt begun
// just before the deadline can overrun it by several seconds of socket waits. Primary rests on the
// locks alone: it is returned even if listen() could not open the socket.
SingleInstance::Outcome SingleInstance::claim()
{
    QDeadlineTimer deadline(_options.patience);
    for (;;) {
        switch (lockAll()) {
        case LockResult::Taken:
            _failure.clear();
            listen();
            return Outcome::Primary;
        case LockResult::Failed:
            return Outcome::Failed;
        case LockResult::Held:
            break;
        }
        if (forwardShow()) {
            _failure.clear();
            qCInfo(lcInstance).noquote() << QStringLiteral("[Host:Linux] 程序已在运行，已请它显示窗口");
            return Outcome::Forwarded;
        }
        // The program may be starting (not listening yet) or shutting down (about to free the
        // lock): try again until the deadline.
        if (deadline.hasExpired())
            return Outcome::Failed;
        QThread::msleep(kRetryPauseMs);
    }
}

bool SingleInstance::forwardShow()
{
    // Only looked up, never made: a folder that is missing holds no socket.
    const QString folder =
        _options.runtimeFolder.isEmpty() ? runtimeFolder(_options.dataFolder, false) : _options.runtimeFolder;
    const QString own = serverName(folder, _options.dataFolder);
    if (forwardShowTo(own))
        return true;
    // The running program may have been started with a different XDG_RUNTIME_DIR, which puts its
    // socket where this start would not look.
    const QString recorded = recordedServerName();
    if (recorded.isEmpty() || recorded == own || !forwardShowTo(recorded))
        return false;
    qCInfo(lcInstance).noquote() << QStringLiteral("[Host:Linux] 经数据文件夹中的地址记录找到运行中的程序 path=") + recorded;
    return true;
}

bool SingleInstance::forwardShowTo(const QString &name)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    // Checked before anything is written, so the startup tokens go only to a program of this user.
    if (!peerIsThisUser(socket)) {
        qCWarning(lcInstance).noquote() << QStringLiteral("[Host:Linux] 单实例套接字属于其他用户，已忽略 path=") + name;
        return false;
    }
    socket.write(showRequest(_options.tokens));
    if (!socket.waitForBytesWritten(kConnectTimeoutMs))
        return false;
    QByteArray reply;
    // One deadline covers the whole reply, so a peer that sends it byte by byte cannot extend the
    // wait.
    QDeadlineTimer replyDeadline(kReplyTimeoutMs);
    while (!reply.contains('\n') && reply.size() <= kMaxRequestBytes) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(replyDeadline.remainingTime())))
            break;
        reply += socket.readAll();
    }
    // The reply must match exactly; a partial one, or one with extra bytes, counts as no answer.
    return reply == kShownReply;
}

// Returns the socket path from the address record, or an empty string if the record or the path in
// it fails a check. The path still proves nothing about a listener; forwardShowTo() finds that
// out.
QString SingleInstance::recordedServerName() const
{
    const QByteArray path = QFile::encodeName(QDir(folderKey(_options.dataFolder)).filePath(QString::fromLatin1(kAddressFileName)));
    // O_NONBLOCK keeps the open from hanging if a FIFO sits under this name, and O_NOFOLLOW
    // refuses a link.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat status {};
    QByteArray content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & 022) == 0) {
        // One byte more than allowed is requested, so that an overlong record shows by its size
        // instead of being cut to a plausible path.
        content.resize(kMaxAddressBytes + 1);
        const ssize_t got = ::read(fd, content.data(), content.size());
        content.resize(got > 0 ? got : 0);
    }
    ::close(fd);
    // The first newline must be the last byte: exactly one line, and a record without a newline is
    // refused too.
    if (content.isEmpty() || content.size() > kMaxAddressBytes || content.indexOf('\n') != content.size() - 1)
        return {};
    const QString name = QFile::decodeName(content.chopped(1));
    // Any runtime folder, but this data folder's socket name, an absolute path and a socket of this user.
    if (!name.startsWith(u'/') || QFileInfo(name).fileName() != QFileInfo(serverName(QString(), _options.dataFolder)).fileName())
        return {};
    struct stat socketStatus {};
    if (::lstat(QFile::encodeName(name).constData(), &socketStatus) != 0 || !S_ISSOCK(socketStatus.st_mode)
        || socketStatus.st_uid != ::geteuid())
        return {};
    return name;
}

// Must run only while the locks are held, because it removes whatever socket file has our name.
// Each failure is logged and leaves the program running without a way for later starts to reach
// it.
void SingleInstance::listen()
{
    const QString folder = _options.runtimeFolder.isEmpty() ? runtimeFolder(_options.dataFolder) : _options.runtimeFolder;
    if (folder.isEmpty()) {
        qCWarning(lcInstance).noquote()
            << QStringLiteral("[Host:Linux] 没有可用的运行时文件夹，再次启动无法唤起本窗口");
        return;
    }
    _serverName = serverName(folder, _options.dataFolder);
    // The limit counts encoded bytes, not characters, and equality is refused to leave room for
    // the terminating null.
    if (QFile::encodeName(_serverName).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        qCWarning(lcInstance).noquote()
            << QStringLiteral("[Host:Linux] 单实例套接字路径过长，再次启动无法唤起本窗口 path=") + _serverName;
        return;
    }
    // The lock is ours, so a socket file left there belongs to a program that died.
    QLocalServer::removeServer(_serverName);
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket *socket = _server->nextPendingConnection())
            serve(socket);
    });
    if (!_server->listen(_serverName)) {
        qCWarning(lcInstance).noquote() << QStringLiteral("[Host:Linux] 无法监听单实例套接字 path=%1 error=%2")
                                               .arg(_serverName, _server->errorString());
        // A null _server tells stopListening() that there is no socket or record to remove.
        _server.reset();
        return;
    }
    writeAddress();
}

// QSaveFile puts the record in place only at commit, so a reader never meets a half-written one.
// The owner-only mode matters because recordedServerName() refuses a record that group or others
// can write.
void SingleInstance::writeAddress()
{
    QSaveFile record(QDir(folderKey(_options.dataFolder)).filePath(QString::fromLatin1(kAddressFileName)));
    if (!record.open(QIODevice::WriteOnly) || !record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || record.write(QFile::encodeName(_serverName) + '\n') < 0 || !record.commit())
        qCWarning(lcInstance).noquote() << QStringLiteral("[Host:Linux] 无法写入单实例地址记录，其他运行时文件夹的启动找不到本程序 error=")
                                               + record.errorString();
}

// Handles one connection without blocking: the line is collected over as many readyRead signals as
// it takes, then answered or refused. The socket deletes itself on disconnect, and since it is
// also the timer's context object, the pending timeout goes with it.
void SingleInstance::serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRequestDeadlineMs, socket, [socket] {
        qCWarning(lcInstance).noquote() << QStringLiteral("[Host:Linux] 单实例请求超时，已断开");
        socket->abort();
        socket->deleteLater();
    });
    // Shared because the lambda is copied into the connection and outlives this call.
    auto buffer = std::make_shared<QByteArray>();
    auto read = [this, socket, buffer] {
        // Never holds more than kMaxRequestBytes + 1 bytes; reaching that extra byte without a
        // newline ends the wait below, and parsing then fails.
        buffer->append(socket->read(kMaxRequestBytes + 1 - buffer->size()));
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0 && buffer->size() <= kMaxRequestBytes)
            return;
        const std::optional<StartupTokens> tokens = parseShowRequest(*buffer);
        if (!tokens) {
            qCWarning(lcInstance).noquote()
                << QStringLiteral("[Host:Linux] 拒绝无法识别的单实例请求 bytes=%1").arg(buffer->size());
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The reply confirms that the request was accepted, not that the window is visible, as the
        // signal follows afterwards. disconnectFromServer() lets the written reply go out first,
        // whereas abort() would discard it.
        socket->write(kShownReply);
        socket->disconnectFromServer();
        qCInfo(lcInstance).noquote() << QStringLiteral("[Host:Linux] 再次启动请求显示窗口 activation=%1 startup=%2")
                                            .arg(tokens->activation.isEmpty() ? 0 : 1)
                                            .arg(tokens->startupId.isEmpty() ? 0 : 1);
        Q_EMIT showRequested(*tokens);
    };
    connect(socket, &QLocalSocket::readyRead, socket, read);
    // Data that arrived before the connection above was made may not raise readyRead again.
    if (socket->bytesAvailable())
        read();
}

// Does nothing when not listening, so it can be called repeatedly. It must run before the locks
// are freed; otherwise it could remove the socket and record of a program that has just taken
// over.
void SingleInstance::stopListening()
{
    if (!_server)
        return;
    _server->close();
    QLocalServer::removeServer(_serverName);
    _server.reset();
    // The lock is still ours, so the record is too.
    QFile::remove(QDir(folderKey(_options.dataFolder)).filePath(QString::fromLatin1(kAddressFileName)));
}

} // namespace wendro::host
