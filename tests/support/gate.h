#pragma once

// Holds an operation of a fake open until the test opens the gate; open() lets every waiter
// through.
#include "channel/one_shot.h"

#include <QCoroTask>

namespace wendro::test {

struct Gate {
    channel::OneShotEvent event;
    bool closed = false;
    void close() { closed = true; event = channel::OneShotEvent(); }
    void open()
    {
        closed = false;
        event.set({});
    }
    QCoro::Task<void> pass()
    {
        if (!closed)
            co_return;
        channel::OneShotEvent e = event;
        co_await e;
    }
};

} // namespace wendro::test
