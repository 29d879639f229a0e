// wendro-e2e-window: the whole program (the host, its window offscreen, the application library
// with its composition root and QML pages) with a small in-process driver that works the window
// as a person would: it finds controls by object name, clicks them and reads their texts. The
// host's open panels are the only seam: each "pick" command queues the path the next panel
// returns. Commands arrive as JSON lines on standard input; each gets one JSON line back.
// A second set of commands works the device-transfer controller the way its page does (pick,
// send, cancel, Quick Text) and reads its state, for flows that need no particular control.
#include "../probe/scripted_file_panel_presenter.h"

#include "app_entry.h"
#include "channel/binary_messenger.h"
#include "channel/one_shot.h"
#include "core/service_registry.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "host/platform/display_platform.h"
#include "host/platform/production_platform_options.h"
#include "host/receive/linux_receive_service.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "shell/app_navigator.h"
#include "shell/custom_toast.h"
#include "support/qml_warning_guard.h"
#include "support/thread_times.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include <time.h>

#include <unistd.h>

namespace {

using namespace wendro;
using namespace std::chrono_literals;

void answer(QJsonObject reply)
{
    const QByteArray line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fflush(stdout);
}

QJsonObject ok(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

QJsonObject failed(const QString &code, const QString &message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
}

bool shown(QQuickItem *item)
{
    for (QQuickItem *i = item; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() == 0)
            return false;
    }
    return true;
}

// The item a popup (a dialog, a menu) shows itself in: the one its content item is laid out in.
QQuickItem *popupItemOf(QObject *popup)
{
    auto *content = popup->property("contentItem").value<QQuickItem *>();
    return content ? content->parentItem() : nullptr;
}

void collect(QQuickItem *scope, const QString &name, QList<QQuickItem *> &out)
{
    for (QQuickItem *child : scope->childItems()) {
        if (child->objectName() == name)
            out.append(child);
        collect(child, name, out);
    }
}

QJsonValue optionalText(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// What the device-transfer page shows, read from its controller.
QJsonObject transferState(const peer_transfer::PeerTransferController &controller)
{
    QJsonObject state{
        {QStringLiteral("stage"), peer_transfer::peerTransferStageName(controller.stage())},
        {QStringLiteral("transferredBytes"), double(controller.transferredBytes())},
        {QStringLiteral("totalBytes"), double(controller.totalBytes())},
        {QStringLiteral("completedFiles"), double(controller.completedFiles())},
        {QStringLiteral("totalFiles"), double(controller.totalFiles())},
        {QStringLiteral("expectedBlake3"), optionalText(controller.expectedBlake3())},
        {QStringLiteral("actualBlake3"), optionalText(controller.actualBlake3())},
        {QStringLiteral("integrityVerified"), controller.isIntegrityVerified()},
        {QStringLiteral("preparingArchive"), controller.preparingArchive()},
        {QStringLiteral("preparationProgress"), controller.preparationProgress()
                                                    ? QJsonValue(*controller.preparationProgress())
                                                    : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("preparationMessage"), controller.preparationMessage()},
        {QStringLiteral("transferActive"), controller.isTransferActive()},
        {QStringLiteral("quickText"), controller.quickText()->text()},
        {QStringLiteral("sendingQuickText"), controller.quickText()->sending()},
    };
    if (const auto &failure = controller.failure())
        state.insert(QStringLiteral("failure"), QJsonObject{{QStringLiteral("code"), failure->code},
                                                            {QStringLiteral("retryable"), failure->retryable}});
    if (const auto &source = controller.selectedSource())
        state.insert(QStringLiteral("selected"),
                     QJsonObject{{QStringLiteral("name"), source->displayName},
                                 {QStringLiteral("sizeBytes"), double(source->sizeBytes)},
                                 {QStringLiteral("isFolder"), source->kind == peer_transfer::TransferSourceKind::folder},
                                 {QStringLiteral("fileCount"), double(source->fileCount())},
                                 {QStringLiteral("mediaType"), optionalText(source->mediaType)}});
    return state;
}

// The longest gap between two ticks of a 1 ms timer on the UI thread since the last reset: how
// long the thread was kept from its events. Beside it, the CPU time the thread used in that gap
// and the time it waited for a core in that gap (the scheduler's run delay), and the most CPU
// time it used between any two ticks: a long gap with little CPU time is a thread that waited,
// for a core on a loaded machine or, when the run delay is small too, for a lock or a call.
class StallWatch {
public:
    StallWatch()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            const qint64 cpu = test::threadCpuNanos();
            const qint64 delay = test::runQueueWaitNanos();
            const qint64 gap = now - _last, used = cpu - _lastCpu, waited = delay - _lastDelay;
            // Each long gap is logged, so that the log lines around it tell what ran.
            if (gap >= 16'000'000)
                qInfo("[Driver] UI thread gap of %.1f ms: %.1f ms on a core, %.1f ms waiting for one", double(gap) / 1e6,
                      double(used) / 1e6, double(waited) / 1e6);
            if (gap > _longest) {
                _longest = gap;
                _longestCpu = used;
                _longestDelay = waited;
            }
            _busiest = std::max(_busiest, used);
            _last = now;
            _lastCpu = cpu;
            _lastDelay = delay;
        });
    }
    void reset()
    {
        _clock.start();
        _last = 0;
        _lastCpu = test::threadCpuNanos();
        _lastDelay = test::runQueueWaitNanos();
        _longest = _longestCpu = _longestDelay = _busiest = 0;
        _timer.start(1);
    }
    QJsonObject figures() const
    {
        return {{QStringLiteral("longestGapMs"), double(_longest) / 1e6},
                {QStringLiteral("longestGapCpuMs"), double(_longestCpu) / 1e6},
                {QStringLiteral("longestGapRunDelayMs"), double(_longestDelay) / 1e6},
                {QStringLiteral("busiestGapCpuMs"), double(_busiest) / 1e6}};
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _lastCpu = 0;
    qint64 _longest = 0;
    qint64 _longestCpu = 0;
    qint64 _lastDelay = 0;
    qint64 _longestDelay = 0;
    qint64 _busiest = 0;
};
// Says when the UI thread has not turned for a while, and where it stands then: a heartbeat timer on
// the UI thread, and a thread of its own that, once the heartbeat has stopped for kHeldAfter, logs the
// UI thread's state in the kernel (its wait channel, system call and kernel stack) and every thread's
// stack (gdb, where it is there), then logs how long the hold lasted once the heartbeat comes back.
// Every line of the report starts with "[Driver] held|", for the harness to find it in the log.
// Once the window is closing the watch says nothing: the close waits for the work still under way by
// right (a commit on a slow drive among it).
class HoldWatch : public QObject {
public:
    static constexpr auto kBeat = 200ms;
    static constexpr auto kHeldAfter = 5s;

    explicit HoldWatch(QWindow &window) : _uiThread(::gettid()), _lastBeat(now())
    {
        window.installEventFilter(this);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _closing = true; });
        _beat.setInterval(kBeat);
        QObject::connect(&_beat, &QTimer::timeout, this, [this] { _lastBeat = now(); });
        _beat.start();
        _watcher = std::thread([this] { watch(); });
    }
    ~HoldWatch() override
    {
        _stop = true;
        _watcher.join();
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            _closing = true;
        return false;
    }

private:
    static std::int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("(unreadable)");
    }
    static void say(const QByteArray &text)
    {
        QByteArray out;
        for (const QByteArray &line : text.split('\n'))
            out += "[Driver] held| " + line + '\n';
        (void)!::write(STDERR_FILENO, out.constData(), static_cast<size_t>(out.size()));
    }
    void watch()
    {
        bool reported = false;
        std::int64_t heldSince = 0;
        while (!_stop) {
            std::this_thread::sleep_for(100ms);
            const std::int64_t last = _lastBeat;
            const std::int64_t held = now() - last;
            if (!reported && !_closing && held >= std::chrono::milliseconds(kHeldAfter).count()) {
                reported = true;
                heldSince = last;
                report(held);
            } else if (reported && last != heldSince) {
                reported = false;
                say(QByteArrayLiteral("the UI thread turned again after ") + QByteArray::number(double(last - heldSince) / 1000.0, 'f', 1)
                    + " s");
            }
        }
    }
    void report(std::int64_t held)
    {
        const QString task = QStringLiteral("/proc/self/task/%1/").arg(_uiThread);
        QByteArray text = QByteArrayLiteral("the UI thread has not turned for ") + QByteArray::number(double(held) / 1000.0, 'f', 1)
                          + " s; its state: " + read(task + QStringLiteral("stat")).split(')').last().trimmed().split(' ').value(0)
                          + ", waiting in " + read(task + QStringLiteral("wchan")) + ", system call "
                          + read(task + QStringLiteral("syscall")).split(' ').value(0) + "; its kernel stack:\n"
                          + read(task + QStringLiteral("stack"));
        say(text);
        // gdb stops the whole program while it reads the stacks; its output goes to a file, read after.
        const QString out = QDir::temp().filePath(QStringLiteral("wendro-held-%1.txt").arg(::getpid()));
        const QByteArray command = "gdb -p " + QByteArray::number(::getpid()) + " -batch -nx -ex 'thread apply all bt 30' > '"
                                   + QFile::encodeName(out) + "' 2>&1 </dev/null";
        if (std::system(command.constData()) == 0) {
            QByteArray stacks;
            for (const QByteArray &line : read(out).split('\n')) {
                if (line.startsWith("Thread ") || line.startsWith('#'))
                    stacks += line + '\n';
            }
            say("every thread's stack (gdb):\n" + stacks.trimmed());
        } else {
            say("(no stacks: gdb is missing or could not attach)");
        }
        QFile::remove(out);
    }

    const pid_t _uiThread;
    std::atomic<std::int64_t> _lastBeat;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _closing{false};
    QTimer _beat;
    std::thread _watcher;
};

// Each press and release of a mouse button that reaches the window, logged before the window
// delivers it: where the window got it, the item drawn on top there and, at the release, the item
// that took the press. A click sent through the display that does nothing can then be told from
// one the window never got, got elsewhere, or gave to another item.
class PressLog : public QObject {
public:
    explicit PressLog(QQuickWindow &window) : _window(window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != &_window || (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease))
            return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF at = mouse->scenePosition();
        const bool press = event->type() == QEvent::MouseButtonPress;
        const QPoint place = _window.mapToGlobal(QPoint(0, 0));
        qInfo("[Driver] mouse %s at %.0f,%.0f in the window (%.0f,%.0f on the screen; the window at %d,%d), on %s%s%s",
              press ? "press" : "release", at.x(), at.y(), mouse->globalPosition().x(), mouse->globalPosition().y(), place.x(),
              place.y(), qUtf8Printable(names(topmostAt(_window.contentItem(), at))), press ? "" : "; the press went to ",
              press ? "" : qUtf8Printable(names(_window.mouseGrabberItem())));
        return false;
    }

private:
    // The item drawn on top at a point of the scene: children in the order they are drawn (by z,
    // then as declared), the last one that holds the point, down to the deepest.
    static QQuickItem *topmostAt(QQuickItem *item, QPointF at)
    {
        QList<QQuickItem *> children = item->childItems();
        std::stable_sort(children.begin(), children.end(), [](QQuickItem *a, QQuickItem *b) { return a->z() < b->z(); });
        for (auto it = children.crbegin(); it != children.crend(); ++it) {
            QQuickItem *child = *it;
            if (child->isVisible() && child->contains(child->mapFromScene(at)))
                return topmostAt(child, at);
        }
        return item;
    }

    static QString names(QQuickItem *item)
    {
        if (!item)
            return QStringLiteral("nothing");
        QStringList chain;
        for (QQuickItem *up = item; up && chain.size() < 4; up = up->parentItem())
            chain.append(up->objectName().isEmpty() ? QString::fromLatin1(up->metaObject()->className()) : up->objectName());
        return chain.join(QStringLiteral(" < "));
    }

    QQuickWindow &_window;
};

void addPopups(QObject *owner, const QString &name, QList<QQuickItem *> &out)
{
    for (QObject *object : owner->findChildren<QObject *>(name, Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QQuickItem *>(object) || !object->inherits("QQuickPopup"))
            continue;
        if (QQuickItem *item = popupItemOf(object); item && !out.contains(item))
            out.append(item);
    }
}

// The popup a popup item shows, when the popup was made from QML: the object whose context
// made the item's content. Popups that a service makes and owns are found this way.
QObject *popupOfItem(QQuickItem *popupItem)
{
    for (QQuickItem *child : popupItem->childItems()) {
        for (QQmlContext *context = qmlContext(child); context; context = context->parentContext()) {
            QObject *scopeObject = context->contextObject();
            if (scopeObject && scopeObject->inherits("QQuickPopup") && popupItemOf(scopeObject) == popupItem)
                return scopeObject;
        }
    }
    return nullptr;
}

void collectPopups(QQuickItem *scope, const QString &name, QList<QQuickItem *> &out)
{
    addPopups(scope, name, out);
    if (scope->inherits("QQuickPopupItem") && !out.contains(scope)) {
        if (QObject *popup = popupOfItem(scope); popup && popup->objectName() == name)
            out.append(scope);
    }
    for (QQuickItem *child : scope->childItems())
        collectPopups(child, name, out);
}

// Controls of that name, popups included: a popup (a dialog, a menu) is no item itself and
// stands for the item it is shown in. Popups belong to the item they were declared or
// created in.
QList<QQuickItem *> collectAll(QQuickWindow &window, const QString &name)
{
    QList<QQuickItem *> out;
    collect(window.contentItem(), name, out);
    addPopups(&window, name, out);
    collectPopups(window.contentItem(), name, out);
    return out;
}

class Driver {
public:
    Driver(host::MainWindow &window, e2e::ScriptedFilePanelPresenter &presenter)
        : _window(window), _presenter(presenter), _notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&_notifier, &QSocketNotifier::activated, &_window, [this] { readInput(); });
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &_window, [this] { ++_clipboardChanges; });
        // Every toast shown, however briefly: a person reads it while it is up.
        shell::CustomToast &toast = shell::CustomToast::instance();
        QObject::connect(&toast, &shell::CustomToast::toastChanged, &_window, [this, &toast] {
            if (toast.message().isEmpty() || toast.generation() == _lastToast)
                return;
            _lastToast = toast.generation();
            const QString kind = toast.kind() == shell::CustomToast::Kind::Success ? QStringLiteral("success")
                : toast.kind() == shell::CustomToast::Kind::Failure               ? QStringLiteral("failure")
                                                                                  : QStringLiteral("plain");
            _toasts.append(QJsonObject{{QStringLiteral("message"), toast.message()}, {QStringLiteral("kind"), kind}});
        });
    }

    QCoro::Task<void> run()
    {
        // Ready once the root shows its first page.
        while (shell::AppNavigator::instance().currentRoute().isEmpty())
            co_await QCoro::sleepFor(50ms);
        answer(ok({{QStringLiteral("ready"), true}}));
        for (;;) {
            while (_lines.empty() && !_ended) {
                _wake = channel::OneShotEvent();
                channel::OneShotEvent wake = _wake;
                co_await wake;
            }
            if (_lines.empty())
                break;
            const QJsonObject command = QJsonDocument::fromJson(_lines.front()).object();
            _lines.pop_front();
            if (command.value(QStringLiteral("cmd")).toString() == QStringLiteral("quit"))
                break;
            QJsonObject reply;
            try {
                reply = co_await dispatch(command);
            } catch (const std::exception &error) {
                reply = failed(QStringLiteral("error"), QString::fromUtf8(error.what()));
            }
            answer(reply);
        }
        _offerSubscription.cancel();
        answer(ok({{QStringLiteral("quit"), true}}));
        _window.close();
    }

private:
    QQuickItem *find(const QString &name)
    {
        for (QQuickItem *item : collectAll(_window, name)) {
            if (shown(item))
                return item;
        }
        return nullptr;
    }

    QList<QQuickItem *> findAll(const QString &name)
    {
        QList<QQuickItem *> visible;
        for (QQuickItem *item : collectAll(_window, name)) {
            if (shown(item))
                visible.append(item);
        }
        return visible;
    }

    // The texts a person reads in a control: its own and those of its shown descendants, in
    // the order they are laid out in the tree.
    static void readTexts(QQuickItem *item, QJsonArray &out)
    {
        if (!item->isVisible() || item->opacity() == 0)
            return;
        const QVariant text = item->property("text");
        if (text.isValid() && !text.toString().isEmpty())
            out.append(text.toString());
        for (QQuickItem *child : item->childItems())
            readTexts(child, out);
    }

    bool navigatorBusy()
    {
        QList<QQuickItem *> stacks;
        collect(_window.contentItem(), QStringLiteral("navigator"), stacks);
        return !stacks.isEmpty() && stacks.first()->property("busy").toBool();
    }

    QJsonObject describe(QQuickItem *item)
    {
        // Where a person finds the control on the screen, for clicks sent through the display.
        const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
        return {{QStringLiteral("text"), item->property("text").toString()},
                {QStringLiteral("enabled"), item->isEnabled()},
                {QStringLiteral("checked"), item->property("checked").toBool()},
                {QStringLiteral("screenX"), qRound(centre.x())},
                {QStringLiteral("screenY"), qRound(centre.y())},
                // The page stack takes no input while a page transition runs.
                {QStringLiteral("navigatorBusy"), navigatorBusy()}};
    }

    // A shown widget of a dialog window (the program's file dialogs) by object name: where it
    // is on the screen, its text, its window's title; and the popup open, if any.
    static QJsonObject describeWidget(const QString &name)
    {
        QWidget *popup = QApplication::activePopupWidget();
        QJsonObject out{{QStringLiteral("popup"), popup ? QString::fromLatin1(popup->metaObject()->className()) : QString()}};
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (!window->isVisible())
                continue;
            QList<QWidget *> candidates = window->findChildren<QWidget *>(name);
            if (window->objectName() == name)
                candidates.prepend(window);
            for (QWidget *widget : std::as_const(candidates)) {
                if (!widget->isVisible())
                    continue;
                const QPoint centre = widget->mapToGlobal(widget->rect().center());
                out.insert(QStringLiteral("found"), true);
                out.insert(QStringLiteral("screenX"), centre.x());
                out.insert(QStringLiteral("screenY"), centre.y());
                out.insert(QStringLiteral("window"), window->windowTitle());
                // Keys and clicks reach the dialog once its window is the active one.
                out.insert(QStringLiteral("active"), window->isActiveWindow());
                out.insert(QStringLiteral("focused"), widget->hasFocus());
                if (auto *edit = qobject_cast<QLineEdit *>(widget))
                    out.insert(QStringLiteral("text"), edit->text());
                return out;
            }
        }
        out.insert(QStringLiteral("found"), false);
        return out;
    }

    // Where the keyboard's focus is: the focused control's object name (or that of the nearest
    // named item around it), whether it shows its focus ring, its text.
    QJsonObject focusState()
    {
        QQuickItem *item = _window.activeFocusItem();
        QQuickItem *named = item;
        while (named && named->objectName().isEmpty())
            named = named->parentItem();
        return {{QStringLiteral("name"), named ? named->objectName() : QString()},
                // A text field shows its focus by its caret and border.
                {QStringLiteral("visualFocus"), named && (named->property("visualFocus").isValid() ? named->property("visualFocus").toBool()
                                                                                                       : named->hasActiveFocus())},
                {QStringLiteral("focusReason"), named ? named->property("focusReason").toInt() : -1},
                {QStringLiteral("focusedType"), item ? QString::fromLatin1(item->metaObject()->className()) : QString()},
                {QStringLiteral("text"), named ? named->property("text").toString() : QString()}};
    }

    QCoro::Task<QJsonObject> dispatch(QJsonObject command)
    {
        const QString cmd = command.value(QStringLiteral("cmd")).toString();
        const QString name = command.value(QStringLiteral("name")).toString();
        if (cmd == QStringLiteral("find")) {
            QQuickItem *item = find(name);
            co_return item ? ok(describe(item)) : failed(QStringLiteral("not_found"), name);
        }
        if (cmd == QStringLiteral("click")) {
            // The page stack takes no input while a page transition runs.
            for (int i = 0; i < 100 && navigatorBusy(); ++i)
                co_await QCoro::sleepFor(50ms);
            // A control that has just become visible may still move when its row or popup is
            // laid out on the next frame: click where it stays for two looks in a row.
            QQuickItem *item = nullptr;
            QPointF centre;
            for (int i = 0; i < 40; ++i) {
                item = find(name);
                if (!item)
                    break;
                const QPointF seen = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
                if (i > 0 && seen == centre)
                    break;
                centre = seen;
                co_await QCoro::sleepFor(40ms);
            }
            if (!item)
                co_return failed(QStringLiteral("not_found"), name);
            if (!item->isEnabled())
                co_return failed(QStringLiteral("disabled"), name);
            if (!_window.contentItem()->contains(centre))
                co_return failed(QStringLiteral("outside_window"), name);
            QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
            co_return ok();
        }
        if (cmd == QStringLiteral("pick")) {
            const QString kind = command.value(QStringLiteral("kind")).toString();
            host::FilePanelKind panel = host::FilePanelKind::SingleFile;
            if (kind == QStringLiteral("folder"))
                panel = host::FilePanelKind::Folder;
            else if (kind == QStringLiteral("destination"))
                panel = host::FilePanelKind::DestinationFolder;
            else if (kind != QStringLiteral("file"))
                co_return failed(QStringLiteral("bad_kind"), kind);
            _presenter.queue(panel, command.value(QStringLiteral("path")).toString());
            co_return ok();
        }
        if (cmd == QStringLiteral("key")) {
            // A key pressed and let go as a person does it, with the text it types, on the
            // window; the focused control answers it as it would answer the keyboard.
            static const QHash<QString, Qt::Key> keys = {
                {QStringLiteral("Tab"), Qt::Key_Tab},         {QStringLiteral("Backtab"), Qt::Key_Backtab},
                {QStringLiteral("Return"), Qt::Key_Return},   {QStringLiteral("Enter"), Qt::Key_Enter},
                {QStringLiteral("Space"), Qt::Key_Space},     {QStringLiteral("Escape"), Qt::Key_Escape},
                {QStringLiteral("Home"), Qt::Key_Home},       {QStringLiteral("End"), Qt::Key_End},
                {QStringLiteral("PageUp"), Qt::Key_PageUp},   {QStringLiteral("PageDown"), Qt::Key_PageDown},
                {QStringLiteral("Up"), Qt::Key_Up},           {QStringLiteral("Down"), Qt::Key_Down}};
            const QString keyName = command.value(QStringLiteral("key")).toString();
            if (!keys.contains(keyName))
                co_return failed(QStringLiteral("bad_key"), keyName);
            Qt::KeyboardModifiers modifiers;
            for (const QJsonValue &m : command.value(QStringLiteral("modifiers")).toArray()) {
                const QString modifier = m.toString();
                if (modifier == QStringLiteral("ctrl"))
                    modifiers |= Qt::ControlModifier;
                else if (modifier == QStringLiteral("shift"))
                    modifiers |= Qt::ShiftModifier;
                else if (modifier == QStringLiteral("keypad"))
                    modifiers |= Qt::KeypadModifier;
                else
                    co_return failed(QStringLiteral("bad_modifier"), modifier);
            }
            QTest::keyClick(&_window, keys.value(keyName), modifiers);
            co_await QCoro::sleepFor(30ms);
            co_return ok(focusState());
        }
        if (cmd == QStringLiteral("keys")) {
            // Text typed key by key into whatever has the focus (printable ASCII, as keys).
            const QString text = command.value(QStringLiteral("text")).toString();
            for (const QChar c : text) {
                if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                    co_return failed(QStringLiteral("bad_text"), text);
            }
            for (const QChar c : text)
                QTest::keyClick(&_window, c.toLatin1());
            co_await QCoro::sleepFor(30ms);
            co_return ok(focusState());
        }
        if (cmd == QStringLiteral("focused"))
            co_return ok(focusState());
        if (cmd == QStringLiteral("type")) {
            // As typing would: the control takes the focus, what it holds is selected and the
            // text is committed over it, so the control's edit signals fire as for a person.
            QQuickItem *item = find(name);
            if (!item)
                co_return failed(QStringLiteral("not_found"), name);
            if (!item->isEnabled())
                co_return failed(QStringLiteral("disabled"), name);
            if (!(item->flags() & QQuickItem::ItemAcceptsInputMethod))
                co_return failed(QStringLiteral("not_editable"), name);
            item->forceActiveFocus(Qt::MouseFocusReason);
            QMetaObject::invokeMethod(item, "selectAll");
            QInputMethodEvent typed;
            typed.setCommitString(command.value(QStringLiteral("text")).toString());
            QCoreApplication::sendEvent(item, &typed);
            co_return ok(describe(item));
        }
        if (cmd == QStringLiteral("widget"))
            co_return ok(describeWidget(name));
        if (cmd == QStringLiteral("texts")) {
            // One list per shown control of that name (history rows share one name).
            QJsonArray all;
            for (QQuickItem *item : findAll(name)) {
                QJsonArray texts;
                readTexts(item, texts);
                all.append(texts);
            }
            if (all.isEmpty())
                co_return failed(QStringLiteral("not_found"), name);
            co_return ok({{QStringLiteral("texts"), all}});
        }
        if (cmd == QStringLiteral("names")) {
            // Object names of shown controls that start with the prefix, such as the cards of
            // devices or groups whose ids a person does not type.
            const QString prefix = command.value(QStringLiteral("prefix")).toString();
            QJsonArray names;
            std::function<void(QQuickItem *)> walk = [&](QQuickItem *scope) {
                for (QQuickItem *child : scope->childItems()) {
                    if (child->objectName().startsWith(prefix) && shown(child) && !names.contains(child->objectName()))
                        names.append(child->objectName());
                    walk(child);
                }
            };
            walk(_window.contentItem());
            co_return ok({{QStringLiteral("names"), names}});
        }
        if (cmd == QStringLiteral("resize")) {
            _window.resize(command.value(QStringLiteral("width")).toInt(), command.value(QStringLiteral("height")).toInt());
            co_await QCoro::sleepFor(100ms);
            co_return ok({{QStringLiteral("width"), _window.width()}, {QStringLiteral("height"), _window.height()}});
        }
        if (cmd == QStringLiteral("clipboard"))
            co_return ok({{QStringLiteral("text"), QGuiApplication::clipboard()->text()},
                          {QStringLiteral("changes"), _clipboardChanges},
                          {QStringLiteral("active"), QGuiApplication::applicationState() == Qt::ApplicationActive}});
        if (cmd == QStringLiteral("toasts"))
            co_return ok({{QStringLiteral("toasts"), _toasts}});
        if (cmd == QStringLiteral("grab")) {
            const QString path = command.value(QStringLiteral("path")).toString();
            // With "screen", the whole display as a person sees it, dialogs and popups included.
            QScreen *display = _window.screen();
            const QImage picture = command.value(QStringLiteral("screen")).toBool() && display
                ? display->grabWindow(0).toImage()
                : _window.grabWindow();
            if (!picture.save(path))
                co_return failed(QStringLiteral("not_saved"), path);
            co_return ok({{QStringLiteral("path"), path}});
        }
        if (cmd == QStringLiteral("qmlWarnings")) {
            const QJsonArray lines = QJsonArray::fromStringList(test::QmlWarningGuard::lines());
            if (command.value(QStringLiteral("reset")).toBool())
                test::QmlWarningGuard::clear();
            co_return ok({{QStringLiteral("warnings"), lines}});
        }
        if (cmd == QStringLiteral("route"))
            co_return ok({{QStringLiteral("route"), shell::AppNavigator::instance().currentRoute()}});
        if (cmd == QStringLiteral("peers")) {
            QJsonArray list;
            if (auto controller = core::ServiceRegistry::global().find<peer_transfer::PeerTransferController>()) {
                for (const peer_transfer::NearbyPeer &peer : controller->peers())
                    list.append(QJsonObject{{QStringLiteral("id"), peer.deviceId}, {QStringLiteral("name"), peer.displayName},
                                            {QStringLiteral("ready"), peer.availability == peer_transfer::PeerAvailability::ready}});
            }
            co_return ok({{QStringLiteral("peers"), list}});
        }
        if (cmd == QStringLiteral("offers")) {
            if (!_following) {
                _following = true;
                _followers.push_back(followOffers());
            }
            QJsonArray list;
            for (const peer_transfer::IncomingTransferOffer &offer : _offers)
                list.append(QJsonObject{{QStringLiteral("offer"), offer.offerId}, {QStringLiteral("fileName"), offer.fileName},
                                        {QStringLiteral("sizeBytes"), double(offer.sizeBytes)},
                                        {QStringLiteral("isFolder"), offer.isFolder},
                                        {QStringLiteral("fileCount"), double(offer.fileCount)}});
            co_return ok({{QStringLiteral("offers"), list}});
        }
        if (cmd == QStringLiteral("accept")) {
            // Accepted past the incoming dialog, through the presence repository, into the folder
            // the destination panel returns (the dialog closes when its offer leaves the list).
            auto &registry = core::ServiceRegistry::global();
            _presenter.queue(host::FilePanelKind::DestinationFolder, command.value(QStringLiteral("destination")).toString());
            std::optional<peer_transfer::ReceiveDestination> destination =
                co_await registry.get<peer_transfer::DefaultDestinationRepository>()->pickDestinationDirectory();
            if (!destination)
                co_return failed(QStringLiteral("no_destination"), QString());
            co_await registry.get<peer_transfer::PeerPresenceRepository>()->acceptOffer(
                *destination, command.value(QStringLiteral("offer")).toString());
            co_return ok();
        }
        if (cmd == QStringLiteral("stalls")) {
            // The figures since the last reset; "reset" starts a new measure.
            const QJsonObject figures = _stalls.figures();
            if (command.value(QStringLiteral("reset")).toBool())
                _stalls.reset();
            co_return ok(figures);
        }
        if (cmd.startsWith(QStringLiteral("transfer")))
            co_return co_await dispatchTransfer(cmd, command);
        co_return failed(QStringLiteral("bad_command"), cmd);
    }

    // The device-transfer controller's commands.
    QCoro::Task<QJsonObject> dispatchTransfer(QString cmd, QJsonObject command)
    {
        auto controller = core::ServiceRegistry::global().find<peer_transfer::PeerTransferController>();
        if (!controller)
            co_return failed(QStringLiteral("no_controller"), cmd);
        if (cmd == QStringLiteral("transferState"))
            co_return ok(transferState(*controller));
        if (cmd == QStringLiteral("transferPick")) {
            // The panel answers with the path; the controller adopts what the host describes.
            const bool folder = command.value(QStringLiteral("kind")).toString() == QStringLiteral("folder");
            _presenter.queue(folder ? host::FilePanelKind::Folder : host::FilePanelKind::SingleFile,
                             command.value(QStringLiteral("path")).toString());
            if (folder)
                co_await controller->pickFolder();
            else
                co_await controller->pickFile();
            co_return ok(transferState(*controller));
        }
        if (cmd == QStringLiteral("transferSendTo")) {
            // Started as the device card starts it; the send runs on while commands go on.
            const QString peer = command.value(QStringLiteral("peer")).toString();
            if (!std::any_of(controller->peers().begin(), controller->peers().end(),
                             [&peer](const peer_transfer::NearbyPeer &listed) { return listed.deviceId == peer; }))
                co_return failed(QStringLiteral("not_listed"), peer);
            controller->requestSendTo(peer);
            co_return ok();
        }
        if (cmd == QStringLiteral("transferCancel")) {
            // The state just before the cancel and once it has ended.
            const QJsonObject before = transferState(*controller);
            co_await controller->cancel();
            co_return ok({{QStringLiteral("before"), before}, {QStringLiteral("after"), transferState(*controller)}});
        }
        if (cmd == QStringLiteral("transferQuickText")) {
            // Typed into the field, then sent to the chosen recipients (all nearby devices
            // unless a group was chosen).
            const QString text = command.value(QStringLiteral("text")).toString();
            peer_transfer::QuickTextComposer *quickText = controller->quickText();
            quickText->editor()->setText(text);
            quickText->updateText(text);
            const int recipients = quickText->targetCount();
            co_await quickText->send();
            co_return ok({{QStringLiteral("recipients"), recipients},
                          {QStringLiteral("editorText"), quickText->editor()->text()},
                          {QStringLiteral("state"), transferState(*controller)}});
        }
        co_return failed(QStringLiteral("bad_command"), cmd);
    }

    // Follows the engine's offers from the first "offers" command on (presence runs by then);
    // a stream that ends is followed again at the next command.
    QCoro::Task<void> followOffers()
    {
        try {
            if (auto presence = core::ServiceRegistry::global().find<peer_transfer::PeerPresenceRepository>()) {
                _offerSubscription = presence->watchIncomingOffers();
                while (auto next = co_await _offerSubscription.next())
                    _offers = *next;
            }
        } catch (const std::exception &error) {
            std::fprintf(stderr, "[Driver] offers ended: %s\n", error.what());
        }
        _following = false;
    }

    void readInput()
    {
        char buffer[65536];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            _notifier.setEnabled(false);
            _ended = true;
        } else {
            _pending.append(buffer, count);
            qsizetype end;
            while ((end = _pending.indexOf('\n')) >= 0) {
                const QByteArray line = _pending.left(end).trimmed();
                _pending.remove(0, end + 1);
                if (!line.isEmpty())
                    _lines.push_back(line);
            }
        }
        _wake.set({});
    }

    host::MainWindow &_window;
    e2e::ScriptedFilePanelPresenter &_presenter;
    QSocketNotifier _notifier;
    QByteArray _pending;
    std::deque<QByteArray> _lines;
    bool _ended = false;
    bool _following = false;
    int _clipboardChanges = 0;
    QJsonArray _toasts;
    int _lastToast = 0;
    channel::OneShotEvent _wake;
    core::Subscription<QList<peer_transfer::IncomingTransferOffer>> _offerSubscription;
    QList<peer_transfer::IncomingTransferOffer> _offers;
    std::vector<QCoro::Task<void>> _followers;
    StallWatch _stalls;
    PressLog _presses{_window};
};

} // namespace

int main(int argc, char **argv)
{
    // WENDRO_E2E_DISPLAY=program: the windowing system the program itself chooses (on the
    // display the environment names); otherwise offscreen unless QT_QPA_PLATFORM says.
    if (qgetenv("WENDRO_E2E_DISPLAY") == "program")
        host::choosePlatform();
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's names, so that its folders are where the program keeps them.
    QApplication::setApplicationName(QStringLiteral("wendro-lan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Wendro LAN"));
    QApplication::setOrganizationName(QStringLiteral("wendro"));
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    // Every warning the QML engine prints from here on, for the "qmlWarnings" command.
    test::QmlWarningGuard qmlWarnings;

    channel::InProcessMessenger messenger;
    host::LinuxTransferPlatformOptions options = host::productionPlatformOptions(app::preferencesFilePath());
    auto presenter = std::make_unique<e2e::ScriptedFilePanelPresenter>();
    e2e::ScriptedFilePanelPresenter *script = presenter.get();
    // WENDRO_E2E_PANELS=dialogs keeps the program's own file dialogs, for cases that type into
    // them on a real display; "pick" then queues answers nothing reads.
    if (qEnvironmentVariable("WENDRO_E2E_PANELS") != QStringLiteral("dialogs"))
        options.presenter = std::move(presenter);
    options.receiveServiceFactory = [](host::ReceiveServiceHost &platform) {
        return std::make_unique<host::LinuxReceiveService>(platform);
    };
    auto window = std::make_unique<host::MainWindow>(std::make_unique<host::LinuxTransferPlatform>(std::move(options)));
    QObject::connect(window.get(), &host::MainWindow::windowGone, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    window->setShutdownHook([](std::function<void()> done) {
        app::runDetached(
            [](std::function<void()> done) -> QCoro::Task<void> {
                struct Always {
                    std::function<void()> f;
                    ~Always() { f(); }
                } always{std::move(done)};
                co_await app::shutdown();
            }(std::move(done)),
            QStringLiteral("shutdown"));
    });

    app::registerPlugins();
    // The cases are written for the wide layout of a desktop screen; the offscreen screen is only
    // 800x600, which the window would otherwise fit itself to.
    window->resize(1280, 800);
    window->show();
    app::runDetached(app::main({window.get(), &messenger}), QStringLiteral("startup"));
    host::registerFilePickerChannel(messenger, window.get());
    host::registerTransferPlatformChannel(messenger, window.get());

    Driver driver(*window, *script);
    HoldWatch holdWatch(*window);
    QCoro::Task<void> loop = driver.run();
    const int code = application.exec();
    window.reset();
    return code;
}
