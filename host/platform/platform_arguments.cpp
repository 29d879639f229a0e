#include "host/platform/platform_arguments.h"

#include "host/platform/stable_platform_error.h"

#include <cmath>

namespace wendro::host {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;

QString PlatformArguments::requiredString(const ChannelMap &map, const QString &key)
{
    const ChannelValue &value = map.value(key);
    if (!value.isString() || value.toString().isEmpty())
        throw StablePlatformError::invalidInput(QStringLiteral("Platform operation field is missing: ") + key);
    return value.toString();
}

QByteArray PlatformArguments::requiredBytes(const ChannelMap &map, const QString &key)
{
    const ChannelValue &value = map.value(key);
    if (value.isBytes())
        return value.toBytes();
    if (value.isList()) {
        const ChannelList &list = value.toList();
        QByteArray bytes;
        bytes.reserve(list.size());
        for (const ChannelValue &item : list) {
            if (!item.isInt() || item.toInt() < 0 || item.toInt() > 255) {
                bytes.fill('\0');
                throw StablePlatformError::invalidInput(QStringLiteral("Platform operation bytes are missing: ") + key);
            }
            bytes.append(static_cast<char>(item.toInt()));
        }
        return bytes;
    }
    throw StablePlatformError::invalidInput(QStringLiteral("Platform operation bytes are missing: ") + key);
}

std::optional<QString> PlatformArguments::optionalString(const ChannelMap &map, const QString &key)
{
    const ChannelValue &value = map.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isString() || value.toString().isEmpty())
        throw StablePlatformError::invalidInput(QStringLiteral("平台操作字段无效：") + key);
    return value.toString();
}

bool PlatformArguments::optionalBool(const ChannelMap &map, const QString &key, bool fallback)
{
    const ChannelValue &value = map.value(key);
    if (value.isNull())
        return fallback;
    if (!value.isBool())
        throw StablePlatformError::invalidInput(QStringLiteral("平台操作布尔字段无效：") + key);
    return value.toBool();
}

QStringList PlatformArguments::requiredStrings(const ChannelMap &map, const QString &key)
{
    const ChannelValue &value = map.value(key);
    if (!value.isList())
        throw StablePlatformError::invalidInput(QStringLiteral("平台操作列表字段缺失：") + key);
    QStringList texts;
    texts.reserve(value.toList().size());
    for (const ChannelValue &item : value.toList()) {
        if (!item.isString())
            throw StablePlatformError::invalidInput(QStringLiteral("平台操作列表字段缺失：") + key);
        texts.append(item.toString());
    }
    return texts;
}

std::optional<std::int64_t> PlatformArguments::integralNumber(const ChannelValue &value)
{
    if (value.isInt())
        return value.toInt();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 2^63 is exactly representable; every double below it in magnitude converts safely.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

} // namespace wendro::host
