#include "host/platform/native_localizations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace wendro::host::NativeLocalizations {

namespace {

struct Entry {
    const char16_t *key;
    const char16_t *zhHans;
    const char16_t *en;
};

constexpr Entry kTable[] = {
    {u"activity.presence", u"正在局域网中保持可被发现", u"Staying discoverable on the local network"},
    {u"activity.transfer", u"正在传输文件", u"A file transfer is running"},
};

} // namespace

std::optional<QString> storedPreference(const QString &preferencesFile)
{
    QFile file(preferencesFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonValue value = document.object().value(storedPreferenceKey());
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QString resolveLanguage(const std::optional<QString> &preference, const QStringList &preferredLanguages)
{
    if (preference == QStringLiteral("zh"))
        return QStringLiteral("zh-Hans");
    if (preference == QStringLiteral("en"))
        return QStringLiteral("en");
    if (!preferredLanguages.isEmpty() && preferredLanguages.first().toLower().startsWith(QStringLiteral("zh")))
        return QStringLiteral("zh-Hans");
    return QStringLiteral("en");
}

QString languageCode(const QString &preferencesFile, const QStringList &preferredLanguages)
{
    return resolveLanguage(storedPreference(preferencesFile), preferredLanguages);
}

QString string(const QString &key, const QString &language)
{
    for (const Entry &entry : kTable) {
        if (key == QStringView(entry.key))
            return QString::fromUtf16(language == QStringLiteral("zh-Hans") ? entry.zhHans : entry.en);
    }
    return key;
}

} // namespace wendro::host::NativeLocalizations
