#pragma once

// The records of link sharing: the prepared source, the link, its download records and the
// snapshots the server publishes. Every record is a plain value.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QDateTime>

#include <chrono>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendro::lan_share {

// Which file a local path named when it was measured: a file replaced or rewritten in place
// changes at least one of these even when its size stays.
struct LanShareFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const LanShareFileIdentity &) const = default;
};

struct PreparedLanShareSource {
    peer_transfer::TransferFile source;
    QString downloadName;
    std::int64_t sizeBytes = 0;
    // SHA-256 of exactly the served bytes, 64 lower-case hexadecimal digits.
    QString sha256;
    bool isFolder = false;
    std::optional<QString> archivePath;
    // The served file as measured when it was hashed; none when the source is not a local file.
    std::optional<LanShareFileIdentity> fileIdentity;
};

struct LanNetworkAddress {
    QString address;
    QString interfaceName;
    bool isPrivate = false;
};

enum class LanShareStopReason { manual, expired, serverError, disposed };

enum class LanShareDownloadStatus { downloading, partial, interrupted, completed, stopped };

// "manual", "expired", "serverError", "disposed".
QString lanShareStopReasonName(LanShareStopReason reason);
// "downloading", "partial", "interrupted", "completed", "stopped" (the history's failure codes).
QString lanShareDownloadStatusName(LanShareDownloadStatus status);

struct LanShareSession {
    QString id;
    QString token;
    QString url;
    QString fileName;
    std::int64_t sizeBytes = 0;
    QDateTime expiresAt;
    // The same moment on the boot clock (core::sinceBoot), which the server's own expiry follows;
    // 0 when not known.
    std::chrono::nanoseconds expiresSinceBoot{0};
    int deviceLimit = 5;
    int downloadLimit = 5;
    bool isFolder = false;
};

struct LanShareDownloadRecord {
    QString id;
    QString clientAddress;
    QString userAgent;
    QDateTime startedAt;
    QDateTime updatedAt;
    LanShareDownloadStatus status = LanShareDownloadStatus::downloading;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0;
    std::optional<QString> message;
};

struct LanShareServerSnapshot {
    std::optional<LanShareSession> session;
    bool isActive = false;
    // The reason of the last stop; none while a link is active or before any stop.
    std::optional<LanShareStopReason> stopReason;
    // Latest startedAt first.
    QList<LanShareDownloadRecord> downloads;
};

} // namespace wendro::lan_share
