// wendro-e2e-probe: one instance of the program without its window, driven by JSON lines on
// standard input and answering one JSON line per command on standard output, in order.
// {"cmd":"quit"} (or the end of the input) disposes everything and exits 0. Logs go to stderr.
#include "probe_instance.h"

#include "channel/one_shot.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cstdio>
#include <deque>

#include <unistd.h>

namespace {

using wendro::e2e::ProbeInstance;

void answer(const QJsonObject &reply)
{
    const QByteArray line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Reads standard input and runs its commands one after another.
class CommandLoop : public QObject {
public:
    explicit CommandLoop(ProbeInstance &instance)
        : _instance(instance), _notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&_notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

    QCoro::Task<void> run()
    {
        co_await _instance.build();
        answer(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("ready"), true}});
        for (;;) {
            while (_lines.empty() && !_ended) {
                _wake = wendro::channel::OneShotEvent();
                wendro::channel::OneShotEvent wake = _wake;
                co_await wake;
            }
            if (_lines.empty())
                break;
            const QByteArray line = _lines.front();
            _lines.pop_front();
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            if (!document.isObject()) {
                answer(QJsonObject{{QStringLiteral("ok"), false},
                                   {QStringLiteral("code"), QStringLiteral("bad_command")},
                                   {QStringLiteral("message"), error.errorString()}});
                continue;
            }
            const QJsonObject command = document.object();
            if (command.value(QStringLiteral("cmd")).toString() == QStringLiteral("quit"))
                break;
            answer(co_await _instance.run(command));
        }
        co_await _instance.dispose();
        answer(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("quit"), true}});
    }

private:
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

    ProbeInstance &_instance;
    QSocketNotifier _notifier;
    QByteArray _pending;
    std::deque<QByteArray> _lines;
    bool _ended = false;
    wendro::channel::OneShotEvent _wake;
};

QCoro::Task<void> runProbe(CommandLoop &loop)
{
    int code = 0;
    try {
        co_await loop.run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "[Probe] failed: %s\n", error.what());
        answer(QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("code"), QStringLiteral("probe_failed")},
                           {QStringLiteral("message"), QString::fromUtf8(error.what())}});
        code = 1;
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The host program's names, so that its folders are where the program keeps them.
    QGuiApplication::setApplicationName(QStringLiteral("wendro-lan"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Wendro LAN"));
    QGuiApplication::setOrganizationName(QStringLiteral("wendro"));
    QGuiApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    ProbeInstance instance;
    CommandLoop loop(instance);
    QCoro::Task<void> task = runProbe(loop);
    return application.exec();
}
