/*
 * Keeps string settings in memory as one JSON object, loaded once by the constructor and written
 * out whole on each update. Reads are answered from memory alone, and memory changes only after
 * the file has been stored, so the two stay in step when a write fails.
 */
#include "json_file_host_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcHostSettings, "wendro.host.settings", QtInfoMsg)

namespace wendro::host {

QString JsonFileHostSettings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') +
           QString::fromLatin1(kFileName);
}

JsonFileHostSettings::JsonFileHostSettings(QString filePath) : _filePath(std::move(filePath))
{
    QFile file(_filePath);
    // No file is the normal first start: the settings begin empty, without a warning.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcHostSettings).noquote()
            << QStringLiteral("[Settings:Host] 无法读取主机设置文件 path=%1 error=%2").arg(_filePath, file.errorString());
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    // Valid JSON with another top level, such as an array, is treated like a parse error.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        const QString aside = _filePath + QStringLiteral(".corrupt");
        // QFile::rename does not overwrite, so an earlier copy must go first.
        QFile::remove(aside);
        QFile::rename(_filePath, aside);
        qCWarning(lcHostSettings).noquote()
            << QStringLiteral("[Settings:Host] 主机设置文件无法解析，已移到一旁 path=%1 aside=%2").arg(_filePath, aside);
        return;
    }
    _values = document.object();
}

std::optional<QString> JsonFileHostSettings::string(const QString &key) const
{
    const QJsonValue value = _values.value(key);
    // A missing key and a value of another type, such as a number, both read as none.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

bool JsonFileHostSettings::update(const QList<Change> &changes)
{
    // Changes go to a copy, applied in order, so for a repeated key the last one wins.
    QJsonObject next = _values;
    for (const Change &change : changes) {
        if (change.second)
            next.insert(change.first, *change.second);
        else
            next.remove(change.first);
    }
    const QFileInfo info(_filePath);
    if (!QDir().mkpath(info.absolutePath())) {
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[Settings:Host] 无法创建设置目录 path=%1").arg(info.absolutePath());
        return false;
    }
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcHostSettings).noquote()
            << QStringLiteral("[Settings:Host] 无法写入主机设置文件 path=%1 error=%2").arg(_filePath, file.errorString());
        return false;
    }
    file.write(QJsonDocument(next).toJson(QJsonDocument::Indented));
    // QSaveFile writes to a temporary file and replaces the target only here; a failed write also
    // surfaces at this point.
    if (!file.commit()) {
        qCWarning(lcHostSettings).noquote()
            << QStringLiteral("[Settings:Host] 无法保存主机设置文件 path=%1 error=%2").arg(_filePath, file.errorString());
        return false;
    }
    _values = std::move(next);
    return true;
}

} // namespace wendro::host
