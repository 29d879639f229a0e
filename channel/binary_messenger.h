#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

namespace wendro::channel {

// Carries encoded messages between the application library and the host, by channel name.
class BinaryMessenger {
public:
    // Called at most once. A reply that is never given leaves the caller waiting: that is
    // how a host that has closed its window stays silent.
    using ReplyCallback = std::function<void(QByteArray reply)>;
    using MessageHandler = std::function<void(const QByteArray &message, ReplyCallback reply)>;

    virtual ~BinaryMessenger() = default;

    virtual void send(const QString &channel, QByteArray message, ReplyCallback onReply) = 0;
    // An empty handler removes the channel's handler.
    virtual void setMessageHandler(const QString &channel, MessageHandler handler) = 0;
};

// Both ends in one process. Every message and every reply is delivered from the event loop
// of the messenger's thread, never inside the call that sent it, and each reply at most once.
// A message to a channel without a handler is answered as not implemented.
class InProcessMessenger : public QObject, public BinaryMessenger {
    Q_OBJECT

public:
    explicit InProcessMessenger(QObject *parent = nullptr);

    void send(const QString &channel, QByteArray message, ReplyCallback onReply) override;
    void setMessageHandler(const QString &channel, MessageHandler handler) override;

private:
    void deliver(const QString &channel, const QByteArray &message, ReplyCallback onReply);

    QHash<QString, MessageHandler> _handlers;
};

} // namespace wendro::channel
