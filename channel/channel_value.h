#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <variant>

namespace wendro::channel {

class ChannelValue;

// A map with text keys that keeps insertion order. Reading a key that is absent gives null.
class ChannelMap {
public:
    ChannelMap() = default;
    ChannelMap(std::initializer_list<QPair<QString, ChannelValue>> entries);

    // A map of entries whose keys the caller has checked to be distinct, in their order.
    static ChannelMap fromUniqueEntries(QList<QPair<QString, ChannelValue>> entries);

    // Replaces the value in place when the key exists, else appends it.
    void insert(const QString &key, ChannelValue value);
    bool contains(const QString &key) const;
    // The value under key, or null when the key is absent.
    const ChannelValue &value(const QString &key) const;
    const ChannelValue &operator[](const QString &key) const { return value(key); }
    bool remove(const QString &key);

    qsizetype size() const { return _entries.size(); }
    bool isEmpty() const { return _entries.isEmpty(); }
    const QList<QPair<QString, ChannelValue>> &entries() const { return _entries; }
    QList<QString> keys() const;

    bool operator==(const ChannelMap &other) const;

private:
    QList<QPair<QString, ChannelValue>> _entries;
};

using ChannelList = QList<ChannelValue>;

// One value that crosses a channel. Byte buffers and lists of integers are different types, and
// an integer is never read as a boolean or the other way round.
class ChannelValue {
public:
    enum class Type { Null, Bool, Int, Double, String, Bytes, List, Map };

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool v) : _data(v) {}
    ChannelValue(int v) : _data(static_cast<std::int64_t>(v)) {}
    ChannelValue(unsigned v) : _data(static_cast<std::int64_t>(v)) {}
    ChannelValue(long v) : _data(static_cast<std::int64_t>(v)) {}
    ChannelValue(long long v) : _data(static_cast<std::int64_t>(v)) {}
    ChannelValue(double v) : _data(v) {}
    ChannelValue(QString v) : _data(std::move(v)) {}
    ChannelValue(const char16_t *v) : _data(QString::fromUtf16(v)) {}
    ChannelValue(QByteArray v) : _data(std::move(v)) {}
    ChannelValue(ChannelList v) : _data(std::make_shared<ChannelList>(std::move(v))) {}
    ChannelValue(ChannelMap v) : _data(std::make_shared<ChannelMap>(std::move(v))) {}
    // Plain C strings are ambiguous (text or bytes?) and must be spelled out.
    ChannelValue(const char *) = delete;

    Type type() const { return static_cast<Type>(_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }
    bool isBytes() const { return type() == Type::Bytes; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Accessors of the exact type; each returns an empty value of that type otherwise.
    bool toBool() const;
    std::int64_t toInt() const;
    double toDouble() const;
    const QString &toString() const;
    const QByteArray &toBytes() const;
    const ChannelList &toList() const;
    const ChannelMap &toMap() const;

    // Reads a member of a map value; null when this is no map or the key is absent.
    const ChannelValue &operator[](const QString &key) const;

    bool operator==(const ChannelValue &other) const;
    bool operator!=(const ChannelValue &other) const { return !(*this == other); }

    static const char *typeName(Type type);
    // A short readable rendering for logs and test failures (byte buffers are summarised).
    QString debugString() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, QString, QByteArray,
                 std::shared_ptr<ChannelList>, std::shared_ptr<ChannelMap>>
        _data;
};

} // namespace wendro::channel
