#pragma once

#include <QString>
#include <QStringView>

namespace wendro::l10n {

// The host's own texts (reasons of its system activities) from the "native" message table.
// language is the host's language code: "zh-Hans" gives Simplified Chinese, anything else
// English. A key that the table does not hold yields the key itself.
QString nativeLocalizedString(QStringView key, QStringView language);

} // namespace wendro::l10n
