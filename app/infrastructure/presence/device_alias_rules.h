#pragma once

// The rules for the name this device announces.
#include "l10n/app_l10n.h"

#include <QString>

#include <optional>

namespace wendro::peer_transfer::DeviceAliasRules {

inline constexpr int kMaxUtf8Bytes = 80;
// What a name falls back to when nothing printable is left.
inline constexpr const char *kFallbackName = "linux";

// Code points 0 to 31 and 127.
bool containsControlCharacter(const QString &name);
int utf8Length(const QString &name);

// None when the trimmed name is acceptable; else the message of the first rule it breaks:
// empty, a control character, more than 80 UTF-8 bytes.
std::optional<QString> validationError(const QString &name,
                                       const l10n::AppLocalizations &messages = l10n::appL10n());

// A name that always passes validation: control characters become blanks, the result is
// trimmed, an empty result becomes "linux", and whole code points are kept from the start while
// the total stays within 80 UTF-8 bytes.
QString safeFallback(const QString &name);

} // namespace wendro::peer_transfer::DeviceAliasRules
