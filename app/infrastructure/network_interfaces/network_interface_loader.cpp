#include "network_interface_loader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace wendro::network {

namespace {

bool isSocketErrno(int error)
{
    return error == EACCES || error == EPERM || error == EAFNOSUPPORT || error == EMFILE || error == ENFILE
        || error == ENOBUFS;
}

} // namespace

QCoro::Task<QList<SystemInterfaceEntry>> GetifaddrsNetworkInterfaceLoader::listInterfaces()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        const int error = errno;
        const std::string text = std::string("getifaddrs: ") + std::strerror(error);
        if (isSocketErrno(error))
            throw InterfaceListingSocketError(text);
        throw std::runtime_error(text);
    }
    QList<SystemInterfaceEntry> entries;
    for (ifaddrs *it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name)
            continue;
        // A link that was taken down keeps its IPv4 addresses, but nothing can be reached
        // through it.
        if (!(it->ifa_flags & IFF_UP))
            continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
        const quint32 host = ntohl(address->sin_addr.s_addr);
        if ((host >> 24) == 127 || (host >> 16) == 0xA9FE)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        SystemInterfaceEntry entry;
        entry.name = QString::fromUtf8(it->ifa_name);
        entry.index = static_cast<int>(if_nametoindex(it->ifa_name));
        entry.addresses = {QString::fromLatin1(text)};
        entries.append(entry);
    }
    freeifaddrs(list);
    co_return entries;
}

} // namespace wendro::network
