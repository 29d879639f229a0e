#pragma once

// The rules of Quick Text, for both directions: how long a text may be, when one may be sent and
// to whom it goes. The sending panel, the receiving coordinator and their tests read them here.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QList>
#include <QSet>
#include <QString>

namespace wendro::peer_transfer::QuickTextRules {

// A Quick Text holds at most this many UTF-8 bytes, in either direction.
inline constexpr qint64 kMaxUtf8Bytes = 32'768;
// The target that stands for every nearby device rather than one device group.
inline constexpr const char *kAllOnlineDevicesTargetId = "__all_online_devices__";

qint64 utf8Length(const QString &text);
bool isTooLong(const QString &text);
bool isAllOnlineDevices(const QString &targetId);

// A received text is copied only when it holds 1 to kMaxUtf8Bytes bytes.
bool isAcceptableIncoming(const QString &text);

// Whom a text goes to: every nearby device for the all-devices target, otherwise the nearby
// devices whose lower-cased id is among the group's member ids (held lower-cased), in the
// nearby order. Busy devices are included.
QList<NearbyPeer> recipients(const QList<NearbyPeer> &nearby, const QString &targetId, const QSet<QString> &memberIds);

// What decides whether a text may be sent now.
struct SendState {
    QString text;
    QString targetId = QString::fromLatin1(kAllOnlineDevicesTargetId);
    bool sending = false;
    bool loadingGroups = false;
    bool loadingMembers = false;
    bool memberLoadFailed = false;
    qsizetype recipientCount = 0;
};

// Why a text may not be sent, one reason per rule.
enum class SendRefusal {
    none,
    alreadySending,
    blank,
    tooLong,
    membersLoading,
    // Only a group target waits for the groups being reloaded.
    groupsRefreshing,
    membersFailed,
    noRecipients,
};

// The first rule the state breaks, in the order of SendRefusal; none when the text may go.
SendRefusal sendRefusal(const SendState &state);

} // namespace wendro::peer_transfer::QuickTextRules
