#include "l10n/app_l10n.h"

#include "core/errors.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"

namespace wendro::l10n {

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString &languageCode)
{
    if (languageCode == u"en")
        return std::make_unique<AppLocalizationsEn>();
    if (languageCode == u"zh")
        return std::make_unique<AppLocalizationsZh>();
    throw core::ArgumentError(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\".").arg(languageCode));
}

const AppLocalizations &appLocalizationsFor(const QString &languageCode)
{
    static const AppLocalizationsZh zh;
    static const AppLocalizationsEn en;
    if (languageCode == u"en")
        return en;
    if (languageCode == u"zh")
        return zh;
    lookupAppLocalizations(languageCode); // throws the programming error
    return en;
}

QString resolveAppLocale(const std::optional<QString> &locale)
{
    if (!locale)
        return QStringLiteral("en");
    // The language subtag ends at the first separator of either spelling ("zh-Hant-TW",
    // "zh_CN", "zh_CN.UTF-8", "zh@latin").
    QStringView name(*locale);
    qsizetype end = 0;
    while (end < name.size() && name[end] != u'-' && name[end] != u'_' && name[end] != u'.' && name[end] != u'@')
        ++end;
    if (name.first(end).toString().toLower() == u"zh")
        return QStringLiteral("zh");
    return QStringLiteral("en");
}

QString resolveAppLocales(const std::optional<QStringList> &locales)
{
    if (!locales || locales->isEmpty())
        return QStringLiteral("en");
    return resolveAppLocale(locales->first());
}

const AppLocalizations &appL10nFor(const AppLocaleController &controller, bool hasUiContext)
{
    if (hasUiContext)
        return controller.messages();
    return appLocalizationsFor(resolveAppLocales(controller.systemLanguages()));
}

const AppLocalizations &appL10n()
{
    return appL10nFor(*AppLocaleController::instance(), L10n::instance()->hasQmlContext());
}

} // namespace wendro::l10n
