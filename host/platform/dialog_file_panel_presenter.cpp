#include "host/platform/dialog_file_panel_presenter.h"

#include <QFileDialog>

namespace wendro::host {

DialogFilePanelPresenter::DialogFilePanelPresenter(std::function<QString()> language, QString translationsFolder)
    : _language(std::move(language)), _translations(std::move(translationsFolder))
{
}

DialogFilePanelPresenter::~DialogFilePanelPresenter()
{
    // A dialog still open when the platform goes away closes without an answer.
    for (const QPointer<QFileDialog> &dialog : std::as_const(_dialogs)) {
        if (dialog) {
            QObject::disconnect(dialog, nullptr, nullptr, nullptr);
            delete dialog.data();
        }
    }
}

void DialogFilePanelPresenter::present(FilePanelKind kind, Completion completion)
{
    if (_language)
        _translations.use(_language());
    auto *dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    switch (kind) {
    case FilePanelKind::SingleFile:
        dialog->setFileMode(QFileDialog::ExistingFile);
        break;
    case FilePanelKind::Folder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::ReadOnly);
        break;
    case FilePanelKind::DestinationFolder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    _dialogs.removeAll(nullptr);
    _dialogs.append(dialog);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int code) {
        if (code != QDialog::Accepted) {
            completion(std::nullopt);
            return;
        }
        const QStringList files = dialog->selectedFiles();
        completion(files.isEmpty() ? QString() : files.first());
    });
    // show(), not open(): open() would make the panel window-modal.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace wendro::host
