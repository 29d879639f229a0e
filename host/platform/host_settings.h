#pragma once

// The host's own settings: one JSON object in a file of its own, read when constructed and
// rewritten atomically after every change. Values are texts or booleans. Owned and read on one
// thread (the main thread), where what they hold in memory is what readers see; the file is
// written on the file's own writer thread, in the order of the changes, so that a flush of a busy
// disk never holds the thread that changes them. Only start-up (which first waits for the writes
// to the same file still queued in this process) and close wait for the writer.
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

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

    // One change, applied as apply() applies it. While the file is known to be writable (it and
    // its folder were when the settings started, or the last write done succeeded) the write is
    // not waited for and each returns true; otherwise each waits for its write and returns
    // whether the file holds the change, so that a file that cannot be written is told to the
    // caller and changes nothing. A queued write that fails later is taken back for readers and
    // logged, as every failed write is.
    bool setString(const QString &key, const QString &value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);
    // Several changes in one write, applied as the one-change calls above: `removed` keys go,
    // then `changes` are set. All of them or, when the file cannot be written, none take effect.
    bool update(const QJsonObject &changes, const QStringList &removed = {});

    // Waits until every queued write is done and its `written` has run.
    void flush();

private:
    struct Queued {
        QList<Change> changes;
        Written written;
    };
    struct Outcomes;
    struct Writer;

    // The writer of `filePath` in this process, shared by every settings object on that file.
    static std::shared_ptr<Writer> writerFor(const QString &filePath);
    // Whether the file, or the folder it would be made in, can be written now.
    static bool looksWritable(const QString &filePath);
    static QJsonObject load(const QString &filePath);
    static void applyTo(QJsonObject &values, const QList<Change> &changes);
    static bool writeFile(const QString &filePath, const QJsonObject &values);
    // Applies `changes`; waits for their write unless the file is known to be writable.
    bool applyChanges(QList<Change> changes);
    // Settles the writes the writer has finished, in order.
    void settle();

    QString _filePath;
    std::shared_ptr<Writer> _writer;
    // What the file holds, as far as this thread knows.
    QJsonObject _committed;
    // `_committed` with every queued change after it: what readers see.
    QJsonObject _values;
    std::deque<Queued> _queued;
    std::shared_ptr<Outcomes> _outcomes;
    std::unique_ptr<QObject> _context;
    // Whether the last write done (or, before any, the check at start-up) found the file writable.
    bool _writable = false;
};

} // namespace wendro::host
