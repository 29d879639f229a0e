#pragma once

// The rows the Transfer History page lists: the controller's visible records, one row each, with
// the texts the page shows and the local day each row belongs to (the list's sections).
//
// When the controller's state changes the model compares the new rows with the ones it holds,
// by identifier: rows that left are removed, new rows inserted and rows whose content changed
// updated in place, so the list keeps every other delegate and never resets. A change that
// would take more than kMaxStructuralRuns separate insertions and removals (a new filter or
// search on a long list) removes the rows between the first and the last difference at once
// and inserts their successors.
//
// Over a long history the rows are chosen and compared on a worker, so the UI thread only
// applies the result (the first rows of an empty list without a search are chosen at once); a change of the search text waits kSearchSettleMs for the next key first.
// Results that the model's rows outran are dropped and made again.
//
// New rows the controller tells ahead of its records (recordsPrepended) are inserted on top at
// once when the rows show the controller's state as it is: those of the filter and search, with
// their day groups, exactly as working out the records that follow would insert them. Every
// other change then waits for those records, so that nothing is worked out without the rows;
// the records, those rows in front of the ones before, are then taken without comparing them.
#include "core/clock.h"
#include "infrastructure/history_store/transfer_history_record.h"
#include "modules/history/controllers/history_controller.h"

#include <QAbstractListModel>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendro::l10n {
class AppLocalizations;
}

namespace wendro::history {

class HistoryRecordsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // The page's controller, whose visibleRecords the rows are.
    Q_PROPERTY(wendro::history::HistoryController *controller READ controller WRITE setController NOTIFY controllerChanged)
    // Whether the search text applies: true on the wide layout, where the search field exists.
    Q_PROPERTY(bool applySearch READ applySearch WRITE setApplySearch NOTIFY applySearchChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // The roles, each named in QML by the text in brackets:
    enum Role {
        RecordIdRole = Qt::UserRole + 1, // [recordId] the row's identifier
        FileNameRole,                    // [fileName]
        IsLinkShareRole,                 // [isLinkShare] a link-share download rather than a device transfer
        IsSendRole,                      // [isSend] the direction is send
        IsSuccessRole,                   // [isSuccess] the result is success
        ResultLabelRole,                 // [resultLabel] "Successful" / "Incomplete"
        SubtitleRole,                    // [subtitle] the parts below the file name, joined by " · "
        SizeTextRole,                    // [sizeText] the total size as formatByteSize writes it
        TimeTextRole,                    // [timeText] the completion time, "HH:mm"
        DayLabelRole,                    // [dayLabel] the label of the row's local day (the section)
        FirstInDayRole,                  // [firstInDay] the first row of its day
        LastInDayRole,                   // [lastInDay] the last row of its day
        AccessibleLabelRole,             // [accessibleLabel] result, direction and file name
        SavedTextRole,                   // [savedText] where a received file or folder was saved, or empty
        SubtitleCutsRole,                // [subtitleCuts] the parts of the subtitle that a narrow row may cut,
                                         // in the order they are cut: start and length (UTF-16 units) of the
                                         // other device's (or browser's) name, then of the failure text;
                                         // each only when the subtitle holds it
    };
    Q_ENUM(Role)

    static constexpr int kMaxStructuralRuns = 64;
    // Separate insertions and removals that would move more row entries than this, all runs
    // together, are made as the one removal and insertion between the first and last difference.
    static constexpr qsizetype kMaxMovedEntries = 1'000'000;
    // Up to this many rows, before and after, a change is worked out at once on the UI thread.
    static constexpr qsizetype kInlineRows = 5000;
    static constexpr int kSearchSettleMs = 120;

    using Clock = core::WallClock;

    explicit HistoryRecordsModel(QObject *parent = nullptr);
    ~HistoryRecordsModel() override;

    // The clock that tells today; the system's local clock unless replaced.
    void setClock(Clock clock);

    HistoryController *controller() const { return _controller; }
    void setController(HistoryController *controller);
    bool applySearch() const { return _applySearch; }
    void setApplySearch(bool apply);
    int count() const { return int(_rows.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The record shown in a row.
    const TransferHistoryRecord &recordAt(int row) const { return *_rows[std::size_t(row)]; }
    // The day the rows' labels are computed against (the clock's date at the last update).
    QDate today() const { return _today; }
    // A change of the controller's state is still being worked out.
    bool isUpdatePending() const { return _pending || _planning; }

    // The page's texts, in the given language's messages.
    // "Today", "Yesterday", else the date with the skeleton "MMMd" in the current year and
    // "yMMMd" in any other.
    static QString _dateLabel(QDate day, QDate today, const l10n::AppLocalizations &messages);
    // Where a name lies in a text: its first UTF-16 unit and its length; start -1 for none.
    struct TextSpan {
        qsizetype start = -1;
        qsizetype length = 0;
        bool operator==(const TextSpan &) const = default;
    };
    // The parts below the file name, joined by " · ": what and with whom, the file count of a
    // folder, the bytes moved and the failure text of a failure. `name` and `failureText`, when
    // given, are told where the other device's (or browser's) name and the failure text lie in it.
    static QString _recordSubtitle(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages,
                                   TextSpan *name = nullptr, TextSpan *failureText = nullptr);
    // A failure code's table text; else the stored message without its error-code part; else none.
    static std::optional<QString> _visibleFailureMessage(const TransferHistoryRecord &record,
                                                         const l10n::AppLocalizations &messages);
    // "HH:mm" of the completion time in local time.
    static QString _formatTime(const QDateTime &moment);
    static QString resultLabel(TransferHistoryResult result, const l10n::AppLocalizations &messages);
    static QString directionLabel(TransferHistoryDirection direction, const l10n::AppLocalizations &messages);
    static QString accessibleLabel(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages);
    // "Saved as <name> in <folder>" for a received file or folder whose place is known, else empty.
    static QString savedText(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages);

Q_SIGNALS:
    void controllerChanged();
    void applySearchChanged();
    void countChanged();
    // A change that was being worked out has reached the rows.
    void updated();

public:
    using Rows = std::vector<const TransferHistoryRecord *>;
    struct Run {
        qsizetype first;
        qsizetype last;
    };
    // How to turn the rows held into the controller's visible records.
    struct Plan {
        QList<TransferHistoryRecord> source;
        Rows next;
        std::vector<qint64> nextDays;
        // Removals in the old numbering, insertions in the new one, both ascending.
        std::vector<Run> removals;
        std::vector<Run> insertions;
        // Rows that stay and whose content changed, and those that stay but now begin or end
        // their day otherwise, in the new numbering.
        std::vector<qsizetype> changed;
        std::vector<qsizetype> regrouped;
    };
    // The work of a change, on any thread: `records` with their `days` and search `keys` (made
    // here when null and needed) give the rows to show; `oldRows` with `oldDays` are those held.
    static Plan planRows(QList<TransferHistoryRecord> records, std::shared_ptr<const std::vector<qint64>> days,
                         std::shared_ptr<const std::vector<HistorySearchKey>> keys, HistoryFilter filter,
                         const QString &needle, const Rows &oldRows, const std::vector<qint64> &oldDays);

private:
    // `searchChanged`: the change was a new search text, which waits for the next key.
    void update(bool searchChanged = false);
    void prependRecords(const QList<TransferHistoryRecord> &records);
    // Points the rows at the controller's records when they are the rows inserted ahead in front
    // of the records the rows point into: nothing changes and nothing is worked out.
    bool takeMergedRecords();
    void startPlan();
    bool worksOutAtOnce() const;
    void applyPlan(Plan plan);
    void emitChanged(const std::vector<qsizetype> &rows, const QList<int> &roles);
    void onLanguageChanged();
    QString dayLabelOf(qsizetype row) const;

    QPointer<HistoryController> _controller;
    bool _applySearch = false;
    Clock _clock;
    // The controller's records the rows point into (shared with it, never copied) and the rows.
    QList<TransferHistoryRecord> _source;
    // The rows inserted ahead of the controller's records point into these until the next change
    // of the rows; until the controller's records follow, `_ahead` holds every other change back.
    std::vector<QList<TransferHistoryRecord>> _aheadSources;
    bool _ahead = false;
    Rows _rows;
    // The local day of each row, as a Julian day number.
    std::vector<qint64> _days;
    QDate _today;
    // Day labels already made, by Julian day; cleared when the day or the language changes.
    mutable QHash<qint64, QString> _dayLabels;
    // A change waits to be worked out; one is being worked out on a worker; the rows' version,
    // which every change of them moves on.
    bool _pending = false;
    bool _planning = false;
    quint64 _rowsVersion = 0;
    QTimer *_settle = nullptr;
};

} // namespace wendro::history
