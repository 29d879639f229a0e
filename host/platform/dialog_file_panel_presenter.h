#pragma once

// Open panels as non-modal file dialogs: shown with show(), answered from the dialog's own
// selection at the moment it is accepted. Each panel speaks the language the user chose in the
// application, read when it is shown, and belongs to the program's window: transient for it and
// centred over it.
#include "host/platform/file_panel_presenter.h"
#include "host/platform/qt_translations.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QFileDialog;
class QWindow;

namespace wendro::host {

class DialogFilePanelPresenter : public FilePanelPresenter {
public:
    // The window a panel belongs to; none (or a hidden one) leaves the panel on its own.
    using OwnerWindow = std::function<QWindow *()>;

    // language: the language in force ("zh-Hans" or "en"); none keeps Qt's texts English.
    // owner: none means the application's first shown Qt Quick window, the program's one window.
    explicit DialogFilePanelPresenter(std::function<QString()> language = {}, QString translationsFolder = {},
                                      OwnerWindow owner = {});
    ~DialogFilePanelPresenter() override;

    void present(FilePanelKind kind, Completion completion) override;

    // The application's first shown Qt Quick window, if any.
    static QWindow *programWindow();

private:
    std::function<QString()> _language;
    QtTranslations _translations;
    OwnerWindow _owner;
    QList<QPointer<QFileDialog>> _dialogs;
};

} // namespace wendro::host
