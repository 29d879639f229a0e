#pragma once

// Notifications that the machine's interfaces or addresses may have changed.
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace wendro::network {

class ConnectivitySource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // Begins delivering notifications; a source that cannot listen reports failed().
    virtual void start() = 0;
    virtual void stop() = 0;

Q_SIGNALS:
    void changed();
    void failed(const QString &error);
};

// Listens on an rtnetlink socket for link and IPv4 address changes. A burst of kernel messages
// read in one go gives one notification.
class RtnetlinkConnectivitySource : public ConnectivitySource {
    Q_OBJECT

public:
    explicit RtnetlinkConnectivitySource(QObject *parent = nullptr);
    ~RtnetlinkConnectivitySource() override;

    void start() override;
    void stop() override;

private:
    void readMessages();

    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace wendro::network
