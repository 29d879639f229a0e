#include "quick_text_rules.h"

namespace wendro::peer_transfer::QuickTextRules {

qint64 utf8Length(const QString &text)
{
    return text.toUtf8().size();
}

bool isTooLong(const QString &text)
{
    return utf8Length(text) > kMaxUtf8Bytes;
}

bool isAllOnlineDevices(const QString &targetId)
{
    return targetId == QLatin1String(kAllOnlineDevicesTargetId);
}

bool isAcceptableIncoming(const QString &text)
{
    return !text.isEmpty() && !isTooLong(text);
}

QList<NearbyPeer> recipients(const QList<NearbyPeer> &nearby, const QString &targetId, const QSet<QString> &memberIds)
{
    if (isAllOnlineDevices(targetId))
        return nearby;
    QList<NearbyPeer> members;
    for (const NearbyPeer &peer : nearby) {
        if (memberIds.contains(peer.deviceId.toLower()))
            members.append(peer);
    }
    return members;
}

SendRefusal sendRefusal(const SendState &state)
{
    if (state.sending)
        return SendRefusal::alreadySending;
    if (state.text.trimmed().isEmpty())
        return SendRefusal::blank;
    if (isTooLong(state.text))
        return SendRefusal::tooLong;
    if (state.loadingMembers)
        return SendRefusal::membersLoading;
    if (!isAllOnlineDevices(state.targetId) && state.loadingGroups)
        return SendRefusal::groupsRefreshing;
    if (state.memberLoadFailed)
        return SendRefusal::membersFailed;
    if (state.recipientCount == 0)
        return SendRefusal::noRecipients;
    return SendRefusal::none;
}

} // namespace wendro::peer_transfer::QuickTextRules
