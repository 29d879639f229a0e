#include "host/platform/host_settings.h"
#include "host/platform/host_logging.h"

#include <QObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <map>
#include <mutex>
#include <vector>

namespace wendro::host {

QString HostSettings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') +
           QString::fromLatin1(kFileName);
}

// What the writer has finished, in order, for the owner's thread to settle. The writer keeps
// its own copy of what the file holds: a change is written on top of the writes before it that
// succeeded, never on top of one that failed.
struct HostSettings::Outcomes {
    std::mutex mutex;
    std::vector<bool> finished;
    QJsonObject onDisk;
};

// One thread per file: writes happen one after another, in the order they were asked for.
struct HostSettings::Writer {
    Writer() { pool.setMaxThreadCount(1); }
    QThreadPool pool;
};

std::shared_ptr<HostSettings::Writer> HostSettings::writerFor(const QString &filePath)
{
    static std::mutex mutex;
    static std::map<QString, std::weak_ptr<Writer>> writers;
    const QString key = QFileInfo(filePath).absoluteFilePath();
    std::lock_guard lock(mutex);
    for (auto it = writers.begin(); it != writers.end();)
        it = it->second.expired() ? writers.erase(it) : std::next(it);
    std::weak_ptr<Writer> &slot = writers[key];
    std::shared_ptr<Writer> writer = slot.lock();
    if (!writer) {
        writer = std::make_shared<Writer>();
        slot = writer;
    }
    return writer;
}

HostSettings::HostSettings(QString filePath)
    : _filePath(std::move(filePath)), _writer(writerFor(_filePath)),
      _outcomes(std::make_shared<Outcomes>()), _context(std::make_unique<QObject>())
{
    // Another settings object on the same file may still be writing it: what it wrote is read.
    _writer->pool.waitForDone();
    _committed = load(_filePath);
    _values = _committed;
    _outcomes->onDisk = _committed;
    _writable = looksWritable(_filePath);
}

bool HostSettings::looksWritable(const QString &filePath)
{
    const QFileInfo file(filePath);
    const QFileInfo folder(file.absolutePath());
    // The file is replaced by a new one made in its folder.
    return folder.isDir() && folder.isWritable() && (!file.exists() || (file.isFile() && file.isWritable()));
}

QJsonObject HostSettings::load(const QString &filePath)
{
    QFile file(filePath);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件无法读取 path=") + filePath;
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString aside = filePath + QStringLiteral(".corrupt");
        QFile::remove(aside);
        QFile::rename(filePath, aside);
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件无法解析，已移到一旁 path=") + aside;
        return {};
    }
    return document.object();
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

HostSettings::~HostSettings()
{
    flush();
}

void HostSettings::applyTo(QJsonObject &values, const QList<Change> &changes)
{
    for (const Change &change : changes) {
        if (change.value)
            values.insert(change.key, *change.value);
        else
            values.remove(change.key);
    }
}

void HostSettings::apply(QList<Change> changes, Written written)
{
    applyTo(_values, changes);
    _queued.push_back(Queued{changes, std::move(written)});
    QObject *context = _context.get();
    (void)QtConcurrent::run(&_writer->pool, [outcomes = _outcomes, filePath = _filePath, changes = std::move(changes),
                                       context, owner = this] {
        QJsonObject next = outcomes->onDisk;
        applyTo(next, changes);
        const bool ok = writeFile(filePath, next);
        {
            std::lock_guard lock(outcomes->mutex);
            if (ok)
                outcomes->onDisk = std::move(next);
            outcomes->finished.push_back(ok);
        }
        // The context lives as long as the settings, which wait for this write before they
        // go; an outcome already settled by flush() finds nothing left to settle.
        QMetaObject::invokeMethod(context, [owner] { owner->settle(); }, Qt::QueuedConnection);
    });
}

void HostSettings::settle()
{
    std::vector<bool> finished;
    {
        std::lock_guard lock(_outcomes->mutex);
        finished.swap(_outcomes->finished);
    }
    std::vector<std::pair<Written, bool>> answers;
    bool failed = false;
    for (const bool ok : finished) {
        Queued done = std::move(_queued.front());
        _queued.pop_front();
        if (ok) {
            applyTo(_committed, done.changes);
        } else {
            failed = true;
        }
        _writable = ok;
        answers.emplace_back(std::move(done.written), ok);
    }
    if (failed) {
        // Readers see what the file holds and the changes still on their way to it.
        _values = _committed;
        for (const Queued &queued : _queued)
            applyTo(_values, queued.changes);
    }
    for (auto &[written, ok] : answers) {
        if (written)
            written(ok);
    }
}

void HostSettings::flush()
{
    _writer->pool.waitForDone();
    settle();
}

bool HostSettings::applyChanges(QList<Change> changes)
{
    if (_writable) {
        apply(std::move(changes));
        return true;
    }
    auto result = std::make_shared<bool>(false);
    apply(std::move(changes), [result](bool ok) { *result = ok; });
    flush();
    return *result;
}

bool HostSettings::setString(const QString &key, const QString &value)
{
    return applyChanges({Change{key, QJsonValue(value)}});
}

bool HostSettings::setBool(const QString &key, bool value)
{
    return applyChanges({Change{key, QJsonValue(value)}});
}

bool HostSettings::remove(const QString &key)
{
    if (!_values.contains(key))
        return true;
    return applyChanges({Change{key, std::nullopt}});
}

bool HostSettings::update(const QJsonObject &changes, const QStringList &removed)
{
    QList<Change> all;
    for (const QString &key : removed)
        all.append({key, std::nullopt});
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        all.append({it.key(), it.value()});
    return applyChanges(std::move(all));
}

bool HostSettings::writeFile(const QString &filePath, const QJsonObject &values)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(values).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        qCWarning(lcHostSettings).noquote() << QStringLiteral("[HostSettings] 设置文件写入失败 path=") + filePath;
        return false;
    }
    return true;
}

} // namespace wendro::host
