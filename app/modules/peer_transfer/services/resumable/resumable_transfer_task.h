#pragma once

// The resumable task of one device-to-device transfer: what is needed to continue it after an
// interruption, and its stored JSON form. A task is an immutable value; a saved progress is a
// new task (copyWithProgress).
#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendro::peer_transfer {

// Stored by name.
enum class ResumableTransferDirection { outgoing, incoming };

QString resumableTransferDirectionName(ResumableTransferDirection direction);

struct ResumableTransferTask {
    // 32 lower-case hexadecimal digits, the same on both devices; the store's key.
    QString transferId;
    ResumableTransferDirection direction = ResumableTransferDirection::outgoing;
    QString peerDeviceId;
    // The other device's name when the task was made.
    QString peerDisplayName;
    QString fileName;
    std::int64_t sizeBytes = 0;
    bool isFolder = false;
    // 1 for a file.
    std::int64_t fileCount = 1;
    // 0 for a file.
    std::int64_t directoryCount = 0;
    QDateTime createdAt;
    // The last saved progress; the creation time until then.
    QDateTime updatedAt;
    // Seven days after the creation or the last saved progress.
    QDateTime expiresAt;
    // 0 to sizeBytes.
    std::int64_t transferredBytes = 0;
    // Outgoing folders only: 64 lower-case hexadecimal digits.
    std::optional<QString> sourceManifestFingerprint;

    bool operator==(const ResumableTransferTask &other) const = default;

    ResumableTransferTask copyWithProgress(QDateTime expiresAt, std::int64_t transferredBytes, QDateTime updatedAt) const;

    // The 14 members, always all present, in the order of the fields above; times as integer
    // milliseconds since the epoch, the fingerprint as a string or null.
    nlohmann::ordered_json toJson() const;
    // A task, or none when the entry breaks any rule of the record (further keys are ignored,
    // a missing key reads as null, a number with a fraction or an exponent is no integer).
    static std::optional<ResumableTransferTask> fromJson(const nlohmann::ordered_json &entry);
};

// ^[0-9a-f]{32}$
bool isResumableTransferId(const QString &text);

} // namespace wendro::peer_transfer
