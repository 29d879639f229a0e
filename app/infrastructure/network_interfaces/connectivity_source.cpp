#include "connectivity_source.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro::network {

RtnetlinkConnectivitySource::RtnetlinkConnectivitySource(QObject *parent) : ConnectivitySource(parent) {}

RtnetlinkConnectivitySource::~RtnetlinkConnectivitySource()
{
    stop();
}

void RtnetlinkConnectivitySource::start()
{
    if (_fd >= 0)
        return;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    QString error;
    if (fd < 0) {
        error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    } else {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            error = QStringLiteral("bind: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
        }
    }
    if (!error.isEmpty()) {
        // Reported from the event loop so that a listener connected after start() hears it.
        QTimer::singleShot(0, this, [this, error] { Q_EMIT failed(error); });
        return;
    }
    _fd = fd;
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { readMessages(); });
}

void RtnetlinkConnectivitySource::stop()
{
    _notifier.reset();
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void RtnetlinkConnectivitySource::readMessages()
{
    bool relevant = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The kernel dropped messages when the buffer overflowed: something changed.
            if (errno == ENOBUFS)
                relevant = true;
            break;
        }
        if (n == 0)
            break;
        int remaining = static_cast<int>(n);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
                relevant = true;
                break;
            default:
                break;
            }
        }
    }
    if (relevant)
        Q_EMIT changed();
}

} // namespace wendro::network
