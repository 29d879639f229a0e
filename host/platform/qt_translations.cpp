/*
 * Switches Qt's own texts between built-in English and a Simplified Chinese catalogue. A switch
 * first unregisters the old translators, then installs the catalogue and, on top of it, an adapter
 * that borrows it for file kinds. The adapter holds only a reference, so it is removed before the
 * catalogue goes.
 */
#include "host/platform/qt_translations.h"

#include "host/platform/host_logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace wendro::host {

namespace {

// The kinds the file list shows, asked for under the icon provider's context, answered with the
// catalogue's translation of the same word in the file dialog's context.
class FileKindTexts : public QTranslator {
public:
    explicit FileKindTexts(const QTranslator &catalogue) : _catalogue(catalogue) {}

    QString translate(const char *context, const char *sourceText, const char *disambiguation, int n) const override
    {
        Q_UNUSED(disambiguation);
        // A null string means no translation here, so Qt goes on to the translators installed
        // earlier.
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        return _catalogue.translate("QFileDialog", sourceText, nullptr, n);
    }
    // No catalogue is loaded into this object itself, so the base class would report it as empty.
    bool isEmpty() const override { return false; }

private:
    const QTranslator &_catalogue;
};

} // namespace

QtTranslations::QtTranslations(QString folder)
    : _folder(folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : std::move(folder))
{
}

QtTranslations::~QtTranslations()
{
    if (_fileKinds)
        QCoreApplication::removeTranslator(_fileKinds.get());
    if (_translator)
        QCoreApplication::removeTranslator(_translator.get());
}

bool QtTranslations::use(const QString &language)
{
    // Anything but "zh-Hans" becomes English: "fr" gives "en".
    const QString wanted = language == QStringLiteral("zh-Hans") ? language : QStringLiteral("en");
    if (wanted == _language)
        return true;
    if (_fileKinds) {
        QCoreApplication::removeTranslator(_fileKinds.get());
        _fileKinds.reset();
    }
    if (_translator) {
        QCoreApplication::removeTranslator(_translator.get());
        _translator.reset();
    }
    // Set before loading, so after a failed load the state matches the English shown and a
    // repeated "zh-Hans" request tries again instead of returning early.
    _language = QStringLiteral("en");
    if (wanted == QStringLiteral("en"))
        return true;
    auto translator = std::make_unique<QTranslator>();
    // "qt" is Qt's meta catalogue: it loads qtbase (the widgets and dialogs) and the others.
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China), QStringLiteral("qt"),
                          QStringLiteral("_"), _folder)) {
        qCWarning(lcPlatform).noquote()
            << QStringLiteral("[Host:Linux] Qt 翻译无法载入，系统对话框保持英文 language=%1 folder=%2").arg(wanted, _folder);
        return false;
    }
    QCoreApplication::installTranslator(translator.get());
    _fileKinds = std::make_unique<FileKindTexts>(*translator);
    QCoreApplication::installTranslator(_fileKinds.get());
    // Moving the pointer leaves the translator at the same address, so Qt's registration and the
    // adapter's reference stay valid.
    _translator = std::move(translator);
    _language = wanted;
    return true;
}

} // namespace wendro::host
