#include "resumable_transfer_task.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace wendro::peer_transfer {

namespace {

using Json = nlohmann::ordered_json;

bool isLowerHex(const QString &text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

const Json *member(const Json &entry, const char *name)
{
    auto found = entry.find(name);
    if (found == entry.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::optional<QString> nonEmptyString(const Json &entry, const char *name)
{
    const Json *value = member(entry, name);
    if (!value || !value->is_string())
        return std::nullopt;
    QString text = QString::fromStdString(value->get<std::string>());
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// A JSON integer that fits a signed 64-bit value; a number written with a fraction or an
// exponent is parsed as a float and is no integer.
std::optional<std::int64_t> integer(const Json &entry, const char *name)
{
    const Json *value = member(entry, name);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

// Stored times lie within 100,000,000 days of the epoch either way; an entry with a time
// outside that range is refused like any other bad value.
constexpr std::int64_t kTimeLimitMs = 8'640'000'000'000'000;

std::optional<QDateTime> localTime(const Json &entry, const char *name)
{
    const std::optional<std::int64_t> millis = integer(entry, name);
    if (!millis || *millis > kTimeLimitMs || *millis < -kTimeLimitMs)
        return std::nullopt;
    QDateTime time = QDateTime::fromMSecsSinceEpoch(*millis);
    if (!time.isValid() || time.toMSecsSinceEpoch() != *millis)
        return std::nullopt;
    return time;
}

} // namespace

QString resumableTransferDirectionName(ResumableTransferDirection direction)
{
    return direction == ResumableTransferDirection::outgoing ? QStringLiteral("outgoing") : QStringLiteral("incoming");
}

bool isResumableTransferId(const QString &text)
{
    return isLowerHex(text, 32);
}

ResumableTransferTask ResumableTransferTask::copyWithProgress(QDateTime newExpiresAt, std::int64_t newTransferredBytes,
                                                              QDateTime newUpdatedAt) const
{
    ResumableTransferTask copy = *this;
    copy.expiresAt = std::move(newExpiresAt);
    copy.transferredBytes = newTransferredBytes;
    copy.updatedAt = std::move(newUpdatedAt);
    return copy;
}

nlohmann::ordered_json ResumableTransferTask::toJson() const
{
    Json object = Json::object();
    object["transferId"] = transferId.toStdString();
    object["direction"] = resumableTransferDirectionName(direction).toStdString();
    object["peerDeviceId"] = peerDeviceId.toStdString();
    object["peerDisplayName"] = peerDisplayName.toStdString();
    object["fileName"] = fileName.toStdString();
    object["sizeBytes"] = sizeBytes;
    object["isFolder"] = isFolder;
    object["fileCount"] = fileCount;
    object["directoryCount"] = directoryCount;
    object["createdAt"] = createdAt.toMSecsSinceEpoch();
    object["updatedAt"] = updatedAt.toMSecsSinceEpoch();
    object["expiresAt"] = expiresAt.toMSecsSinceEpoch();
    object["transferredBytes"] = transferredBytes;
    if (sourceManifestFingerprint)
        object["sourceManifestFingerprint"] = sourceManifestFingerprint->toStdString();
    else
        object["sourceManifestFingerprint"] = nullptr;
    return object;
}

std::optional<ResumableTransferTask> ResumableTransferTask::fromJson(const nlohmann::ordered_json &entry)
{
    if (!entry.is_object())
        return std::nullopt;
    ResumableTransferTask task;

    const Json *id = member(entry, "transferId");
    if (!id || !id->is_string())
        return std::nullopt;
    task.transferId = QString::fromStdString(id->get<std::string>());
    if (!isResumableTransferId(task.transferId))
        return std::nullopt;

    const std::optional<QString> peerDeviceId = nonEmptyString(entry, "peerDeviceId");
    const std::optional<QString> peerDisplayName = nonEmptyString(entry, "peerDisplayName");
    const std::optional<QString> fileName = nonEmptyString(entry, "fileName");
    if (!peerDeviceId || !peerDisplayName || !fileName)
        return std::nullopt;

    const std::optional<std::int64_t> sizeBytes = integer(entry, "sizeBytes");
    const std::optional<std::int64_t> fileCount = integer(entry, "fileCount");
    const std::optional<std::int64_t> directoryCount = integer(entry, "directoryCount");
    if (!sizeBytes || !fileCount || !directoryCount || *sizeBytes < 0 || *fileCount < 0 || *directoryCount < 0)
        return std::nullopt;

    const Json *isFolder = member(entry, "isFolder");
    if (!isFolder || !isFolder->is_boolean())
        return std::nullopt;
    task.isFolder = isFolder->get<bool>();
    if (!task.isFolder && (*fileCount != 1 || *directoryCount != 0))
        return std::nullopt;

    const std::optional<QDateTime> createdAt = localTime(entry, "createdAt");
    const std::optional<QDateTime> updatedAt = localTime(entry, "updatedAt");
    const std::optional<QDateTime> expiresAt = localTime(entry, "expiresAt");
    const std::optional<std::int64_t> transferredBytes = integer(entry, "transferredBytes");
    if (!createdAt || !updatedAt || !expiresAt || !transferredBytes || *transferredBytes < 0
        || *transferredBytes > *sizeBytes)
        return std::nullopt;

    if (const Json *fingerprint = member(entry, "sourceManifestFingerprint")) {
        if (!fingerprint->is_string())
            return std::nullopt;
        QString text = QString::fromStdString(fingerprint->get<std::string>());
        if (!isLowerHex(text, 64))
            return std::nullopt;
        task.sourceManifestFingerprint = std::move(text);
    }

    const Json *direction = member(entry, "direction");
    if (!direction || !direction->is_string())
        return std::nullopt;
    const std::string directionName = direction->get<std::string>();
    if (directionName == "outgoing")
        task.direction = ResumableTransferDirection::outgoing;
    else if (directionName == "incoming")
        task.direction = ResumableTransferDirection::incoming;
    else
        return std::nullopt;

    task.peerDeviceId = *peerDeviceId;
    task.peerDisplayName = *peerDisplayName;
    task.fileName = *fileName;
    task.sizeBytes = *sizeBytes;
    task.fileCount = *fileCount;
    task.directoryCount = *directoryCount;
    task.createdAt = *createdAt;
    task.updatedAt = *updatedAt;
    task.expiresAt = *expiresAt;
    task.transferredBytes = *transferredBytes;
    return task;
}

} // namespace wendro::peer_transfer
