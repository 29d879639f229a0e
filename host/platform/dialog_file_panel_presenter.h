#pragma once

// Open panels as non-modal file dialogs: shown with open(), answered from finished().
#include "host/platform/file_panel_presenter.h"

#include <QObject>
#include <QPointer>

class QFileDialog;
class QWidget;

namespace wendro::host {

class DialogFilePanelPresenter : public FilePanelPresenter {
public:
    DialogFilePanelPresenter() = default;
    ~DialogFilePanelPresenter() override;

    void present(FilePanelKind kind, Completion completion) override;

private:
    QList<QPointer<QFileDialog>> _dialogs;
};

} // namespace wendro::host
