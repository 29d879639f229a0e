#pragma once

// Waiting for the preferences store's writes, which end on a thread of their own.
#include "core/preferences_store.h"
#include "support/async_test.h"

namespace wendro::test {

// Lets every preferences write asked for, and whatever its caller does once it has ended (which
// may ask for the next write), run to its end.
inline void settleWrites(core::PreferencesStore &store, int rounds = 20)
{
    drainEvents();
    for (int i = 0; i < rounds && store.isWriting(); ++i) {
        await(store.idle());
        drainEvents();
    }
}

} // namespace wendro::test
