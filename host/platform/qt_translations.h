#pragma once

// Qt's own texts (the file dialogs' buttons, labels and menus) in the language the user chose
// in the application: Qt's catalogue for Simplified Chinese installed on the application while
// that language is in force, none for English. Qt 6 asks for the file list's kinds ("Folder",
// "Drive") under a context its Chinese catalogue does not have yet; they are answered from the
// file dialog's own entries for the same words, which that catalogue holds.
#include <QString>

#include <memory>

class QTranslator;

namespace wendro::host {

class QtTranslations {
public:
    // folder: where Qt's catalogues lie; empty means Qt's own translations folder.
    explicit QtTranslations(QString folder = {});
    ~QtTranslations();
    QtTranslations(const QtTranslations &) = delete;
    QtTranslations &operator=(const QtTranslations &) = delete;

    // Puts Qt's texts into `language` ("zh-Hans" or "en"; anything else is English). Nothing
    // changes when that language is already in force. False when the catalogue for it cannot
    // be loaded; Qt's texts are then English (one log line).
    bool use(const QString &language);

    // The language whose catalogue is installed now ("en" when none is).
    QString language() const { return _language; }

private:
    QString _folder;
    QString _language = QStringLiteral("en");
    std::unique_ptr<QTranslator> _translator;
    std::unique_ptr<QTranslator> _fileKinds;
};

} // namespace wendro::host
