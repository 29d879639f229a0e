#include "history_records_model.h"

#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/date_patterns.h"
#include "l10n/transfer_error_messages.h"
#include "shell/format_byte_size.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTime>

#include <QtConcurrent/QtConcurrentRun>
#include <QFutureWatcher>

#include <algorithm>
#include <cstdint>
#include <functional>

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

// Whether a row begins or ends its day, as bits.
constexpr std::uint8_t kFirstInDay = 1;
constexpr std::uint8_t kLastInDay = 2;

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

using Run = HistoryRecordsModel::Run;

bool sharesText(const QString &a, const QString &b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

bool sharesText(const std::optional<QString> &a, const std::optional<QString> &b)
{
    return a.has_value() == b.has_value() && (!a || sharesText(*a, *b));
}

// Whether `b` is a copy of `a`: the same texts (not just equal ones) and equal values. A list
// that keeps most rows of the one before (new rows put in front of the rows held) holds such
// copies, which this tells apart without reading a single text.
bool isCopyOf(const TransferHistoryRecord &a, const TransferHistoryRecord &b)
{
    return sharesText(a.id, b.id) && a.kind == b.kind && a.direction == b.direction && a.result == b.result
        && sharesText(a.fileName, b.fileName) && a.totalBytes == b.totalBytes
        && a.transferredBytes == b.transferredBytes && a.isFolder == b.isFolder && a.fileCount == b.fileCount
        && sharesText(a.counterparty, b.counterparty) && sharesText(a.counterpartyDetail, b.counterpartyDetail)
        && a.startedAt == b.startedAt && a.completedAt == b.completedAt && sharesText(a.failureCode, b.failureCode)
        && sharesText(a.failureMessage, b.failureMessage);
}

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

// Marks, among `positions` (-1 for none), a longest strictly increasing selection: the rows
// that can stay where they are while the others leave and arrive.
std::vector<bool> longestIncreasing(const std::vector<qsizetype> &positions)
{
    std::vector<bool> chosen(positions.size(), false);
    // tails[k]: the index in `positions` ending the best selection of length k + 1 found so far.
    std::vector<std::size_t> tails;
    std::vector<std::ptrdiff_t> before(positions.size(), -1);
    for (std::size_t j = 0; j < positions.size(); ++j) {
        if (positions[j] < 0)
            continue;
        auto at = std::lower_bound(tails.begin(), tails.end(), positions[j],
                                   [&](std::size_t t, qsizetype value) { return positions[t] < value; });
        if (at != tails.begin())
            before[j] = std::ptrdiff_t(*(at - 1));
        if (at == tails.end())
            tails.push_back(j);
        else
            *at = j;
    }
    for (std::ptrdiff_t j = tails.empty() ? -1 : std::ptrdiff_t(tails.back()); j >= 0; j = before[std::size_t(j)])
        chosen[std::size_t(j)] = true;
    return chosen;
}

} // namespace

HistoryRecordsModel::HistoryRecordsModel(QObject *parent)
    : QAbstractListModel(parent), _clock(&core::systemTime)
{
    _today = _clock().date();
    _settle = new QTimer(this);
    _settle->setSingleShot(true);
    _settle->setInterval(kSearchSettleMs);
    connect(_settle, &QTimer::timeout, this, &HistoryRecordsModel::startPlan);
    connect(l10n::AppLocaleController::instance().get(), &l10n::AppLocaleController::languageChanged, this,
            &HistoryRecordsModel::onLanguageChanged);
}

// The rows point into the source, which is let go of on a worker when this holds it last.
HistoryRecordsModel::~HistoryRecordsModel()
{
    _rows.clear();
    releaseRecordsLater(std::move(_source));
}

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
    _ahead = false;
    if (_controller) {
        connect(_controller, &HistoryController::recordsChanged, this, [this] {
            if (std::exchange(_ahead, false) && !_pending && takeMergedRecords())
                return;
            update();
        });
        connect(_controller, &HistoryController::recordsPrepended, this, &HistoryRecordsModel::prependRecords);
        connect(_controller, &HistoryController::filterChanged, this, [this] { update(); });
        connect(_controller, &HistoryController::searchQueryChanged, this, [this] { update(true); });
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
        {SavedTextRole, "savedText"},
        {SubtitleCutsRole, "subtitleCuts"},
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
    case SavedTextRole:
        return savedText(record, l10n::appL10n());
    case SubtitleCutsRole: {
        TextSpan name;
        TextSpan failure;
        _recordSubtitle(record, l10n::appL10n(), &name, &failure);
        QVariantList cuts;
        for (const TextSpan &span : {name, failure}) {
            if (span.start >= 0)
                cuts << QVariant::fromValue(int(span.start)) << QVariant::fromValue(int(span.length));
        }
        return cuts;
    }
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

void HistoryRecordsModel::update(bool searchChanged)
{
    _pending = true;
    // A short history, or none, or the first rows without a search, are worked out at once,
    // unless a change is already on a worker: then this one follows it, in order.
    if (!_planning && worksOutAtOnce()) {
        _settle->stop();
        startPlan();
        return;
    }
    if (searchChanged && _applySearch) {
        _settle->start();
        return;
    }
    _settle->start(0);
}

bool HistoryRecordsModel::worksOutAtOnce() const
{
    const qsizetype size = _controller ? _controller->records().size() : 0;
    if (std::max(size, qsizetype(_rows.size())) <= kInlineRows)
        return true;
    // Rows for an empty list are chosen by their result alone and compared with nothing: a
    // few milliseconds even for a long history, and the page shows them a worker's round trip
    // sooner.
    return _rows.empty() && (!_controller || _controller->searchNeedle(_applySearch).isEmpty());
}

void HistoryRecordsModel::prependRecords(const QList<TransferHistoryRecord> &records)
{
    // Over rows that are behind the controller's state, or on their way to it, the records that
    // follow are worked out as any change.
    if (!_controller || _pending || _planning || _ahead || records.isEmpty())
        return;
    const QString needle = _controller->searchNeedle(_applySearch);
    std::vector<HistorySearchKey> keys;
    if (!needle.isEmpty())
        keys = searchKeysOf(records);
    const std::vector<qsizetype> visible =
        HistoryController::visibleIndicesOf(records, needle.isEmpty() ? nullptr : &keys, _controller->filter(), needle);
    if (visible.empty())
        return;
    const std::vector<qint64> days = completedDaysOf(records);
    Rows front;
    std::vector<qint64> frontDays;
    for (qsizetype i : visible) {
        front.push_back(&records[i]);
        frontDays.push_back(days[std::size_t(i)]);
    }
    // The records stay shared with the list they came in, so the rows' pointers into it hold.
    _aheadSources.push_back(records);
    _ahead = true;

    const QDate today = _clock().date();
    const bool newDay = today != _today;
    if (newDay) {
        _today = today;
        _dayLabels.clear();
    }
    // The row on top so far stops beginning its day when the last new row is of the same day.
    const bool regrouped = !_days.empty() && frontDays.back() == _days.front();
    const qsizetype count = qsizetype(front.size());
    beginInsertRows({}, 0, int(count) - 1);
    _rows.insert(_rows.begin(), front.begin(), front.end());
    _days.insert(_days.begin(), frontDays.begin(), frontDays.end());
    endInsertRows();
    ++_rowsVersion;
    if (regrouped)
        emitChanged({count}, {FirstInDayRole, LastInDayRole});
    if (newDay)
        Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1), {DayLabelRole});
    Q_EMIT countChanged();
    Q_EMIT updated();
}

bool HistoryRecordsModel::takeMergedRecords()
{
    const qsizetype count = _controller ? _controller->prependedCount() : 0;
    if (count <= 0 || _aheadSources.size() != 1 || _aheadSources.front().size() != count)
        return false;
    const QList<TransferHistoryRecord> &records = _controller->records();
    if (records.size() != count + _source.size())
        return false;
    // The rows told ahead are the records' first ones; the row at position j before is at
    // count + j now.
    const TransferHistoryRecord *const front = _aheadSources.front().constData();
    const TransferHistoryRecord *const held = _source.constData();
    const TransferHistoryRecord *const next = records.constData();
    const std::less<const TransferHistoryRecord *> before;
    Rows rows;
    rows.reserve(_rows.size());
    for (const TransferHistoryRecord *row : _rows) {
        if (!before(row, front) && before(row, front + count))
            rows.push_back(next + (row - front));
        else
            rows.push_back(next + count + (row - held));
    }
    _rows.swap(rows);
    releaseRecordsLater(std::exchange(_source, records));
    _aheadSources.clear();
    ++_rowsVersion;
    return true;
}

void HistoryRecordsModel::startPlan()
{
    if (_planning || !_pending || _ahead)
        return;
    _pending = false;
    QList<TransferHistoryRecord> records = _controller ? _controller->records() : QList<TransferHistoryRecord>();
    std::shared_ptr<const std::vector<qint64>> days =
        _controller ? _controller->sharedCompletedDays() : std::make_shared<const std::vector<qint64>>();
    std::shared_ptr<const std::vector<HistorySearchKey>> keys = _controller ? _controller->sharedSearchKeys() : nullptr;
    const HistoryFilter filter = _controller ? _controller->filter() : HistoryFilter::all;
    const QString needle = _controller ? _controller->searchNeedle(_applySearch) : QString();
    if (worksOutAtOnce()) {
        applyPlan(planRows(std::move(records), std::move(days), std::move(keys), filter, needle, _rows, _days));
        return;
    }
    // The worker reads the rows held through copies; `_source` keeps what they point to alive
    // until the result is applied or dropped.
    _planning = true;
    const quint64 version = _rowsVersion;
    auto *watcher = new QFutureWatcher<std::shared_ptr<Plan>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, version] {
        watcher->deleteLater();
        std::shared_ptr<Plan> plan = watcher->result();
        _planning = false;
        if (version == _rowsVersion)
            applyPlan(std::move(*plan));
        else
            _pending = true;
        // The plan's lists may be long: let go of what is left of them on a worker.
        QThreadPool::globalInstance()->start([plan = std::move(plan)] {});
        // A search text still waiting for its next key keeps waiting.
        if (_pending && !_settle->isActive())
            update();
    });
    watcher->setFuture(QtConcurrent::run([records = std::move(records), days = std::move(days), keys = std::move(keys),
                                          filter, needle, oldSource = _source, aheadSources = _aheadSources,
                                          oldRows = _rows, oldDays = _days] {
        Q_UNUSED(oldSource)
        Q_UNUSED(aheadSources)
        return std::make_shared<Plan>(planRows(records, days, keys, filter, needle, oldRows, oldDays));
    }));
}

HistoryRecordsModel::Plan HistoryRecordsModel::planRows(QList<TransferHistoryRecord> records,
                                                        std::shared_ptr<const std::vector<qint64>> days,
                                                        std::shared_ptr<const std::vector<HistorySearchKey>> keys,
                                                        HistoryFilter filter, const QString &needle, const Rows &oldRows,
                                                        const std::vector<qint64> &oldDays)
{
    if (!needle.isEmpty() && !keys)
        keys = std::make_shared<const std::vector<HistorySearchKey>>(searchKeysOf(records));
    Plan plan;
    const std::vector<qsizetype> visible = HistoryController::visibleIndicesOf(records, keys.get(), filter, needle);
    plan.next.reserve(visible.size());
    plan.nextDays.reserve(visible.size());
    for (qsizetype i : visible) {
        plan.next.push_back(&std::as_const(records)[i]);
        plan.nextDays.push_back((*days)[std::size_t(i)]);
    }
    plan.source = std::move(records);

    const Rows &next = plan.next;
    const qsizetype oldCount = qsizetype(oldRows.size());
    const qsizetype newCount = qsizetype(next.size());
    const auto idAt = [](const Rows &rows, qsizetype i) -> const QString & { return rows[std::size_t(i)]->id; };

    // Rows that stay where they were at both ends; what differs lies between.
    const qsizetype shorter = std::min(oldCount, newCount);
    qsizetype prefix = 0;
    while (prefix < shorter && idAt(oldRows, prefix) == idAt(next, prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && idAt(oldRows, oldCount - 1 - suffix) == idAt(next, newCount - 1 - suffix))
        ++suffix;
    const qsizetype oldEnd = oldCount - suffix;
    const qsizetype newEnd = newCount - suffix;

    // Between them: the old position of every new row that was there before, and the most of
    // them that keep their order stay. An identifier held twice leaves nothing to stay.
    std::vector<qsizetype> oldPositionOf(std::size_t(newEnd - prefix), -1);
    {
        QHash<QString, qsizetype> oldPositions;
        oldPositions.reserve(oldEnd - prefix);
        for (qsizetype i = prefix; i < oldEnd; ++i)
            oldPositions.insert(idAt(oldRows, i), i);
        if (oldPositions.size() == oldEnd - prefix) {
            for (qsizetype j = prefix; j < newEnd; ++j) {
                auto it = oldPositions.constFind(idAt(next, j));
                if (it != oldPositions.constEnd())
                    oldPositionOf[std::size_t(j - prefix)] = it.value();
            }
        }
    }
    std::vector<bool> newStays = longestIncreasing(oldPositionOf);
    std::vector<bool> oldStays(std::size_t(oldEnd - prefix), false);
    for (std::size_t j = 0; j < newStays.size(); ++j) {
        if (newStays[j])
            oldStays[std::size_t(oldPositionOf[j] - prefix)] = true;
    }
    plan.removals = unmarkedRuns(oldStays, prefix);
    plan.insertions = unmarkedRuns(newStays, prefix);
    // Each run moves the entries after it; past the limits the middle goes and comes at once.
    qsizetype moved = 0;
    for (const Run &run : plan.removals)
        moved += oldCount - run.first;
    for (const Run &run : plan.insertions)
        moved += newCount - run.first;
    if (qsizetype(plan.removals.size() + plan.insertions.size()) > kMaxStructuralRuns || moved > kMaxMovedEntries) {
        plan.removals.clear();
        plan.insertions.clear();
        if (oldEnd > prefix)
            plan.removals.push_back({prefix, oldEnd - 1});
        if (newEnd > prefix)
            plan.insertions.push_back({prefix, newEnd - 1});
        std::fill(newStays.begin(), newStays.end(), false);
    }

    // Rows that stay: changed content, and changed place in their day.
    const std::vector<std::uint8_t> oldFlags = dayFlags(oldDays);
    const std::vector<std::uint8_t> newFlags = dayFlags(plan.nextDays);
    std::vector<std::pair<qsizetype, qsizetype>> staying;
    for (qsizetype i = 0; i < prefix; ++i)
        staying.emplace_back(i, i);
    for (std::size_t j = 0; j < newStays.size(); ++j) {
        if (newStays[j])
            staying.emplace_back(oldPositionOf[j], prefix + qsizetype(j));
    }
    for (qsizetype k = suffix; k > 0; --k)
        staying.emplace_back(oldCount - k, newCount - k);
    for (const auto &[from, to] : staying) {
        const TransferHistoryRecord *was = oldRows[std::size_t(from)];
        const TransferHistoryRecord *now = next[std::size_t(to)];
        if (was != now && !isCopyOf(*was, *now) && !(*was == *now))
            plan.changed.push_back(to);
        else if (oldFlags[std::size_t(from)] != newFlags[std::size_t(to)])
            plan.regrouped.push_back(to);
    }
    return plan;
}

void HistoryRecordsModel::applyPlan(Plan plan)
{
    const QDate today = _clock().date();
    const bool newDay = today != _today;
    if (newDay) {
        _today = today;
        _dayLabels.clear();
    }
    const std::size_t before = _rows.size();
    // The rows point into the old and the new source while the list changes; both stay alive.
    for (auto run = plan.removals.rbegin(); run != plan.removals.rend(); ++run) {
        beginRemoveRows({}, int(run->first), int(run->last));
        const qsizetype length = run->last - run->first + 1;
        _rows.erase(_rows.begin() + run->first, _rows.begin() + run->first + length);
        _days.erase(_days.begin() + run->first, _days.begin() + run->first + length);
        endRemoveRows();
    }
    for (const Run &run : plan.insertions) {
        beginInsertRows({}, int(run.first), int(run.last));
        const qsizetype length = run.last - run.first + 1;
        _rows.insert(_rows.begin() + run.first, plan.next.begin() + run.first, plan.next.begin() + run.first + length);
        _days.insert(_days.begin() + run.first, plan.nextDays.begin() + run.first,
                     plan.nextDays.begin() + run.first + length);
        endInsertRows();
    }
    // Every row now has its new identifier.
    _rows.swap(plan.next);
    _days.swap(plan.nextDays);
    std::swap(_source, plan.source);
    releaseRecordsLater(std::move(plan.source));
    _aheadSources.clear();
    ++_rowsVersion;
    emitChanged(plan.changed, {});
    emitChanged(plan.regrouped, {FirstInDayRole, LastInDayRole});
    if (newDay && !_rows.empty())
        Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1), {DayLabelRole});
    if (_rows.size() != before)
        Q_EMIT countChanged();
    if (!_pending)
        Q_EMIT updated();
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

namespace {

// Link sharing stores the state a download ended in as its code ("interrupted", "stopped", ...),
// which the transfer error table does not know: such a row says that state.
// A link's end is kept as "stopped" whatever ended it; the row's message, written in the language
// of that moment, tells an expiry ("Share expired" / "分享已过期") from the sender's stop.
bool isExpiryMessage(const std::optional<QString> &stored)
{
    if (!stored)
        return false;
    const QString text = stored->trimmed();
    return text == l10n::appLocalizationsFor(QStringLiteral("en")).lanShareExpired()
        || text == l10n::appLocalizationsFor(QStringLiteral("zh")).lanShareExpired();
}

std::optional<QString> linkShareStateText(const QString &code, const std::optional<QString> &stored,
                                          const l10n::AppLocalizations &messages)
{
    if (code == QLatin1String("interrupted"))
        return messages.lanShareStatusInterrupted();
    if (code == QLatin1String("stopped"))
        return isExpiryMessage(stored) ? messages.lanShareExpired() : messages.lanShareSenderStopped();
    if (code == QLatin1String("partial"))
        return messages.lanShareStatusPartial();
    if (code == QLatin1String("downloading"))
        return messages.lanShareDownloading();
    return std::nullopt;
}

} // namespace

namespace {

// Where `format` puts the name it is given: found by giving it a stand-in, and checked against
// `formatted`, what it made of `name`. None when the format does not hold the name once and whole.
qsizetype namePlace(const std::function<QString(const QString &)> &format, const QString &name, const QString &formatted)
{
    const QString standIn(QChar(0xFFFF));
    const QString shape = format(standIn);
    const qsizetype at = shape.indexOf(standIn);
    if (at < 0 || shape.indexOf(standIn, at + 1) >= 0 || formatted.size() != shape.size() - 1 + name.size()
        || QStringView(formatted).mid(at, name.size()) != name)
        return -1;
    return at;
}

} // namespace

QString HistoryRecordsModel::_recordSubtitle(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages,
                                             TextSpan *name, TextSpan *failureText)
{
    QStringList parts;
    TextSpan found;
    if (record.kind == TransferHistoryKind::localShare) {
        parts.append(messages.historyLinkSharing());
        if (hasText(record.counterparty)) {
            found = {messages.historyLinkSharing().size() + partSeparator().size(), record.counterparty->size()};
            parts.append(*record.counterparty);
        }
        if (hasText(record.counterpartyDetail))
            parts.append(*record.counterpartyDetail);
    } else if (hasText(record.counterparty)) {
        // The platform label of a device transfer is not shown.
        const bool received = record.direction == TransferHistoryDirection::receive;
        const auto format = [&messages, received](const QString &who) {
            return received ? messages.historyReceivedFrom(who) : messages.historySentTo(who);
        };
        parts.append(format(*record.counterparty));
        if (const qsizetype at = namePlace(format, *record.counterparty, parts.back()); at >= 0)
            found = {at, record.counterparty->size()};
    } else {
        parts.append(record.direction == TransferHistoryDirection::receive ? messages.historyDirectionReceive()
                                                                            : messages.historyDirectionSend());
    }
    if (name)
        *name = found;
    if (failureText)
        *failureText = {};
    if (record.isFolder)
        parts.append(messages.historyFileCount(record.fileCount));
    if (record.result == TransferHistoryResult::failure) {
        if (record.totalBytes > 0)
            parts.append(messages.historyTransferred(shell::formatByteSize(record.transferredBytes),
                                                     shell::formatByteSize(record.totalBytes)));
        if (std::optional<QString> failure = _visibleFailureMessage(record, messages)) {
            if (failureText) {
                qsizetype start = 0;
                for (const QString &part : std::as_const(parts))
                    start += part.size() + partSeparator().size();
                *failureText = {start, failure->size()};
            }
            parts.append(*failure);
        }
    }
    return parts.join(partSeparator());
}

std::optional<QString> HistoryRecordsModel::_visibleFailureMessage(const TransferHistoryRecord &record,
                                                                   const l10n::AppLocalizations &messages)
{
    const QString code = record.failureCode.value_or(QString()).trimmed();
    if (record.kind == TransferHistoryKind::localShare) {
        if (std::optional<QString> state = linkShareStateText(code, record.failureMessage, messages))
            return state;
    }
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

QString HistoryRecordsModel::savedText(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages)
{
    if (record.kind != TransferHistoryKind::peerToPeer || record.direction != TransferHistoryDirection::receive
        || record.result != TransferHistoryResult::success || !hasText(record.savedPath))
        return {};
    const QString &path = *record.savedPath;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash + 1 >= path.size())
        return {};
    const QString folder = slash == 0 ? QStringLiteral("/") : path.left(slash);
    return messages.historySavedAs(path.mid(slash + 1), folder);
}

} // namespace wendro::history
