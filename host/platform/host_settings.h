#pragma once

// The host's own settings: one JSON object in a file of its own, read when constructed and
// rewritten atomically on every change. Values are texts or booleans. Main thread only.
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace wendro::host {

class HostSettings {
public:
    static constexpr const char *kFileName = "host_settings.json";

    // <app config location>/host_settings.json
    static QString defaultFilePath();

    // A missing file gives empty settings; a file that cannot be parsed is moved aside to
    // "<file>.corrupt" (nothing in it is lost) and the settings start empty.
    explicit HostSettings(QString filePath = defaultFilePath());

    const QString &filePath() const { return _filePath; }

    // None when absent or of another type.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    bool contains(const QString &key) const { return _values.contains(key); }
    // Every key, in the file's (sorted) order.
    QStringList keys() const { return _values.keys(); }

    // Each returns whether the file was written; on failure the earlier value stays in force.
    bool setString(const QString &key, const QString &value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);
    // Several changes in one write of the file: `removed` keys go, then `changes` are set. All of
    // them or, when the file cannot be written, none take effect.
    bool update(const QJsonObject &changes, const QStringList &removed = {});

private:
    bool write(QJsonObject values);

    QString _filePath;
    QJsonObject _values;
};

} // namespace wendro::host
