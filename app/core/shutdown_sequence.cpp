/*
 * Holds teardown steps in a fixed slot order, whatever order they are filled in; run() awaits a
 * snapshot of the filled ones one by one.
 */
#include "shutdown_sequence.h"

#include "core/errors.h"

#include <exception>

namespace wendro::core {

ShutdownSequence::ShutdownSequence(QStringList slotNames)
{
    for (QString &name : slotNames)
        _slots.push_back({std::move(name), {}});
}

void ShutdownSequence::fill(std::size_t slot, Run run)
{
    // Steps appended by add() count as slots too: with three names and one add(), index 3 replaces
    // the added step and index 4 throws.
    if (slot >= _slots.size())
        throw StateError(QStringLiteral("no shutdown slot %1").arg(slot));
    _slots[slot].run = std::move(run);
}

void ShutdownSequence::add(QString name, Run run)
{
    _slots.push_back({std::move(name), std::move(run)});
}

QStringList ShutdownSequence::slotNames() const
{
    QStringList names;
    for (const Step &step : _slots)
        names.append(step.name);
    return names;
}

std::vector<ShutdownSequence::Step> ShutdownSequence::steps() const
{
    std::vector<Step> filled;
    for (const Step &step : _slots) {
        if (step.run)
            filled.push_back(step);
    }
    return filled;
}

QCoro::Task<void> ShutdownSequence::run() const
{
    // Copied: the sequence may be refilled while it runs.
    const std::vector<Step> steps = this->steps();
    // Overwritten by each failure: if steps 1 and 3 of 4 throw, step 4 still runs and then step
    // 3's exception is rethrown.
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
