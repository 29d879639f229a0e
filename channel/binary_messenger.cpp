/*
 * Passes messages within one process through the Qt event loop: send queues the message, deliver
 * hands it to the channel's handler, and the reply is queued in turn. The handler therefore never
 * runs inside send, nor onReply inside the handler's reply; both run on the messenger's thread.
 */
#include "binary_messenger.h"
#include "channel/channel_logging.h"

#include "message_codec.h"

#include <QPointer>

#include <atomic>
#include <memory>

namespace wendro::channel {

InProcessMessenger::InProcessMessenger(QObject *parent) : QObject(parent) {}

void InProcessMessenger::send(const QString &channel, QByteArray message, ReplyCallback onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            deliver(channel, message, std::move(onReply));
        },
        Qt::QueuedConnection);
}

// An empty handler unregisters the channel. The map has no lock and deliver reads it on the
// messenger's thread, so call this there.
void InProcessMessenger::setMessageHandler(const QString &channel, MessageHandler handler)
{
    if (handler)
        _handlers.insert(channel, std::move(handler));
    else
        _handlers.remove(channel);
}

void InProcessMessenger::deliver(const QString &channel, const QByteArray &message, ReplyCallback onReply)
{
    // Shared by all copies of the callback, so of two replies, even from different threads, only
    // the first passes.
    auto answered = std::make_shared<std::atomic_bool>(false);
    QPointer<InProcessMessenger> self(this);
    ReplyCallback once = [self, answered, onReply = std::move(onReply), channel](QByteArray reply) {
        if (answered->exchange(true)) {
            qCWarning(lcChannel).noquote() << QStringLiteral("[Channel] 重复回复已忽略 channel=%1").arg(channel);
            return;
        }
        if (!self || !onReply)
            return;
        QMetaObject::invokeMethod(
            self.data(), [onReply, reply = std::move(reply)]() { onReply(reply); }, Qt::QueuedConnection);
    };

    // Looked up at delivery, so a handler set after send but before delivery still gets the
    // message.
    const auto it = _handlers.constFind(channel);
    if (it == _handlers.constEnd()) {
        once(MessageCodec::encodeReply(ChannelReply::notImplemented()));
        return;
    }
    // Copy: the handler may replace itself while it runs.
    MessageHandler handler = it.value();
    handler(message, std::move(once));
}

} // namespace wendro::channel
