#pragma once

// Open panels as non-modal file dialogs: shown with show(), answered from finished(). Each
// panel speaks the language the user chose in the application, read when it is shown.
#include "host/platform/file_panel_presenter.h"
#include "host/platform/qt_translations.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QFileDialog;
class QWidget;

namespace wendro::host {

class DialogFilePanelPresenter : public FilePanelPresenter {
public:
    // language: the language in force ("zh-Hans" or "en"); none keeps Qt's texts English.
    explicit DialogFilePanelPresenter(std::function<QString()> language = {}, QString translationsFolder = {});
    ~DialogFilePanelPresenter() override;

    void present(FilePanelKind kind, Completion completion) override;

private:
    std::function<QString()> _language;
    QtTranslations _translations;
    QList<QPointer<QFileDialog>> _dialogs;
};

} // namespace wendro::host
