#include "shutdown_sequence.h"

#include <exception>

namespace wendro::core {

void ShutdownSequence::add(QString name, std::function<QCoro::Task<void>()> run)
{
    _steps.push_back({std::move(name), std::move(run)});
}

QCoro::Task<void> ShutdownSequence::run() const
{
    // Copied: the sequence may be rebuilt while it runs.
    const std::vector<Step> steps = _steps;
    std::exception_ptr lastFailure;
    for (const auto &step : steps) {
        try {
            co_await step.run();
        } catch (...) {
            lastFailure = std::current_exception();
        }
    }
    if (lastFailure)
        std::rethrow_exception(lastFailure);
}

} // namespace wendro::core
