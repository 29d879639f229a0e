#pragma once

// The rows the Transfer History page lists: the controller's visible records, one row each, with
// the texts the page shows and the local day each row belongs to (the list's sections).
//
// When the controller's state changes the model compares the new rows with the ones it holds,
// by identifier: rows that left are removed, new rows inserted and rows whose content changed
// updated in place, so the list keeps every other delegate. A change that moves rows, or that
// would take more than kMaxStructuralRuns separate insertions and removals (a new filter or
// search on a long list), resets the model instead.
#include "modules/history/controllers/history_controller.h"
#include "modules/history/domain/transfer_history_record.h"

#include <QAbstractListModel>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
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
    };
    Q_ENUM(Role)

    static constexpr int kMaxStructuralRuns = 64;
    // A change whose differing middle spans more rows than this is taken as a new list.
    static constexpr qsizetype kMaxCompared = 20000;

    using Clock = std::function<QDateTime()>;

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

    // The page's texts, in the given language's messages.
    // "Today", "Yesterday", else the date with the skeleton "MMMd" in the current year and
    // "yMMMd" in any other.
    static QString _dateLabel(QDate day, QDate today, const l10n::AppLocalizations &messages);
    // The parts below the file name, joined by " · ": what and with whom, the file count of a
    // folder, the bytes moved and the failure text of a failure.
    static QString _recordSubtitle(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages);
    // A failure code's table text; else the stored message without its error-code part; else none.
    static std::optional<QString> _visibleFailureMessage(const TransferHistoryRecord &record,
                                                         const l10n::AppLocalizations &messages);
    // "HH:mm" of the completion time in local time.
    static QString _formatTime(const QDateTime &moment);
    static QString resultLabel(TransferHistoryResult result, const l10n::AppLocalizations &messages);
    static QString directionLabel(TransferHistoryDirection direction, const l10n::AppLocalizations &messages);
    static QString accessibleLabel(const TransferHistoryRecord &record, const l10n::AppLocalizations &messages);

Q_SIGNALS:
    void controllerChanged();
    void applySearchChanged();
    void countChanged();

private:
    using Rows = std::vector<const TransferHistoryRecord *>;
    void update();
    // `nextDays` holds the local day of each of the `next` rows.
    void applyRows(QList<TransferHistoryRecord> source, Rows next, std::vector<qint64> nextDays);
    void resetRows(QList<TransferHistoryRecord> source, Rows next, std::vector<qint64> nextDays);
    void emitChanged(const std::vector<qsizetype> &rows, const QList<int> &roles);
    void onLanguageChanged();
    QString dayLabelOf(qsizetype row) const;

    QPointer<HistoryController> _controller;
    bool _applySearch = false;
    Clock _clock;
    // The controller's records the rows point into (shared with it, never copied) and the rows.
    QList<TransferHistoryRecord> _source;
    Rows _rows;
    // The local day of each row, as a Julian day number.
    std::vector<qint64> _days;
    QDate _today;
    // Day labels already made, by Julian day; cleared when the day or the language changes.
    mutable QHash<qint64, QString> _dayLabels;
};

} // namespace wendro::history
