#pragma once

// One row of the transfer history: a finished device-to-device transfer (sent or received), a
// link-share download outcome, or the row of the device transfer that runs now. Every writer
// shares one key space of identifiers:
//   "peer:send:<transferId>"         an outgoing device transfer with a transfer identifier;
//   a random UUID (36 characters, lower case, with hyphens)
//                                    an outgoing device transfer without one;
//   "peer:receive:<transferId>"      an incoming device transfer whose offer has a transfer identifier;
//   "incoming:<offerId>"             an incoming device transfer whose offer has none;
//   "local:<sessionId>:<downloadId>" one download of one link share.
// A second write with the same identifier replaces the first row.
#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace wendro::history {

// Stored by name, exactly as written here.
enum class TransferHistoryKind { peerToPeer, localShare };
enum class TransferHistoryDirection { send, receive };
enum class TransferHistoryResult { success, failure };

QString transferHistoryKindName(TransferHistoryKind kind);
QString transferHistoryDirectionName(TransferHistoryDirection direction);
QString transferHistoryResultName(TransferHistoryResult result);

// The value whose name is exactly `name` (letter case included), else nothing.
template<typename Enum>
std::optional<Enum> _enumByName(const QString &name);
template<>
std::optional<TransferHistoryKind> _enumByName<TransferHistoryKind>(const QString &name);
template<>
std::optional<TransferHistoryDirection> _enumByName<TransferHistoryDirection>(const QString &name);
template<>
std::optional<TransferHistoryResult> _enumByName<TransferHistoryResult>(const QString &name);

QString peerSendHistoryId(const QString &transferId);
QString peerReceiveHistoryId(const QString &transferId);
QString incomingOfferHistoryId(const QString &offerId);
QString localShareHistoryId(const QString &sessionId, const QString &downloadId);
// A new random version-4 UUID in its 36-character lower-case form with hyphens.
QString randomHistoryId();

struct TransferHistoryRecord {
    QString id;
    TransferHistoryKind kind = TransferHistoryKind::peerToPeer;
    // Link-share rows are always `send`.
    TransferHistoryDirection direction = TransferHistoryDirection::send;
    TransferHistoryResult result = TransferHistoryResult::failure;
    QString fileName;
    std::int64_t totalBytes = 0;
    std::int64_t transferredBytes = 0;
    bool isFolder = false;
    // 1 for a single file.
    std::int64_t fileCount = 1;
    // The other device's display name, or the downloading client's label of a link share.
    std::optional<QString> counterparty;
    // The other device's platform label ("Android", "iOS", "macOS", "Windows"), or the detail a
    // link-share row keeps.
    std::optional<QString> counterpartyDetail;
    QDateTime startedAt;
    // Equal to startedAt for a row in progress.
    QDateTime completedAt;
    std::optional<QString> failureCode;
    std::optional<QString> failureMessage;
    // Where a received file or folder was saved: its whole path as committed (the folder it lies
    // in and the name it got there). Absent for everything else.
    std::optional<QString> savedPath;

    bool operator==(const TransferHistoryRecord &) const = default;
};

} // namespace wendro::history

// Every member can be moved in memory as it is (no member points into the record), so a growing
// list of records moves its block instead of each record; a long history grows its list that
// way while it is read.
Q_DECLARE_TYPEINFO(wendro::history::TransferHistoryRecord, Q_RELOCATABLE_TYPE);

namespace wendro::history {

// One SQLite value as the row encoding sees it.
using SqlValue = std::variant<std::monostate, std::int64_t, double, QString, QByteArray>;

// The 16 columns of a record, in this order (the writing operation adds is_in_progress).
inline constexpr std::array<const char *, 16> kTransferHistoryColumns = {
    "id",           "kind",          "direction",           "result",        "file_name",
    "total_bytes",  "transferred_bytes", "is_folder",       "file_count",    "counterparty",
    "counterparty_detail", "started_at_ms", "completed_at_ms", "failure_code", "failure_message",
    "saved_path"};
using TransferHistorySqlValues = std::array<SqlValue, 16>;

// The column values of a record: enumerations by name, is_folder 1 or 0, absent texts NULL,
// times in whole milliseconds since the Unix epoch.
TransferHistorySqlValues toSqlValues(const TransferHistoryRecord &record);

// The record of one row (the columns in kTransferHistoryColumns order), or nothing when the
// row is unusable: kind, direction or result not text or not exactly a value's name; id or
// file_name not text; a count, size or time not an integer. is_folder reads as a folder only
// when it is the integer 1; the optional texts read as text or absent; times become local
// date-times (the system zone's wall clock at that instant, with that zone's offset).
std::optional<TransferHistoryRecord> fromSqlRow(const TransferHistorySqlValues &row);
// The same rules, for a long read: the texts are moved out of `row` into `record`, which is
// written only when the row is usable (true).
bool readSqlRow(TransferHistorySqlValues &row, TransferHistoryRecord &record);

} // namespace wendro::history
