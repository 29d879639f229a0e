// The real wendro-lan on a private X server, in a network namespace of its own (loopback
// only): closing its window the way a window manager does (WM_DELETE_WINDOW) and SIGTERM (a
// logout) both end the process with status 0 after the application's shutdown and the
// platform's close. Skipped without Xvfb or without a way to make the namespace.
#include <QDir>
#include <QHash>
#include <QList>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

const QString kPlatformClosed = QStringLiteral("[Platform:Linux] 传输平台已关闭");
const QString kApplicationDown = QStringLiteral("[Host:Linux] 应用关闭流程已结束");
const QString kEngineNotLoaded = QStringLiteral("Failed to load the transfer engine");
const QString kStartupDone = QStringLiteral("[App] 启动完成");
const QString kShowRequested = QStringLiteral("[Host:Linux] 再次启动请求显示窗口");
const QString kForwarded = QStringLiteral("[Host:Linux] 程序已在运行，已请它显示窗口");

// An Xvfb of its own; the server picks a free display number and reports it.
class PrivateXServer {
public:
    PrivateXServer()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return;
        _server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        if (!_server.waitForStarted(10000))
            return;
        while (!_server.canReadLine() && _server.waitForReadyRead(30000)) {
        }
        const QByteArray number = _server.readLine().trimmed();
        if (!number.isEmpty())
            display = QStringLiteral(":") + QString::fromLatin1(number);
    }
    ~PrivateXServer()
    {
        _server.terminate();
        _server.waitForFinished(5000);
    }

    QString display;

private:
    QProcess _server;
};

struct XcbConnectionDeleter {
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbConnectionDeleter>;

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

// The viewable top-level window whose name begins with the program's name.
std::optional<xcb_window_t> findMainWindow(xcb_connection_t *connection)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t netName = atom(connection, "_NET_WM_NAME");
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (!viewable)
            continue;
        for (xcb_atom_t property : {netName, xcb_atom_t(XCB_ATOM_WM_NAME)}) {
            xcb_get_property_reply_t *name = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            if (name) {
                const QByteArray text(static_cast<const char *>(xcb_get_property_value(name)),
                                      xcb_get_property_value_length(name));
                if (text.startsWith("Wendro LAN"))
                    found = children[i];
            }
            free(name);
        }
    }
    free(tree);
    return found;
}

// What a window manager sends when the user clicks the close button.
void sendDeleteWindow(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
}

// Every viewable top-level window, bottom first.
std::vector<xcb_window_t> stackingOrder(xcb_connection_t *connection)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::vector<xcb_window_t> order;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return order;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            order.push_back(children[i]);
        free(attributes);
    }
    free(tree);
    return order;
}

// A window of the test's own over the whole screen, shown on top of everything. It takes no
// focus: the program's window keeps it, so showing it again changes nothing in the program.
xcb_window_t coverScreen(xcb_connection_t *connection)
{
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t overrideRedirect = 1;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return window;
}

// The bytes of a window property, or nothing.
QByteArray windowProperty(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
    QByteArray value;
    if (reply)
        value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

// Every file and folder under `root` with its size, modification time and inode, one a line.
std::string snapshot(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        entries << QStringLiteral("%1 %2 %3.%4 %5")
                       .arg(path)
                       .arg(status.st_size)
                       .arg(status.st_mtim.tv_sec)
                       .arg(status.st_mtim.tv_nsec)
                       .arg(status.st_ino);
    }
    entries.sort();
    return entries.join(QLatin1Char('\n')).toStdString();
}

// Startup-notification messages (_NET_STARTUP_INFO_BEGIN, then _NET_STARTUP_INFO, 20 bytes
// each, up to a nul) sent to the root window, put back together per sending window.
class StartupMessages {
public:
    explicit StartupMessages(xcb_connection_t *connection)
        : _connection(connection)
        , _begin(atom(connection, "_NET_STARTUP_INFO_BEGIN"))
        , _more(atom(connection, "_NET_STARTUP_INFO"))
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    // Reads what has arrived; every message finished so far.
    const QList<QByteArray> &read()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
                if (message->format == 8 && (message->type == _begin || message->type == _more)) {
                    QByteArray &partial = _partial[message->window];
                    if (message->type == _begin)
                        partial.clear();
                    const char *bytes = reinterpret_cast<const char *>(message->data.data8);
                    const qsizetype end = QByteArray(bytes, 20).indexOf('\0');
                    partial.append(bytes, end < 0 ? 20 : end);
                    if (end >= 0)
                        _finished << std::exchange(partial, {});
                }
            }
            free(event);
        }
        return _finished;
    }

private:
    xcb_connection_t *_connection;
    xcb_atom_t _begin;
    xcb_atom_t _more;
    QHash<xcb_window_t, QByteArray> _partial;
    QList<QByteArray> _finished;
};

// The id of a startup-notification "remove" message, read as a launcher reads it (a value may
// be quoted, and a backslash takes the next byte as it is); empty for any other message.
QByteArray removedId(const QByteArray &message)
{
    if (!message.startsWith("remove: "))
        return {};
    QByteArray key;
    QByteArray value;
    bool inValue = false;
    bool quoted = false;
    QByteArray id;
    auto endPair = [&] {
        if (key == "ID")
            id = value;
        key.clear();
        value.clear();
        inValue = false;
    };
    for (qsizetype at = 8; at < message.size(); ++at) {
        const char c = message[at];
        if (!inValue) {
            if (c == '=')
                inValue = true;
            else if (c != ' ')
                key += c;
        } else if (c == '\\' && at + 1 < message.size()) {
            value += message[++at];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            endPair();
        } else {
            value += c;
        }
    }
    endPair();
    return id;
}

// The X server's time now, as a launcher takes it from the click that starts a program: the
// time of a property change on a window of the test's.
uint32_t serverTime(xcb_connection_t *connection)
{
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    uint32_t time = 0;
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        const bool mine = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                          reinterpret_cast<const xcb_property_notify_event_t *>(event)->window == window;
        if (mine)
            time = reinterpret_cast<const xcb_property_notify_event_t *>(event)->time;
        free(event);
        if (mine)
            break;
    }
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    return time;
}

bool canMakeNetworkNamespace()
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (_x.display.isEmpty())
            GTEST_SKIP() << "Xvfb is not available";
        if (!canMakeNetworkNamespace())
            GTEST_SKIP() << "no network namespace: the program must not reach the network";
        _connection.reset(xcb_connect(_x.display.toLatin1().constData(), nullptr));
        ASSERT_EQ(xcb_connection_has_error(_connection.get()), 0);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR", "TMPDIR"}) {
            const QString folder = _home.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), folder);
        }
        environment.insert(QStringLiteral("DISPLAY"), _x.display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/wendro-test-bus"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // The engine is named explicitly, so that the program never picks one up from elsewhere.
        environment.insert(QStringLiteral("WEND_TRANSFER_FFI_DIR"), engineFolder());
        _environment = environment;
        ASSERT_TRUE(QFileInfo(binary()).isExecutable()) << binary().toStdString();
        start(_program);
    }

    static QString binary() { return qEnvironmentVariable("WENDRO_BIN_DIR") + QStringLiteral("/wendro-lan"); }

    // Starts the program with the test's folders and display, and `extra` on top.
    void start(QProcess &program, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment environment = _environment;
        environment.insert(extra);
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        // unshare runs the program in its own place: the pid is the program's.
        program.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--"), binary()});
        ASSERT_TRUE(program.waitForStarted(10000));
    }

    void TearDown() override
    {
        if (_program.state() != QProcess::NotRunning) {
            _program.kill();
            _program.waitForFinished(5000);
        }
    }

    // The folder the program loads its transfer engine from.
    virtual QString engineFolder() { return qEnvironmentVariable("WENDRO_BIN_DIR"); }

    // Waits for the main window to be on the screen.
    std::optional<xcb_window_t> waitForWindow()
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000 && _program.state() == QProcess::Running) {
            if (std::optional<xcb_window_t> window = findMainWindow(_connection.get()))
                return window;
            _program.waitForReadyRead(100);
        }
        return std::nullopt;
    }

    // Waits until the first page shows and then the program has been quiet for a while (its
    // start-up writes are done); gives its output so far.
    QString waitForFirstPageAndQuiet()
    {
        QString output;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000 && _program.state() == QProcess::Running && !output.contains(kStartupDone)) {
            _program.waitForReadyRead(100);
            output += QString::fromUtf8(_program.readAll());
        }
        while (clock.elapsed() < 60000 && _program.state() == QProcess::Running && _program.waitForReadyRead(1500))
            output += QString::fromUtf8(_program.readAll());
        return output;
    }

    // Waits for the program to end; its whole output.
    QString finish()
    {
        _program.waitForFinished(60000);
        return QString::fromUtf8(_program.readAll());
    }

    void expectCleanExit(const QString &output)
    {
        EXPECT_EQ(_program.state(), QProcess::NotRunning);
        EXPECT_EQ(_program.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(_program.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(kApplicationDown)) << output.toStdString();
        EXPECT_TRUE(output.contains(kPlatformClosed)) << output.toStdString();
        // The application is down before the platform closes.
        EXPECT_LT(output.indexOf(kApplicationDown), output.indexOf(kPlatformClosed));
    }

    void expectEngineLoaded(const QString &output)
    {
        EXPECT_FALSE(output.contains(kEngineNotLoaded)) << output.toStdString();
    }

    PrivateXServer _x;
    XcbConnection _connection;
    QTemporaryDir _home;
    QProcessEnvironment _environment;
    QProcess _program;
};

// The program with an engine that cannot be loaded: the folder holds a file of the engine's
// name that is no library. The window still opens, and closing it still ends the program.
class HostProcessWithoutEngineTest : public HostProcessTest {
protected:
    QString engineFolder() override
    {
        QFile fake(_engineless.filePath(QStringLiteral("libwend_transfer_ffi.so")));
        if (fake.open(QIODevice::WriteOnly))
            fake.write("not a library\n");
        return _engineless.path();
    }

    QTemporaryDir _engineless;
};

} // namespace

TEST_F(HostProcessTest, ClosingTheWindowEndsTheProgramCleanly)
{
    const std::optional<xcb_window_t> window = waitForWindow();
    ASSERT_TRUE(window) << QString::fromUtf8(_program.readAll()).toStdString();
    sendDeleteWindow(_connection.get(), *window);
    const QString output = finish();
    expectCleanExit(output);
    expectEngineLoaded(output);
}

TEST_F(HostProcessTest, SigtermEndsTheProgramCleanly)
{
    ASSERT_TRUE(waitForWindow()) << QString::fromUtf8(_program.readAll()).toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    const QString output = finish();
    expectCleanExit(output);
    expectEngineLoaded(output);
}

TEST_F(HostProcessWithoutEngineTest, SigtermEndsTheProgram)
{
    ASSERT_TRUE(waitForWindow()) << QString::fromUtf8(_program.readAll()).toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    const QString output = finish();
    expectCleanExit(output);
    EXPECT_TRUE(output.contains(kEngineNotLoaded)) << output.toStdString();
}

TEST_F(HostProcessWithoutEngineTest, ClosingTheWindowEndsTheProgram)
{
    const std::optional<xcb_window_t> window = waitForWindow();
    ASSERT_TRUE(window) << QString::fromUtf8(_program.readAll()).toStdString();
    sendDeleteWindow(_connection.get(), *window);
    expectCleanExit(finish());
}

// A second start for the same folders brings the running window to the front and ends with 0,
// without a window of its own and without touching a file.
TEST_F(HostProcessTest, ASecondStartRaisesTheFirstAndWritesNothing)
{
    const std::optional<xcb_window_t> window = waitForWindow();
    ASSERT_TRUE(window) << QString::fromUtf8(_program.readAll()).toStdString();
    QString output = waitForFirstPageAndQuiet();
    ASSERT_TRUE(output.contains(kStartupDone)) << output.toStdString();
    // The program's window has the focus (the program is in the foreground and has done what
    // it does on coming there), and a window of the test's covers it.
    xcb_set_input_focus(_connection.get(), XCB_INPUT_FOCUS_POINTER_ROOT, *window, XCB_CURRENT_TIME);
    QElapsedTimer clock;
    clock.start();
    const xcb_window_t cover = coverScreen(_connection.get());
    ASSERT_EQ(stackingOrder(_connection.get()).back(), cover);
    // The running program's own late writes (its error log) are done before the second start.
    std::string before = snapshot(_home.path());
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 2000 && clock.elapsed() < 30000) {
        _program.waitForReadyRead(250);
        output += QString::fromUtf8(_program.readAll());
        if (std::string now = snapshot(_home.path()); now != before) {
            before = std::move(now);
            quiet.restart();
        }
    }

    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(10000));
    const QString secondOutput = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains(kForwarded)) << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains(kStartupDone)) << secondOutput.toStdString();

    clock.restart();
    while (clock.elapsed() < 10000 && (stackingOrder(_connection.get()).back() != *window || !output.contains(kShowRequested))) {
        _program.waitForReadyRead(100);
        output += QString::fromUtf8(_program.readAll());
    }
    const std::vector<xcb_window_t> order = stackingOrder(_connection.get());
    EXPECT_EQ(order.back(), *window) << "the running window was not raised";
    EXPECT_EQ(std::count_if(order.begin(), order.end(), [&](xcb_window_t w) { return w != cover; }), 1);
    EXPECT_TRUE(output.contains(kShowRequested)) << output.toStdString();
    EXPECT_EQ(snapshot(_home.path()), before) << output.toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    expectCleanExit(output + finish());
}

// A second start from a launcher that gave it a startup id (DESKTOP_STARTUP_ID) passes it to
// the running program, whose window is on the screen already: the program tells the launcher
// that the start is over ("remove" for that id, so its busy pointer stops) and asks for the
// focus with the time of the launch, the time the id carries.
TEST_F(HostProcessTest, ASecondStartsStartupIdEndsTheLaunchersNotificationAndCarriesItsTime)
{
    const std::optional<xcb_window_t> window = waitForWindow();
    ASSERT_TRUE(window) << QString::fromUtf8(_program.readAll()).toStdString();
    QString output = waitForFirstPageAndQuiet();
    ASSERT_TRUE(output.contains(kStartupDone)) << output.toStdString();

    const uint32_t launched = serverTime(_connection.get());
    ASSERT_NE(launched, 0u);
    StartupMessages messages(_connection.get());
    // A launcher's id: unique, and the launch's time after "_TIME"; quotes and a backslash
    // are allowed in it and must reach the launcher as they are.
    const QByteArray id = "launcher/wendro\\\"test\"-" + QByteArray::number(::getpid()) + "_TIME" +
                          QByteArray::number(launched);
    QProcessEnvironment launchedBy;
    launchedBy.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QString::fromLatin1(id));
    QProcess second;
    start(second, launchedBy);
    ASSERT_TRUE(second.waitForFinished(10000));
    const QString secondOutput = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains(kForwarded)) << secondOutput.toStdString();

    const xcb_atom_t userTime = atom(_connection.get(), "_NET_WM_USER_TIME");
    auto userTimeIsLaunch = [&] {
        const QByteArray value = windowProperty(_connection.get(), *window, userTime);
        return value.size() == 4 && *reinterpret_cast<const uint32_t *>(value.constData()) == launched;
    };
    auto removed = [&] {
        const QList<QByteArray> &all = messages.read();
        return std::count_if(all.begin(), all.end(), [&](const QByteArray &m) { return removedId(m) == id; });
    };
    QElapsedTimer clock;
    clock.start();
    const QString asked = kShowRequested + QStringLiteral(" activation=0 startup=1");
    while (clock.elapsed() < 10000 && (removed() == 0 || !userTimeIsLaunch() || !output.contains(asked))) {
        _program.waitForReadyRead(100);
        output += QString::fromUtf8(_program.readAll());
    }
    EXPECT_TRUE(output.contains(asked)) << output.toStdString();
    EXPECT_EQ(removed(), 1) << "the launcher was not told, or told twice";
    EXPECT_EQ(messages.read().size(), 1) << messages.read().join('|').toStdString();
    EXPECT_TRUE(userTimeIsLaunch()) << "the window does not carry the launch's time";

    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    expectCleanExit(output + finish());
}

// A program killed outright (kill -9) leaves its lock behind; the next start runs all the same.
TEST_F(HostProcessTest, AfterKillNineTheNextStartRuns)
{
    ASSERT_TRUE(waitForWindow()) << QString::fromUtf8(_program.readAll()).toStdString();
    ASSERT_TRUE(waitForFirstPageAndQuiet().contains(kStartupDone));
    _program.kill();
    ASSERT_TRUE(_program.waitForFinished(10000));
    ASSERT_TRUE(QFileInfo::exists(_home.filePath(QStringLiteral("XDG_DATA_HOME/wendro/wendro-lan/instance.lock"))));

    start(_program);
    const QString output = waitForFirstPageAndQuiet();
    EXPECT_TRUE(output.contains(kStartupDone)) << output.toStdString();
    EXPECT_FALSE(output.contains(kForwarded)) << output.toStdString();
    ASSERT_TRUE(waitForWindow());
    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    expectCleanExit(output + finish());
}

// The window shows the launcher icon at every size the icon theme has, and names itself with the class the menu
// entry's StartupWMClass names, so that docks show the program's icon and entry.
TEST_F(HostProcessTest, TheWindowCarriesTheLauncherIconAndTheMenuEntrysClass)
{
    const std::optional<xcb_window_t> window = waitForWindow();
    ASSERT_TRUE(window) << QString::fromUtf8(_program.readAll()).toStdString();

    const QByteArray icon = windowProperty(_connection.get(), *window, atom(_connection.get(), "_NET_WM_ICON"));
    std::vector<uint32_t> words(icon.size() / 4);
    memcpy(words.data(), icon.constData(), words.size() * 4);
    std::vector<int> sizes;
    bool opaqueSomewhere = false;
    for (size_t at = 0; at + 2 <= words.size();) {
        const uint32_t width = words[at];
        const uint32_t height = words[at + 1];
        ASSERT_EQ(width, height);
        ASSERT_LE(at + 2 + size_t(width) * height, words.size());
        for (size_t i = 0; i < size_t(width) * height; ++i)
            opaqueSomewhere = opaqueSomewhere || (words[at + 2 + i] >> 24) == 0xff;
        sizes.push_back(int(width));
        at += 2 + size_t(width) * height;
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{WENDRO_ICON_SIZES}));
    EXPECT_TRUE(opaqueSomewhere) << "the icon is blank";
    EXPECT_EQ(windowProperty(_connection.get(), *window, XCB_ATOM_WM_CLASS), QByteArray("wendro-lan\0wendro-lan\0", 22));

    ASSERT_EQ(::kill(static_cast<pid_t>(_program.processId()), SIGTERM), 0);
    expectCleanExit(finish());
}
