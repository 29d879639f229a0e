#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace wendro::core {

// An ordered teardown: every step runs, each awaited before the next, even when an earlier one
// failed; the sequence then fails with the failure of the last step that failed.
//
// The order is a table of named slots fixed when the sequence is made; each service fills its
// own slot when it joins (fill), so a new service changes nothing but its own line. A slot that
// nobody filled is skipped. add() appends a filled slot after the table.
class ShutdownSequence {
public:
    using Run = std::function<QCoro::Task<void>()>;

    struct Step {
        QString name;
        Run run;
    };

    ShutdownSequence() = default;
    // One empty slot per name, in this order.
    explicit ShutdownSequence(QStringList slotNames);

    // Fills (or refills) the slot at `slot`, an index into the names given at construction.
    void fill(std::size_t slot, Run run);
    void add(QString name, Run run);

    // Every slot's name in order, filled or not.
    QStringList slotNames() const;
    bool isFilled(std::size_t slot) const { return slot < _slots.size() && bool(_slots[slot].run); }
    // The filled steps in their order.
    std::vector<Step> steps() const;

    QCoro::Task<void> run() const;

private:
    std::vector<Step> _slots;
};

} // namespace wendro::core
