#include "infrastructure/history_store/transfer_history_record.h"

#include <QUuid>

#include <ctime>

namespace wendro::history {

QString transferHistoryKindName(TransferHistoryKind kind)
{
    return kind == TransferHistoryKind::peerToPeer ? QStringLiteral("peerToPeer") : QStringLiteral("localShare");
}

QString transferHistoryDirectionName(TransferHistoryDirection direction)
{
    return direction == TransferHistoryDirection::send ? QStringLiteral("send") : QStringLiteral("receive");
}

QString transferHistoryResultName(TransferHistoryResult result)
{
    return result == TransferHistoryResult::success ? QStringLiteral("success") : QStringLiteral("failure");
}

namespace {
template<typename Enum, std::size_t N>
std::optional<Enum> lookUp(const QString &name, const std::array<Enum, N> &values, QString (*nameOf)(Enum))
{
    for (Enum value : values) {
        if (nameOf(value) == name)
            return value;
    }
    return std::nullopt;
}
} // namespace

template<>
std::optional<TransferHistoryKind> _enumByName<TransferHistoryKind>(const QString &name)
{
    return lookUp(name, std::array{TransferHistoryKind::peerToPeer, TransferHistoryKind::localShare},
                  &transferHistoryKindName);
}

template<>
std::optional<TransferHistoryDirection> _enumByName<TransferHistoryDirection>(const QString &name)
{
    return lookUp(name, std::array{TransferHistoryDirection::send, TransferHistoryDirection::receive},
                  &transferHistoryDirectionName);
}

template<>
std::optional<TransferHistoryResult> _enumByName<TransferHistoryResult>(const QString &name)
{
    return lookUp(name, std::array{TransferHistoryResult::success, TransferHistoryResult::failure},
                  &transferHistoryResultName);
}

QString peerSendHistoryId(const QString &transferId)
{
    return QStringLiteral("peer:send:") + transferId;
}

QString peerReceiveHistoryId(const QString &transferId)
{
    return QStringLiteral("peer:receive:") + transferId;
}

QString incomingOfferHistoryId(const QString &offerId)
{
    return QStringLiteral("incoming:") + offerId;
}

QString localShareHistoryId(const QString &sessionId, const QString &downloadId)
{
    return QStringLiteral("local:") + sessionId + QLatin1Char(':') + downloadId;
}

QString randomHistoryId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

namespace {

SqlValue optionalText(const std::optional<QString> &text)
{
    return text ? SqlValue(*text) : SqlValue();
}

const QString *textOf(const SqlValue &value)
{
    return std::get_if<QString>(&value);
}

const std::int64_t *integerOf(const SqlValue &value)
{
    return std::get_if<std::int64_t>(&value);
}

std::optional<QString> takeOptionalText(SqlValue &value)
{
    if (QString *text = std::get_if<QString>(&value))
        return std::move(*text);
    return std::nullopt;
}

// The local date-time of an instant: the wall clock of the system's time zone at that instant,
// kept with that zone's offset. The C library's conversion is used because it is about a
// hundred times cheaper than QDateTime's own local-time path, which matters when the history
// page reads every row.
QDateTime localDateTimeOf(std::int64_t msecsSinceEpoch)
{
    const std::int64_t seconds = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : -((-msecsSinceEpoch + 999) / 1000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!localtime_r(&t, &parts))
        return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch);
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::OffsetFromUTC, int(parts.tm_gmtoff));
}

template<typename Enum>
std::optional<Enum> enumOf(const SqlValue &value)
{
    const QString *text = textOf(value);
    return text ? _enumByName<Enum>(*text) : std::nullopt;
}

} // namespace

TransferHistorySqlValues toSqlValues(const TransferHistoryRecord &record)
{
    return {
        SqlValue(record.id),
        SqlValue(transferHistoryKindName(record.kind)),
        SqlValue(transferHistoryDirectionName(record.direction)),
        SqlValue(transferHistoryResultName(record.result)),
        SqlValue(record.fileName),
        SqlValue(record.totalBytes),
        SqlValue(record.transferredBytes),
        SqlValue(std::int64_t(record.isFolder ? 1 : 0)),
        SqlValue(record.fileCount),
        optionalText(record.counterparty),
        optionalText(record.counterpartyDetail),
        // QDateTime keeps whole milliseconds, so its count is already the floor.
        SqlValue(std::int64_t(record.startedAt.toMSecsSinceEpoch())),
        SqlValue(std::int64_t(record.completedAt.toMSecsSinceEpoch())),
        optionalText(record.failureCode),
        optionalText(record.failureMessage),
        optionalText(record.savedPath),
    };
}

std::optional<TransferHistoryRecord> fromSqlRow(const TransferHistorySqlValues &row)
{
    TransferHistorySqlValues copy = row;
    TransferHistoryRecord record;
    if (!readSqlRow(copy, record))
        return std::nullopt;
    return record;
}

bool readSqlRow(TransferHistorySqlValues &row, TransferHistoryRecord &record)
{
    const auto kind = enumOf<TransferHistoryKind>(row[1]);
    const auto direction = enumOf<TransferHistoryDirection>(row[2]);
    const auto result = enumOf<TransferHistoryResult>(row[3]);
    QString *id = std::get_if<QString>(&row[0]);
    QString *fileName = std::get_if<QString>(&row[4]);
    const std::int64_t *totalBytes = integerOf(row[5]);
    const std::int64_t *transferredBytes = integerOf(row[6]);
    const std::int64_t *fileCount = integerOf(row[8]);
    const std::int64_t *startedAtMs = integerOf(row[11]);
    const std::int64_t *completedAtMs = integerOf(row[12]);
    if (!kind || !direction || !result || !id || !fileName || !totalBytes || !transferredBytes || !fileCount
        || !startedAtMs || !completedAtMs)
        return false;
    const std::int64_t *isFolder = integerOf(row[7]);
    record.id = std::move(*id);
    record.kind = *kind;
    record.direction = *direction;
    record.result = *result;
    record.fileName = std::move(*fileName);
    record.totalBytes = *totalBytes;
    record.transferredBytes = *transferredBytes;
    record.isFolder = isFolder && *isFolder == 1;
    record.fileCount = *fileCount;
    record.counterparty = takeOptionalText(row[9]);
    record.counterpartyDetail = takeOptionalText(row[10]);
    record.startedAt = localDateTimeOf(*startedAtMs);
    record.completedAt = localDateTimeOf(*completedAtMs);
    record.failureCode = takeOptionalText(row[13]);
    record.failureMessage = takeOptionalText(row[14]);
    record.savedPath = takeOptionalText(row[15]);
    return true;
}

} // namespace wendro::history
