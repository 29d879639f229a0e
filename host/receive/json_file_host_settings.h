#pragma once

#include "host_settings.h"

#include <QJsonObject>

namespace wendro::host {

// Host settings in one JSON object file, read when constructed and replaced atomically on every
// update. A file that cannot be parsed is moved aside to "<file>.corrupt" and the settings start
// empty, so nothing in it is lost.
class JsonFileHostSettings final : public HostSettings {
public:
    static constexpr auto kFileName = "host-settings.json";

    // <config location>/host-settings.json.
    static QString defaultFilePath();

    explicit JsonFileHostSettings(QString filePath);

    std::optional<QString> string(const QString &key) const override;
    bool update(const QList<Change> &changes) override;

    const QString &filePath() const { return _filePath; }

private:
    QString _filePath;
    QJsonObject _values;
};

} // namespace wendro::host
