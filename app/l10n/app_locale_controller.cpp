/*
 * Keeps the user's language choice and works out the language the interface shows. A choice
 * arrives from the store through initialize or from the user through setPreference; applyLanguage
 * then turns it, or the system's languages when nothing is forced, into a code. The preference and
 * the code are separate state with separate signals, as either can change while the other stays.
 * Construction looks at the system's languages alone, so a stored choice counts only after
 * initialize has run.
 */
#include "l10n/app_locale_controller.h"

#include "core/error_reporter.h"
#include "l10n/app_l10n.h"
#include "l10n/date_patterns.h"
#include "l10n/l10n_logging.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QQmlEngine>
#include <QThreadPool>

namespace wendro::l10n {

QString storageValue(AppLocalePreference preference)
{
    switch (preference) {
    case AppLocalePreference::simplifiedChinese:
        return QStringLiteral("zh");
    case AppLocalePreference::english:
        return QStringLiteral("en");
    case AppLocalePreference::followSystem:
        break;
    }
    // followSystem ends up here, and so does a number cast to the enum that matches no enumerator,
    // so there is a text to return for any input.
    return QStringLiteral("system");
}

AppLocalePreference appLocalePreferenceFromStorage(const std::optional<QString> &text)
{
    if (!text)
        return AppLocalePreference::followSystem;
    // Reads storageValue backwards, which keeps the two directions in step. A new preference must
    // join this list as well, or its stored text would be read back as followSystem.
    for (auto candidate : {AppLocalePreference::followSystem, AppLocalePreference::simplifiedChinese,
                           AppLocalePreference::english}) {
        if (storageValue(candidate) == *text)
            return candidate;
    }
    return AppLocalePreference::followSystem;
}

QStringList QLocaleSystemLanguageSource::uiLanguages() const
{
    return QLocale::system().uiLanguages();
}

AppLocaleController::AppLocaleController(std::shared_ptr<const SystemLanguageSource> source, QObject *parent)
    : QObject(parent), _systemLanguages(std::move(source))
{
    _languageCode = resolveAppLocales(systemLanguages());
    // A change of the system's languages arrives as a LocaleChange event on the application.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

AppLocaleController::~AppLocaleController() = default;

std::shared_ptr<AppLocaleController> AppLocaleController::instance()
{
    // The static holds a reference for the rest of the process, so the raw pointers given out by
    // create stay valid. The first call belongs after the application object is made: without one
    // the constructor installs no event filter, and later changes of the system's languages go
    // unnoticed.
    static const std::shared_ptr<AppLocaleController> controller =
        std::make_shared<AppLocaleController>(std::make_shared<QLocaleSystemLanguageSource>());
    return controller;
}

AppLocaleController *AppLocaleController::create(QQmlEngine *, QJSEngine *)
{
    AppLocaleController *controller = instance().get();
    // The shared pointer in instance() owns the controller; an engine that took ownership would
    // delete it a second time.
    QQmlEngine::setObjectOwnership(controller, QQmlEngine::CppOwnership);
    return controller;
}

void AppLocaleController::initialize(std::shared_ptr<core::PreferencesStore> store)
{
    _store = std::move(store);
    const std::optional<QString> stored = _store ? _store->getString(QString::fromLatin1(kPreferenceKey))
                                                 : std::optional<QString>();
    const AppLocalePreference restored = appLocalePreferenceFromStorage(stored);
    qCInfo(lcL10n).noquote() << QStringLiteral("[Locale] 已恢复语言偏好 preference=%1 stored=%2")
                                    .arg(storageValue(restored), stored.value_or(QStringLiteral("<none>")));
    // The signal goes out before applyLanguage runs, so a slot on preferenceChanged can still read
    // the previous languageCode.
    if (restored != _preference) {
        _preference = restored;
        Q_EMIT preferenceChanged();
    }
    const QString before = _languageCode;
    applyLanguage();
    // A new language prepares its own dates; the one that stays is prepared now.
    if (_languageCode == before)
        prepareDates();
}

std::optional<QString> AppLocaleController::locale() const
{
    switch (_preference) {
    case AppLocalePreference::simplifiedChinese:
        return QStringLiteral("zh");
    case AppLocalePreference::english:
        return QStringLiteral("en");
    case AppLocalePreference::followSystem:
        break;
    }
    return std::nullopt;
}

QCoro::Task<void> AppLocaleController::setPreference(AppLocalePreference preference)
{
    if (preference == _preference)
        co_return;
    // The new choice is in force before the write is awaited, so the interface does not wait for
    // the store. Without a store the choice lives in memory only.
    _preference = preference;
    Q_EMIT preferenceChanged();
    applyLanguage();
    if (!_store)
        co_return;
    // The store outlives this call; hold it in case it is replaced meanwhile.
    std::shared_ptr<core::PreferencesStore> store = _store;
    QString key = QString::fromLatin1(kPreferenceKey);
    QString value = storageValue(preference);
    co_await store->setString(std::move(key), std::move(value));
}

void AppLocaleController::selectPreference(int index)
{
    // The upper bound is the last enumerator and must move when one is added after it. Index 2
    // becomes english; 3 and -1 are refused, since the cast below checks nothing.
    if (index < 0 || index > static_cast<int>(AppLocalePreference::english)) {
        qCWarning(lcL10n).noquote() << QStringLiteral("[Locale] 忽略无效的语言偏好 index=%1").arg(index);
        return;
    }
    _scope.spawn(setPreference(static_cast<AppLocalePreference>(index)), QStringLiteral("AppLocaleController::setPreference"));
}

const AppLocalizations &AppLocaleController::messages() const
{
    return appLocalizationsFor(_languageCode);
}

QStringList AppLocaleController::systemLanguages() const
{
    return _systemLanguages ? _systemLanguages->uiLanguages() : QStringList();
}

bool AppLocaleController::eventFilter(QObject *watched, QEvent *event)
{
    // With a forced language applyLanguage finds the same code and returns, so the event matters
    // only for followSystem. It is not consumed: the base class lets it travel on.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
        applyLanguage();
    return QObject::eventFilter(watched, event);
}

void AppLocaleController::applyLanguage()
{
    const std::optional<QString> forced = locale();
    const QString code = forced ? *forced : resolveAppLocales(systemLanguages());
    if (code == _languageCode)
        return;
    // Set before the signal, so that slots reading languageCode or messages already get the new
    // language.
    _languageCode = code;
    qCInfo(lcL10n).noquote() << QStringLiteral("[Locale] 界面语言已切换 language=%1").arg(code);
    prepareDates();
    Q_EMIT languageChanged();
}

// The language's date formats are made on a worker, before a page first shows a date.
void AppLocaleController::prepareDates()
{
    // The worker gets its own copy of the code, because _languageCode may change before it runs.
    // That copy also backs the string view that prepare receives, for the whole call.
    QThreadPool::globalInstance()->start([code = _languageCode] { DatePatterns::prepare(code); });
}

} // namespace wendro::l10n
