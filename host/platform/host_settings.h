#pragma once

// The host's own settings: one JSON object in a file of its own, read when constructed and
// rewritten atomically after every change. Values are texts or booleans. Owned and read on one
// thread (the main thread); the file is written on the settings' own writer thread, so that a
// flush of a busy disk never holds the thread that changes them.
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace wendro::host {

class HostSettings {
public:
    static constexpr const char *kFileName = "host_settings.json";

    // One change: a key set to a text or a boolean, or removed (no value).
    struct Change {
        QString key;
        std::optional<QJsonValue> value;
    };
    // Whether the file now holds the changes.
    using Written = std::function<void(bool written)>;

    // <app config location>/host_settings.json
    static QString defaultFilePath();

    // A missing file gives empty settings; a file that cannot be parsed is moved aside to
    // "<file>.corrupt" (nothing in it is lost) and the settings start empty.
    explicit HostSettings(QString filePath = defaultFilePath());
    // Waits for the writes still queued: nothing changed is lost.
    ~HostSettings();
    HostSettings(const HostSettings &) = delete;
    HostSettings &operator=(const HostSettings &) = delete;

    const QString &filePath() const { return _filePath; }

    // None when absent or of another type.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    bool contains(const QString &key) const { return _values.contains(key); }
    // Every key, in the file's (sorted) order.
    QStringList keys() const { return _values.keys(); }

    // Applies the changes together: readers see them at once, and the writer thread rewrites
    // the file with them in one atomic write, after every earlier change. `written` runs later
    // on this thread's event loop (or in flush()). A write that fails takes its changes back
    // for readers too, so the earlier values stay in force.
    void apply(QList<Change> changes, Written written = {});

    // One change applied and waited for; each returns whether the file was written.
    bool setString(const QString &key, const QString &value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);
    // Several changes in one write, waited for: `removed` keys go, then `changes` are set. All
    // of them or, when the file cannot be written, none take effect.
    bool update(const QJsonObject &changes, const QStringList &removed = {});

    // Waits until every queued write is done and its `written` has run.
    void flush();

private:
    struct Queued {
        QList<Change> changes;
        Written written;
    };
    struct Outcomes;

    static QJsonObject load(const QString &filePath);
    static void applyTo(QJsonObject &values, const QList<Change> &changes);
    static bool writeFile(const QString &filePath, const QJsonObject &values);
    bool applyAndWait(QList<Change> changes);
    // Settles the writes the writer has finished, in order.
    void settle();

    QString _filePath;
    // What the file holds, as far as this thread knows.
    QJsonObject _committed;
    // `_committed` with every queued change after it: what readers see.
    QJsonObject _values;
    std::deque<Queued> _queued;
    std::shared_ptr<Outcomes> _outcomes;
    std::unique_ptr<QObject> _context;
    QThreadPool _writer;
};

} // namespace wendro::host
