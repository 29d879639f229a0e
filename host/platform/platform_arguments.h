#pragma once

// Readers of the platform channel's argument maps. Types are strict: an integer is not a
// boolean, a text is not a number. Every refusal is the host error "invalid_input" whose
// message is the reader's text followed directly by the key.
#include "channel/channel_value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::host {

struct PlatformArguments {
    // A text of at least one character (a blank text is accepted).
    // "Platform operation field is missing: <key>"
    static QString requiredString(const channel::ChannelMap &map, const QString &key);
    // A byte buffer or a list of byte values 0..255; an empty one is accepted.
    // "Platform operation bytes are missing: <key>"
    static QByteArray requiredBytes(const channel::ChannelMap &map, const QString &key);
    // Absent or null gives none; an empty text or another type is refused. "平台操作字段无效：<key>"
    static std::optional<QString> optionalString(const channel::ChannelMap &map, const QString &key);
    // Absent or null gives the fallback; another type is refused. "平台操作布尔字段无效：<key>"
    static bool optionalBool(const channel::ChannelMap &map, const QString &key, bool fallback);
    // A list of texts. "平台操作列表字段缺失：<key>"
    static QStringList requiredStrings(const channel::ChannelMap &map, const QString &key);

    // A number whose value is a whole 64-bit integer: an integer, or a double without a
    // fraction inside the 64-bit range. None otherwise (absent, null, text, 1.5, NaN, ...).
    static std::optional<std::int64_t> integralNumber(const channel::ChannelValue &value);
};

} // namespace wendro::host
