#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#ifndef Q_MOC_RUN
#include "core/serial_chain.h"
#include "core/task_scope.h"
#endif

#include <memory>
#include <optional>

namespace wendro::core {

// The application's key-value preferences: one JSON file, read once when loaded. Reads are
// synchronous from the loaded values; each write replaces the file atomically and then updates
// the value, reporting true when the file was written. A write that fails reports false and the
// value it would have replaced stays in force. Writes run one after another in call order; the
// file is replaced on a worker thread, because its flush to disk can take a long time while
// the disk is busy, and the UI thread must not wait for it.
//
// On disk every key is stored under the fixed prefix "wendro." so that the host can read
// the language choice from the same file.
class PreferencesStore : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kKeyPrefix = "wendro.";
    static constexpr const char *kFileName = "preferences.json";

    // The default file: <config location>/preferences.json.
    static QString defaultFilePath();

    // Loads the file. A missing file gives an empty store; a file that cannot be parsed is
    // moved aside to "<file>.corrupt" (so nothing in it is lost) and the store starts empty.
    static QCoro::Task<std::shared_ptr<PreferencesStore>> load(QString filePath = defaultFilePath());

    const QString &filePath() const { return _filePath; }

    bool containsKey(const QString &key) const;
    QStringList keys() const;

    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;

    QCoro::Task<bool> setString(QString key, QString value);
    QCoro::Task<bool> setBool(QString key, bool value);
    QCoro::Task<bool> setInt(QString key, qint64 value);
    QCoro::Task<bool> setStringList(QString key, QStringList value);
    QCoro::Task<bool> remove(QString key);

    // True while a write asked for has not ended yet.
    bool isWriting() const { return _pendingWrites > 0; }
    // Completes once every write asked for so far has ended; never fails.
    QCoro::Task<void> idle();

Q_SIGNALS:
    void changed(const QString &key);

private:
    explicit PreferencesStore(QString filePath, QJsonObject values);

    QCoro::Task<bool> write(QString key, std::optional<QJsonValue> value);
#ifndef Q_MOC_RUN
    QCoro::Task<bool> writeNow(TaskScope::Token alive, QString key, std::optional<QJsonValue> value);
#endif
    // Replaces the file; runs on a worker thread.
    static bool writeFile(const QString &filePath, const QJsonObject &values);

    QString _filePath;
    QJsonObject _values; // keys without the prefix
    int _pendingWrites = 0;
    // One thread of its own, so a write never waits behind other work of the process's pool;
    // destroying the store waits for a write in progress.
    QThreadPool _writer;
#ifndef Q_MOC_RUN
    SerialChain _writes;
    // A write whose turn comes after the store went away writes nothing.
    TaskScope _scope;
#endif
};

} // namespace wendro::core
