#include "preferences_store.h"
#include "core/core_logging.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

namespace wendro::core {

namespace {
QString prefixed(const QString &key)
{
    return QString::fromLatin1(PreferencesStore::kKeyPrefix) + key;
}
} // namespace

QString PreferencesStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') +
           QString::fromLatin1(kFileName);
}

PreferencesStore::PreferencesStore(QString filePath, QJsonObject values)
    : _filePath(std::move(filePath)), _values(std::move(values))
{
    _writer.setMaxThreadCount(1);
    _writer.setExpiryTimeout(-1);
}

QCoro::Task<std::shared_ptr<PreferencesStore>> PreferencesStore::load(QString filePath)
{
    QJsonObject values;
    QFile file(filePath);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcPreferences).noquote()
                << QStringLiteral("[Preferences] 无法读取设置文件 path=%1 error=%2").arg(filePath, file.errorString());
        } else {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
            file.close();
            if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                const QString aside = filePath + QStringLiteral(".corrupt");
                QFile::remove(aside);
                QFile::rename(filePath, aside);
                qCWarning(lcPreferences).noquote()
                    << QStringLiteral("[Preferences] 设置文件无法解析，已移到一旁 path=%1 aside=%2").arg(filePath, aside);
            } else {
                const QJsonObject stored = doc.object();
                const QString prefix = QString::fromLatin1(kKeyPrefix);
                for (auto it = stored.begin(); it != stored.end(); ++it) {
                    if (it.key().startsWith(prefix))
                        values.insert(it.key().mid(prefix.size()), it.value());
                }
            }
        }
    }
    co_return std::shared_ptr<PreferencesStore>(new PreferencesStore(std::move(filePath), std::move(values)));
}

bool PreferencesStore::containsKey(const QString &key) const
{
    return _values.contains(key);
}

QStringList PreferencesStore::keys() const
{
    return _values.keys();
}

std::optional<QString> PreferencesStore::getString(const QString &key) const
{
    const QJsonValue v = _values.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const
{
    const QJsonValue v = _values.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> PreferencesStore::getInt(const QString &key) const
{
    const QJsonValue v = _values.value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    const auto i = static_cast<qint64>(d);
    if (static_cast<double>(i) != d)
        return std::nullopt;
    return i;
}

QCoro::Task<bool> PreferencesStore::setString(QString key, QString value)
{
    return write(std::move(key), QJsonValue(value));
}

QCoro::Task<bool> PreferencesStore::setBool(QString key, bool value)
{
    return write(std::move(key), QJsonValue(value));
}

QCoro::Task<bool> PreferencesStore::setInt(QString key, qint64 value)
{
    return write(std::move(key), QJsonValue(value));
}

QCoro::Task<bool> PreferencesStore::setStringList(QString key, QStringList value)
{
    return write(std::move(key), QJsonValue(QJsonArray::fromStringList(value)));
}

QCoro::Task<bool> PreferencesStore::remove(QString key)
{
    return write(std::move(key), std::nullopt);
}

QCoro::Task<bool> PreferencesStore::write(QString key, std::optional<QJsonValue> value)
{
    // Each write starts from the values every earlier write left.
    ++_pendingWrites;
    return _writes.run(
        [this, alive = _scope.token(), key = std::move(key), value = std::move(value)]() mutable -> QCoro::Task<bool> {
            // A store gone meanwhile writes nothing more.
            if (!alive)
                co_return false;
            const bool written = co_await writeNow(alive, std::move(key), std::move(value));
            co_return written;
        });
}

QCoro::Task<bool> PreferencesStore::writeNow(TaskScope::Token alive, QString key, std::optional<QJsonValue> value)
{
    struct Pending {
        PreferencesStore *store;
        TaskScope::Token alive;
        ~Pending()
        {
            if (alive)
                --store->_pendingWrites;
        }
    } pending{this, alive};
    QJsonObject next = _values;
    if (value)
        next.insert(key, *value);
    else
        next.remove(key);
    const bool written = co_await QtConcurrent::run(&_writer, &PreferencesStore::writeFile, _filePath, next);
    if (!alive || !written)
        co_return false;
    _values = std::move(next);
    Q_EMIT changed(key);
    co_return true;
}

QCoro::Task<void> PreferencesStore::idle()
{
    return _writes.idle();
}

bool PreferencesStore::writeFile(const QString &filePath, const QJsonObject &values)
{
    QJsonObject stored;
    for (auto it = values.begin(); it != values.end(); ++it)
        stored.insert(prefixed(it.key()), it.value());

    const QFileInfo info(filePath);
    if (!QDir().mkpath(info.absolutePath())) {
        qCWarning(lcPreferences).noquote() << QStringLiteral("[Preferences] 无法创建设置目录 path=%1").arg(info.absolutePath());
        return false;
    }
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPreferences).noquote()
            << QStringLiteral("[Preferences] 无法写入设置文件 path=%1 error=%2").arg(filePath, file.errorString());
        return false;
    }
    file.write(QJsonDocument(stored).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lcPreferences).noquote()
            << QStringLiteral("[Preferences] 无法保存设置文件 path=%1 error=%2").arg(filePath, file.errorString());
        return false;
    }
    return true;
}

} // namespace wendro::core
