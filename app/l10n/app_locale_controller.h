#pragma once

#include "core/preferences_store.h"
#include "core/task_scope.h"
#include "l10n/app_localizations.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;

namespace wendro::l10n {

// The user's language choice; the order is the index.
enum class AppLocalePreference { followSystem, simplifiedChinese, english };

// "system", "zh" or "en": the stored form of a preference.
QString storageValue(AppLocalePreference preference);

// The preference whose stored form equals the text exactly (case-sensitive); anything else,
// and no text, is followSystem.
AppLocalePreference appLocalePreferenceFromStorage(const std::optional<QString> &text);

// The system's preferred UI languages, most preferred first.
class SystemLanguageSource {
public:
    virtual ~SystemLanguageSource() = default;
    virtual QStringList uiLanguages() const = 0;
};

// Reads QLocale::system().uiLanguages().
class QLocaleSystemLanguageSource final : public SystemLanguageSource {
public:
    QStringList uiLanguages() const override;
};

// The one holder of the language choice. It keeps the preference, stores it under
// "app_locale_preference" and knows the language in force: the forced one, or the system's.
class AppLocaleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The preference's index (0 follow system, 1 Simplified Chinese, 2 English).
    Q_PROPERTY(int preferenceIndex READ preferenceIndex NOTIFY preferenceChanged)
    // The preference's stored form: "system", "zh" or "en".
    Q_PROPERTY(QString preferenceValue READ preferenceValue NOTIFY preferenceChanged)
    // The language in force: "zh" or "en".
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)

public:
    static constexpr const char *kPreferenceKey = "app_locale_preference";

    explicit AppLocaleController(std::shared_ptr<const SystemLanguageSource> source,
                                 QObject *parent = nullptr);
    ~AppLocaleController() override;

    // The process-wide instance, made on first access over the system's QLocale.
    static std::shared_ptr<AppLocaleController> instance();
    static AppLocaleController *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // Keeps the store and restores the stored preference. Synchronous.
    void initialize(std::shared_ptr<core::PreferencesStore> store);

    AppLocalePreference preference() const { return _preference; }
    int preferenceIndex() const { return static_cast<int>(_preference); }
    QString preferenceValue() const { return storageValue(_preference); }

    // The locale forced on the application: none for followSystem, else "zh" or "en".
    std::optional<QString> locale() const;

    // Sets the preference at once, then stores it (when a store is held) and awaits the write;
    // the write's result is not examined. The current preference again does nothing.
    QCoro::Task<void> setPreference(AppLocalePreference preference);

    // For QML: setPreference of the preference with this index, started detached. An index
    // outside 0..2 is refused with a log line.
    Q_INVOKABLE void selectPreference(int index);

    // The language in force and its messages.
    QString languageCode() const { return _languageCode; }
    const AppLocalizations &messages() const;

    QStringList systemLanguages() const;

Q_SIGNALS:
    void preferenceChanged();
    void languageChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyLanguage();
    void prepareDates();

    std::shared_ptr<const SystemLanguageSource> _systemLanguages;
    std::shared_ptr<core::PreferencesStore> _store;
    AppLocalePreference _preference = AppLocalePreference::followSystem;
    QString _languageCode;
    // The choices made on the page.
    core::TaskScope _scope;
};

} // namespace wendro::l10n
