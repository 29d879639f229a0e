#pragma once

#include <QCoreApplication>

namespace wendro::test {

// A discovery port of this test process's own, so parallel test processes never hear each
// other. Taken below the kernel's ephemeral range (32768 and up by default): a port in that
// range can be held at the same moment by another process's outgoing socket, whose datagrams
// the engine would then read as beacons.
inline int processDiscoveryPort()
{
    return 20000 + static_cast<int>(QCoreApplication::applicationPid() % 12000);
}

} // namespace wendro::test
