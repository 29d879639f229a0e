#pragma once

// One running program per user data folder. The first start takes a lock file in the data
// folder (and one in the configuration folder, which holds the preferences) and listens on a
// local socket named after the data folder; a later start for the same folders finds the lock
// held, asks the running program to show its window over that socket and ends, having written
// nothing. The running program also records its socket's path in the data folder, so that a
// start whose runtime folder differs (another XDG_RUNTIME_DIR, as from a different session
// manager or a `su -`) still finds it. A lock left by a program that died (kill -9) belongs to
// no living process and is taken over.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace wendro::host {

// What a launcher hands a program it starts so that the program's window may take the focus,
// and the launcher can end its "starting" feedback once the window shows.
struct StartupTokens {
    QByteArray activation; // XDG_ACTIVATION_TOKEN (Wayland's xdg-activation)
    QByteArray startupId;  // DESKTOP_STARTUP_ID (X11 startup notification)

    // Read from the environment of this process.
    static StartupTokens fromEnvironment();
    bool operator==(const StartupTokens &) const = default;
};

struct SingleInstanceOptions {
    // Where the program keeps its databases and key; the instance is keyed on it.
    QString dataFolder;
    // Where the program keeps its preferences; locked too, so that two data folders never
    // share one preferences file.
    QString configFolder;
    // The folder of the socket: the user's runtime folder, or the fallback runtimeFolder() picks.
    QString runtimeFolder;
    // How long a later start keeps trying to reach the running program (which may be starting
    // up, or shutting down and about to free the lock) before it gives up.
    std::chrono::milliseconds patience{12000};
    // What a later start passes to the running program with its request to show the window.
    StartupTokens tokens;

    // The program's own folders from QStandardPaths, the runtime folder from runtimeFolder(),
    // and the tokens given, which must be read from the environment before the application
    // object exists: Qt's X11 plugin takes DESKTOP_STARTUP_ID out of it when it starts.
    static SingleInstanceOptions production(StartupTokens tokens);
};

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        Primary,   // this process is the program for these folders
        Forwarded, // the running program was asked to show itself; this process ends with 0
        Failed,    // neither; failure() says why; this process ends with 1
    };

    static constexpr const char *kLockFileName = "instance.lock";
    // In the data folder while the program listens: its socket's path and a line end.
    static constexpr const char *kAddressFileName = "instance.address";
    // "show", then for each token " activation=<token>" and " startup=<id>", then a line end.
    // A token is 1 to kMaxTokenBytes printable ASCII bytes without a space; one that is not is
    // left out by the later start (and refused by the running program).
    static constexpr const char *kShowRequest = "show\n";
    static constexpr const char *kShownReply = "shown\n";
    static constexpr qsizetype kMaxTokenBytes = 255;
    static QByteArray showRequest(const StartupTokens &tokens);
    // The tokens of a request, or nothing when it is not one.
    static std::optional<StartupTokens> parseShowRequest(const QByteArray &line);

    // $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that no one else
    // may write to; otherwise "<data folder>/runtime", made 0700 when `create` (nothing under
    // /tmp, where another user could have made the name first). Empty when neither can be had.
    static QString runtimeFolder(const QString &dataFolder, bool create = true);
    // "<runtime folder>/wendro-lan-<first 16 hex digits of the data folder path's SHA-256>.socket"
    static QString serverName(const QString &runtimeFolder, const QString &dataFolder);

    explicit SingleInstance(SingleInstanceOptions options, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Decides, before anything else of the program reads or writes its files. Blocks for at
    // most options.patience.
    Outcome claim();
    const QString &failure() const { return _failure; }

    // Stops answering later starts (the program is shutting down): they wait for the lock.
    void stopListening();

Q_SIGNALS:
    // A later start asked the running program to bring its window forward, with what its
    // launcher gave it.
    void showRequested(const wendro::host::StartupTokens &tokens);

private:
    enum class LockResult { Taken, Held, Failed };

    LockResult lockAll();
    bool forwardShow();
    bool forwardShowTo(const QString &serverName);
    // The socket path the running program recorded, when the record and the socket are this
    // user's own and the socket bears this data folder's name; otherwise empty.
    QString recordedServerName() const;
    void listen();
    void writeAddress();
    void serve(class QLocalSocket *socket);

    SingleInstanceOptions _options;
    QString _serverName;
    std::vector<std::unique_ptr<QLockFile>> _locks;
    std::unique_ptr<QLocalServer> _server;
    QString _failure;
};

} // namespace wendro::host
