#include "device_alias_rules.h"

#include <QStringView>

namespace wendro::peer_transfer::DeviceAliasRules {

namespace {

bool isControl(char32_t c)
{
    return c <= 0x1F || c == 0x7F;
}

int utf8Bytes(char32_t c)
{
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    return 4;
}

} // namespace

bool containsControlCharacter(const QString &name)
{
    for (QChar c : name) {
        if (isControl(c.unicode()))
            return true;
    }
    return false;
}

int utf8Length(const QString &name)
{
    return static_cast<int>(name.toUtf8().size());
}

std::optional<QString> validationError(const QString &name, const l10n::AppLocalizations &messages)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return messages.peerTransferDeviceNameEmpty();
    if (containsControlCharacter(trimmed))
        return messages.peerTransferDeviceNameMultiline();
    if (utf8Length(trimmed) > kMaxUtf8Bytes)
        return messages.peerTransferDeviceNameTooLong();
    return std::nullopt;
}

QString safeFallback(const QString &name)
{
    QString cleaned = name;
    for (QChar &c : cleaned) {
        if (isControl(c.unicode()))
            c = u' ';
    }
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        cleaned = QString::fromLatin1(kFallbackName);
    QString result;
    int total = 0;
    const QList<uint> codePoints = cleaned.toUcs4();
    for (uint codePoint : codePoints) {
        const int bytes = utf8Bytes(codePoint);
        if (total + bytes > kMaxUtf8Bytes)
            break;
        total += bytes;
        const char32_t c = codePoint;
        result.append(QString::fromUcs4(&c, 1));
    }
    return result;
}

} // namespace wendro::peer_transfer::DeviceAliasRules
