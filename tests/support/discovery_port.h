#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wendro::test {

// A discovery port of this test process's own, so parallel test processes never hear each
// other. The kernel picks a free UDP port and a socket of ours keeps it bound for the life of
// the process, with the same address reuse the engine's discovery socket asks for: between two
// tests, when no engine holds the port, no other process's socket can be given it. The holder
// takes no multicast of groups it has not joined, so the beacons it would never read do not
// queue up in it.
inline int processDiscoveryPort()
{
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("discovery port: socket: ") + std::strerror(errno));
        const int on = 1;
        const int off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        socklen_t length = sizeof any;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length) != 0)
            throw std::runtime_error(std::string("discovery port: bind: ") + std::strerror(errno));
        // Held open on purpose until the process exits.
        return static_cast<int>(ntohs(any.sin_port));
    }();
    return port;
}

} // namespace wendro::test
