#include "channel_value.h"

#include <QStringList>

namespace wendro::channel {

namespace {
const ChannelValue &nullValue()
{
    static const ChannelValue value;
    return value;
}
} // namespace

ChannelMap::ChannelMap(std::initializer_list<QPair<QString, ChannelValue>> entries)
{
    for (const auto &entry : entries)
        insert(entry.first, entry.second);
}

ChannelMap ChannelMap::fromUniqueEntries(QList<QPair<QString, ChannelValue>> entries)
{
    ChannelMap map;
    map._entries = std::move(entries);
    return map;
}

void ChannelMap::insert(const QString &key, ChannelValue value)
{
    for (auto &entry : _entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    _entries.append({key, std::move(value)});
}

bool ChannelMap::contains(const QString &key) const
{
    for (const auto &entry : _entries)
        if (entry.first == key)
            return true;
    return false;
}

const ChannelValue &ChannelMap::value(const QString &key) const
{
    for (const auto &entry : _entries)
        if (entry.first == key)
            return entry.second;
    return nullValue();
}

bool ChannelMap::remove(const QString &key)
{
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        if (_entries[i].first == key) {
            _entries.removeAt(i);
            return true;
        }
    }
    return false;
}

QList<QString> ChannelMap::keys() const
{
    QList<QString> result;
    result.reserve(_entries.size());
    for (const auto &entry : _entries)
        result.append(entry.first);
    return result;
}

bool ChannelMap::operator==(const ChannelMap &other) const
{
    return _entries == other._entries;
}

bool ChannelValue::toBool() const
{
    return isBool() ? std::get<bool>(_data) : false;
}

std::int64_t ChannelValue::toInt() const
{
    return isInt() ? std::get<std::int64_t>(_data) : 0;
}

double ChannelValue::toDouble() const
{
    return isDouble() ? std::get<double>(_data) : 0.0;
}

const QString &ChannelValue::toString() const
{
    static const QString empty;
    return isString() ? std::get<QString>(_data) : empty;
}

const QByteArray &ChannelValue::toBytes() const
{
    static const QByteArray empty;
    return isBytes() ? std::get<QByteArray>(_data) : empty;
}

const ChannelList &ChannelValue::toList() const
{
    static const ChannelList empty;
    return isList() ? *std::get<std::shared_ptr<ChannelList>>(_data) : empty;
}

const ChannelMap &ChannelValue::toMap() const
{
    static const ChannelMap empty;
    return isMap() ? *std::get<std::shared_ptr<ChannelMap>>(_data) : empty;
}

const ChannelValue &ChannelValue::operator[](const QString &key) const
{
    return isMap() ? toMap().value(key) : nullValue();
}

bool ChannelValue::operator==(const ChannelValue &other) const
{
    if (type() != other.type())
        return false;
    switch (type()) {
    case Type::Null:
        return true;
    case Type::Bool:
        return toBool() == other.toBool();
    case Type::Int:
        return toInt() == other.toInt();
    case Type::Double:
        return toDouble() == other.toDouble();
    case Type::String:
        return toString() == other.toString();
    case Type::Bytes:
        return toBytes() == other.toBytes();
    case Type::List:
        return toList() == other.toList();
    case Type::Map:
        return toMap() == other.toMap();
    }
    return false;
}

const char *ChannelValue::typeName(Type type)
{
    switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::Bytes: return "bytes";
    case Type::List: return "list";
    case Type::Map: return "map";
    }
    return "?";
}

QString ChannelValue::debugString() const
{
    switch (type()) {
    case Type::Null:
        return QStringLiteral("null");
    case Type::Bool:
        return toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int:
        return QString::number(toInt());
    case Type::Double:
        return QString::number(toDouble(), 'g', 17);
    case Type::String:
        return QLatin1Char('"') + toString() + QLatin1Char('"');
    case Type::Bytes:
        return QStringLiteral("bytes[%1]").arg(toBytes().size());
    case Type::List: {
        QStringList parts;
        for (const auto &item : toList())
            parts.append(item.debugString());
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Type::Map: {
        QStringList parts;
        for (const auto &[key, item] : toMap().entries())
            parts.append(key + QStringLiteral(": ") + item.debugString());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    }
    return {};
}

} // namespace wendro::channel
