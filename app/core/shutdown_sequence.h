#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <vector>

namespace wendro::core {

// An ordered teardown: every step runs, each awaited before the next, even when an earlier one
// failed; the sequence then fails with the failure of the last step that failed.
class ShutdownSequence {
public:
    struct Step {
        QString name;
        std::function<QCoro::Task<void>()> run;
    };

    void add(QString name, std::function<QCoro::Task<void>()> run);
    const std::vector<Step> &steps() const { return _steps; }

    QCoro::Task<void> run() const;

private:
    std::vector<Step> _steps;
};

} // namespace wendro::core
