#include "history_records_model.h"

#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/date_patterns.h"
#include "l10n/transfer_error_messages.h"
#include "shell/format_byte_size.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTime>

#include <algorithm>
#include <cstdint>

namespace wendro::history {

namespace {

const QString &partSeparator()
{
    static const QString separator = QStringLiteral(" · ");
    return separator;
}

// The error-code part of a stored failure text: from a full-width "（错误码：" or from " (Error
// code:" to the end of a text that has no line break after it.
const QRegularExpression &errorCodePart()
{
    static const QRegularExpression pattern(QStringLiteral("(?:（错误码：.*| \\(Error code:.*)\\z"));
    return pattern;
}

bool hasText(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

// Whether a row begins or ends its day, as bits; kUnknown for a row not shown before.
constexpr std::uint8_t kFirstInDay = 1;
constexpr std::uint8_t kLastInDay = 2;
constexpr std::uint8_t kUnknown = 0xff;

std::vector<std::uint8_t> dayFlags(const std::vector<qint64> &days)
{
    std::vector<std::uint8_t> flags(days.size(), 0);
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i == 0 || days[i - 1] != days[i])
            flags[i] |= kFirstInDay;
        if (i + 1 == days.size() || days[i + 1] != days[i])
            flags[i] |= kLastInDay;
    }
    return flags;
}

struct Run {
    qsizetype first;
    qsizetype last;
};

// The runs of consecutive positions (offset by `base`) whose mark is false.
std::vector<Run> unmarkedRuns(const std::vector<bool> &marks, qsizetype base)
{
    std::vector<Run> runs;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i])
            continue;
        const qsizetype position = base + qsizetype(i);
        if (!runs.empty() && runs.back().last + 1 == position)
            runs.back().last = position;
        else
            runs.push_back({position, position});
    }
    return runs;
}

} // namespace

HistoryRecordsModel::HistoryRecordsModel(QObject *parent)
    : QAbstractListModel(parent), _clock([] { return QDateTime::currentDateTime(); })
{
    _today = _clock().date();
    connect(l10n::AppLocaleController::instance().get(), &l10n::AppLocaleController::languageChanged, this,
            &HistoryRecordsModel::onLanguageChanged);
}

HistoryRecordsModel::~HistoryRecordsModel() = default;

void HistoryRecordsModel::setClock(Clock clock)
{
    _clock = std::move(clock);
    update();
}

void HistoryRecordsModel::setController(HistoryController *controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller) {
        connect(_controller, &HistoryController::recordsChanged, this, &HistoryRecordsModel::update);
        connect(_controller, &HistoryController::filterChanged, this, &HistoryRecordsModel::update);
        connect(_controller, &HistoryController::searchQueryChanged, this, &HistoryRecordsModel::update);
    }
    Q_EMIT controllerChanged();
    update();
}

void HistoryRecordsModel::setApplySearch(bool apply)
{
    if (apply == _applySearch)
        return;
    _applySearch = apply;
    Q_EMIT applySearchChanged();
    update();
}

int HistoryRecordsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QHash<int, QByteArray> HistoryRecordsModel::roleNames() const
{
    return {
        {RecordIdRole, "recordId"},
        {FileNameRole, "fileName"},
        {IsLinkShareRole, "isLinkShare"},
        {IsSendRole, "isSend"},
        {IsSuccessRole, "isSuccess"},
        {ResultLabelRole, "resultLabel"},
        {SubtitleRole, "subtitle"},
        {SizeTextRole, "sizeText"},
        {TimeTextRole, "timeText"},
        {DayLabelRole, "dayLabel"},
        {FirstInDayRole, "firstInDay"},
        {LastInDayRole, "lastInDay"},
        {AccessibleLabelRole, "accessibleLabel"},
    };
}

QVariant HistoryRecordsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= _rows.size())
        return {};
    const qsizetype row = index.row();
    const TransferHistoryRecord &record = *_rows[std::size_t(row)];
    switch (role) {
    case RecordIdRole:
        return record.id;
    case FileNameRole:
        return record.fileName;
    case IsLinkShareRole:
        return record.kind == TransferHistoryKind::localShare;
    case IsSendRole:
        return record.direction == TransferHistoryDirection::send;
    case IsSuccessRole:
        return record.result == TransferHistoryResult::success;
    case ResultLabelRole:
        return resultLabel(record.result, l10n::appL10n());
    case SubtitleRole:
        return _recordSubtitle(record, l10n::appL10n());
    case SizeTextRole:
        return shell::formatByteSize(record.totalBytes);
    case TimeTextRole:
        return _formatTime(record.completedAt);
    case DayLabelRole:
        return dayLabelOf(row);
    case FirstInDayRole:
        return row == 0 || _days[std::size_t(row - 1)] != _days[std::size_t(row)];
    case LastInDayRole:
        return std::size_t(row + 1) == _rows.size() || _days[std::size_t(row + 1)] != _days[std::size_t(row)];
    case AccessibleLabelRole:
        return accessibleLabel(record, l10n::appL10n());
    default:
        return {};
    }
}

QString HistoryRecordsModel::dayLabelOf(qsizetype row) const
{
    const qint64 day = _days[std::size_t(row)];
    auto it = _dayLabels.constFind(day);
    if (it != _dayLabels.constEnd())
        return it.value();
    const QString label = _dateLabel(QDate::fromJulianDay(day), _today, l10n::appL10n());
    _dayLabels.insert(day, label);
    return label;
}

void HistoryRecordsModel::onLanguageChanged()
{
    _dayLabels.clear();
    if (!_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
}

void HistoryRecordsModel::update()
{
    QList<TransferHistoryRecord> source = _controller ? _controller->records() : QList<TransferHistoryRecord>();
    Rows next;
    std::vector<qint64> nextDays;
    if (_controller) {
        const std::vector<qsizetype> visible = _controller->visibleIndices(_applySearch);
        // The days were found off the UI thread with the records.
        const std::vector<qint64> &days = _controller->completedDays();
        next.reserve(visible.size());
        nextDays.reserve(visible.size());
        for (qsizetype i : visible) {
            next.push_back(&std::as_const(source)[i]);
            nextDays.push_back(days[std::size_t(i)]);
        }
    }
    const QDate today = _clock().date();
    const bool newDay = today != _today;
    if (newDay) {
        _today = today;
        _dayLabels.clear();
    }
    const std::size_t before = _rows.size();
    applyRows(std::move(source), std::move(next), std::move(nextDays));
    if (newDay && !_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1), {DayLabelRole});
    if (_rows.size() != before)
        Q_EMIT countChanged();
}

void HistoryRecordsModel::resetRows(QList<TransferHistoryRecord> source, Rows next, std::vector<qint64> nextDays)
{
    beginResetModel();
    _rows = std::move(next);
    _days = std::move(nextDays);
    std::swap(_source, source);
    endResetModel();
    releaseRecordsLater(std::move(source));
}

void HistoryRecordsModel::applyRows(QList<TransferHistoryRecord> source, Rows next, std::vector<qint64> nextDays)
{
    const qsizetype oldCount = qsizetype(_rows.size());
    const qsizetype newCount = qsizetype(next.size());
    if (oldCount == 0 || newCount == 0) {
        if (oldCount != 0 || newCount != 0)
            resetRows(std::move(source), std::move(next), std::move(nextDays));
        else
            std::swap(_source, source);
        releaseRecordsLater(std::move(source));
        return;
    }
    const auto rowAt = [](const Rows &rows, qsizetype i) -> const TransferHistoryRecord & { return *rows[std::size_t(i)]; };

    // Rows that stay where they were at both ends; what differs lies between.
    const qsizetype shorter = std::min(oldCount, newCount);
    qsizetype prefix = 0;
    while (prefix < shorter && rowAt(_rows, prefix).id == rowAt(next, prefix).id)
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && rowAt(_rows, oldCount - 1 - suffix).id == rowAt(next, newCount - 1 - suffix).id)
        ++suffix;
    const qsizetype oldEnd = oldCount - suffix;
    const qsizetype newEnd = newCount - suffix;
    if (oldEnd - prefix > kMaxCompared || newEnd - prefix > kMaxCompared) {
        resetRows(std::move(source), std::move(next), std::move(nextDays));
        return;
    }

    // Between them: the old rows that stay, and the new rows that were there before. Rows that
    // stay must keep their order; a move resets.
    QHash<QString, qsizetype> oldPositions;
    oldPositions.reserve(oldEnd - prefix);
    for (qsizetype i = prefix; i < oldEnd; ++i)
        oldPositions.insert(rowAt(_rows, i).id, i);
    if (oldPositions.size() != oldEnd - prefix) {
        resetRows(std::move(source), std::move(next), std::move(nextDays));
        return;
    }
    std::vector<bool> oldStays(std::size_t(oldEnd - prefix), false);
    std::vector<bool> newWasThere(std::size_t(newEnd - prefix), false);
    qsizetype lastStaying = -1;
    for (qsizetype j = prefix; j < newEnd; ++j) {
        auto it = oldPositions.constFind(rowAt(next, j).id);
        if (it == oldPositions.constEnd())
            continue;
        if (it.value() <= lastStaying) {
            resetRows(std::move(source), std::move(next), std::move(nextDays));
            return;
        }
        lastStaying = it.value();
        oldStays[std::size_t(it.value() - prefix)] = true;
        newWasThere[std::size_t(j - prefix)] = true;
    }
    const std::vector<Run> removals = unmarkedRuns(oldStays, prefix);
    const std::vector<Run> insertions = unmarkedRuns(newWasThere, prefix);
    if (qsizetype(removals.size() + insertions.size()) > kMaxStructuralRuns) {
        resetRows(std::move(source), std::move(next), std::move(nextDays));
        return;
    }

    // The rows point into the old and the new source while the list changes; both stay alive.
    std::vector<std::uint8_t> flags = dayFlags(_days);
    for (auto run = removals.rbegin(); run != removals.rend(); ++run) {
        beginRemoveRows({}, int(run->first), int(run->last));
        const qsizetype length = run->last - run->first + 1;
        _rows.erase(_rows.begin() + run->first, _rows.begin() + run->first + length);
        _days.erase(_days.begin() + run->first, _days.begin() + run->first + length);
        flags.erase(flags.begin() + run->first, flags.begin() + run->first + length);
        endRemoveRows();
    }
    for (const Run &run : insertions) {
        beginInsertRows({}, int(run.first), int(run.last));
        const qsizetype length = run.last - run.first + 1;
        _rows.insert(_rows.begin() + run.first, next.begin() + run.first, next.begin() + run.first + length);
        _days.insert(_days.begin() + run.first, nextDays.begin() + run.first, nextDays.begin() + run.first + length);
        flags.insert(flags.begin() + run.first, std::size_t(length), kUnknown);
        endInsertRows();
    }

    // Every row now has its new identifier; the rows whose content changed are updated.
    std::vector<qsizetype> changed;
    for (qsizetype i = 0; i < newCount; ++i) {
        const std::size_t at = std::size_t(i);
        if (flags[at] != kUnknown && _rows[at] != next[at] && !(*_rows[at] == *next[at]))
            changed.push_back(i);
    }
    _rows = std::move(next);
    _days = std::move(nextDays);
    std::swap(_source, source);
    releaseRecordsLater(std::move(source));
    emitChanged(changed, {});

    // Rows beside an insertion, a removal or a changed day may begin or end their day now.
    const std::vector<std::uint8_t> nowFlags = dayFlags(_days);
    std::vector<qsizetype> regrouped;
    for (std::size_t i = 0; i < nowFlags.size(); ++i) {
        if (flags[i] != kUnknown && flags[i] != nowFlags[i])
            regrouped.push_back(qsizetype(i));
    }
    emitChanged(regrouped, {FirstInDayRole, LastInDayRole});
}

void HistoryRecordsModel::emitChanged(const std::vector<qsizetype> &rows, const QList<int> &roles)
{
    if (rows.empty())
        return;
    std::vector<Run> runs;
    for (qsizetype row : rows) {
        if (!runs.empty() && runs.back().last + 1 == row)
            runs.back().last = row;
        else
            runs.push_back({row, row});
    }
    if (qsizetype(runs.size()) > kMaxStructuralRuns)
        runs = {{runs.front().first, runs.back().last}};
    for (const Run &run : runs)
        Q_EMIT dataChanged(index(int(run.first)), index(int(run.last)), roles);
}

QString HistoryRecordsModel::_dateLabel(QDate day, QDate today, const l10n::AppLocalizations &messages)
{
    if (day == today)
        return messages.historyToday();
    if (day == today.addDays(-1))
        return messages.historyYesterday();
    const char16_t *skeleton = day.year() == today.year() ? l10n::DatePatterns::kMonthDay : l10n::DatePatterns::kYearMonthDay;
    return l10n::DatePatterns::format(QDateTime(day, QTime(12, 0)), skeleton, messages.localeName());
}

QString HistoryRecordsModel::_recordSubtitle(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages)
{
    QStringList parts;
    if (record.kind == TransferHistoryKind::localShare) {
        parts.append(messages.historyLinkSharing());
        if (hasText(record.counterparty))
            parts.append(*record.counterparty);
        if (hasText(record.counterpartyDetail))
            parts.append(*record.counterpartyDetail);
    } else if (record.direction == TransferHistoryDirection::receive) {
        // The platform label of a device transfer is not shown.
        parts.append(hasText(record.counterparty) ? messages.historyReceivedFrom(*record.counterparty)
                                                  : messages.historyDirectionReceive());
    } else {
        parts.append(hasText(record.counterparty) ? messages.historySentTo(*record.counterparty)
                                                  : messages.historyDirectionSend());
    }
    if (record.isFolder)
        parts.append(messages.historyFileCount(record.fileCount));
    if (record.result == TransferHistoryResult::failure) {
        if (record.totalBytes > 0)
            parts.append(messages.historyTransferred(shell::formatByteSize(record.transferredBytes),
                                                     shell::formatByteSize(record.totalBytes)));
        if (std::optional<QString> failure = _visibleFailureMessage(record, messages))
            parts.append(*failure);
    }
    return parts.join(partSeparator());
}

std::optional<QString> HistoryRecordsModel::_visibleFailureMessage(const TransferHistoryRecord &record,
                                                                   const l10n::AppLocalizations &messages)
{
    const QString code = record.failureCode.value_or(QString()).trimmed();
    if (!code.isEmpty())
        return l10n::transferErrorMessage(messages, code);
    const QString stored = record.failureMessage.value_or(QString()).trimmed();
    if (stored.isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch match = errorCodePart().match(stored);
    const QString visible = match.hasMatch() ? stored.left(match.capturedStart()).trimmed() : stored;
    if (visible.isEmpty())
        return std::nullopt;
    return visible;
}

QString HistoryRecordsModel::_formatTime(const QDateTime &moment)
{
    return moment.toLocalTime().time().toString(QStringLiteral("HH:mm"));
}

QString HistoryRecordsModel::resultLabel(TransferHistoryResult result, const l10n::AppLocalizations &messages)
{
    return result == TransferHistoryResult::success ? messages.historyResultSuccess() : messages.historyResultFailure();
}

QString HistoryRecordsModel::directionLabel(TransferHistoryDirection direction, const l10n::AppLocalizations &messages)
{
    return direction == TransferHistoryDirection::send ? messages.historyDirectionSend() : messages.historyDirectionReceive();
}

QString HistoryRecordsModel::accessibleLabel(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages)
{
    return messages.historyItemLabel(resultLabel(record.result, messages), directionLabel(record.direction, messages),
                                     record.fileName);
}

} // namespace wendro::history
