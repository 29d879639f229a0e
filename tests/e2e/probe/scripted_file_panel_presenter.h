#pragma once

// The host's open panels, answered from a script: each command that opens a panel first queues
// the path the panel is to return. A panel with nothing queued is cancelled.
#include "host/platform/file_panel_presenter.h"

#include <QCoreApplication>
#include <QTimer>

#include <deque>

namespace wendro::e2e {

class ScriptedFilePanelPresenter : public host::FilePanelPresenter {
public:
    struct Answer {
        host::FilePanelKind kind;
        QString path;
    };

    void queue(host::FilePanelKind kind, QString path) { _answers.push_back({kind, std::move(path)}); }

    // Panels that opened with a kind other than the queued one: a fault of the caller.
    int mismatches() const { return _mismatches; }

    void present(host::FilePanelKind kind, Completion completion) override
    {
        std::optional<QString> path;
        if (!_answers.empty()) {
            Answer answer = _answers.front();
            _answers.pop_front();
            if (answer.kind == kind)
                path = answer.path;
            else
                ++_mismatches;
        }
        // A panel answers later, never inside the call that opened it.
        QTimer::singleShot(0, QCoreApplication::instance(), [completion = std::move(completion), path] { completion(path); });
    }

private:
    std::deque<Answer> _answers;
    int _mismatches = 0;
};

} // namespace wendro::e2e
