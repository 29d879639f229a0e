#include "host/platform/host_settings.h"
#include "host/platform/host_logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

namespace wendro::host {

QString HostSettings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') +
           QString::fromLatin1(kFileName);
}

HostSettings::HostSettings(QString filePath) : _filePath(std::move(filePath))
{
    QFile file(_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件无法读取 path=") + _filePath;
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString aside = _filePath + QStringLiteral(".corrupt");
        QFile::remove(aside);
        QFile::rename(_filePath, aside);
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件无法解析，已移到一旁 path=") + aside;
        return;
    }
    _values = document.object();
}

std::optional<QString> HostSettings::getString(const QString &key) const
{
    const QJsonValue value = _values.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> HostSettings::getBool(const QString &key) const
{
    const QJsonValue value = _values.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

bool HostSettings::setString(const QString &key, const QString &value)
{
    QJsonObject next = _values;
    next.insert(key, value);
    return write(std::move(next));
}

bool HostSettings::setBool(const QString &key, bool value)
{
    QJsonObject next = _values;
    next.insert(key, value);
    return write(std::move(next));
}

bool HostSettings::remove(const QString &key)
{
    if (!_values.contains(key))
        return true;
    QJsonObject next = _values;
    next.remove(key);
    return write(std::move(next));
}

bool HostSettings::update(const QJsonObject &changes, const QStringList &removed)
{
    QJsonObject next = _values;
    for (const QString &key : removed)
        next.remove(key);
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        next.insert(it.key(), it.value());
    return write(std::move(next));
}

bool HostSettings::write(QJsonObject values)
{
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(values).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件写入失败 path=") + _filePath;
        return false;
    }
    _values = std::move(values);
    return true;
}

} // namespace wendro::host
