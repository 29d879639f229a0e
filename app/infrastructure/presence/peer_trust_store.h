#pragma once

// The identities of the peers from which this device accepted a transfer.
#include "channel/one_shot.h"
#include "core/preferences_store.h"
#include "core/serial_chain.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

struct TrustedPeerIdentity {
    QString deviceId; // 64 lower-case hexadecimal digits
    QByteArray publicKey;
    QString displayName;
    QDateTime acceptedAt; // local time

    bool operator==(const TrustedPeerIdentity &other) const = default;
};

class PeerTrustStore {
public:
    static constexpr const char *kPreferenceKey = "wend.transfer.peer_trust.v1";
    // Where a stored list that could not be read is kept before a new list replaces it.
    static constexpr const char *kUnreadableKey = "wend.transfer.peer_trust.v1.unreadable";

    // Answers whether a public key belongs to a hexadecimal device id.
    using IdentityVerifier = std::function<QCoro::Task<bool>(QString deviceId, QByteArray publicKey)>;
    // Milliseconds since the epoch, UTC.
    using Clock = std::function<qint64()>;

    explicit PeerTrustStore(std::shared_ptr<core::PreferencesStore> preferences, IdentityVerifier verifier = {},
                            Clock clock = {});

    QCoro::Task<PeerTrustStatus> statusFor(NearbyPeer peer);
    // Verifies the peer's identity and records it with the current time. Calls run one after
    // another, so two acceptances never drop each other's entry.
    QCoro::Task<void> markAccepted(NearbyPeer peer);
    // Newest acceptance first.
    QCoro::Task<QList<TrustedPeerIdentity>> loadAcceptedPeers();

private:
    struct Entry {
        QByteArray publicKey;
        QString displayName;
        qint64 acceptedAt = 0;
    };
    using Entries = QMap<QString, Entry>; // by hexadecimal device id, so in ascending order

    struct Loaded {
        Entries entries;
        // A stored text existed that could not be read, wholly or in part: it is kept under
        // kUnreadableKey before the next write replaces it.
        bool unreadable = false;
    };

    QCoro::Task<Entries> entries();
    QCoro::Task<Loaded> readStored();
    QCoro::Task<void> acceptOne(NearbyPeer peer);

    std::shared_ptr<core::PreferencesStore> _preferences;
    IdentityVerifier _verifier;
    Clock _clock;
    std::optional<channel::OneShot<std::shared_ptr<Entries>>> _loading;
    std::shared_ptr<Entries> _cache;
    bool _storedUnreadable = false;
    core::SerialChain _writes;
};

} // namespace wendro::peer_transfer
