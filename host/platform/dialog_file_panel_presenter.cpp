#include "host/platform/dialog_file_panel_presenter.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QGuiApplication>
#include <QTreeView>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

namespace wendro::host {

namespace {

// Gives the dialog no more room than the owner's window has (a narrow window keeps its dialog
// inside it), never less than the dialog needs, and places it centred over `owner`, kept on the
// owner's screen where it fits.
void fitOver(QFileDialog *dialog, QWindow *owner)
{
    const QSize size = dialog->size().boundedTo(owner->geometry().size()).expandedTo(dialog->minimumSizeHint());
    dialog->resize(size);
    // Its inside centred on the owner's inside.
    QRect target(QPoint(0, 0), size);
    target.moveCenter(owner->geometry().center());
    if (QScreen *screen = owner->screen()) {
        const QRect area = screen->availableGeometry();
        if (target.right() > area.right())
            target.moveRight(area.right());
        if (target.bottom() > area.bottom())
            target.moveBottom(area.bottom());
        if (target.left() < area.left())
            target.moveLeft(area.left());
        if (target.top() < area.top())
            target.moveTop(area.top());
    }
    // A place given to a window is its frame's; a frame not known yet (the window manager adds it
    // once the dialog shows) counts as none.
    const QPoint frameOffset = dialog->geometry().topLeft() - dialog->frameGeometry().topLeft();
    dialog->move(target.topLeft() - frameOffset);
}

// The path the name field names, read as the dialog reads it: absolute, "~" for the home
// folder, or else inside the folder the dialog shows. None when the field is empty or names
// nothing of the kind the panel chooses.
std::optional<QString> typedPath(QFileDialog *dialog, FilePanelKind kind)
{
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!field)
        return std::nullopt;
    QString text = field->text();
    if (text.isEmpty())
        return std::nullopt;
    if (text == QStringLiteral("~") || text.startsWith(QStringLiteral("~/")))
        text = QDir::homePath() + text.mid(1);
    const QString path = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : dialog->directory().filePath(text));
    const QFileInfo info(path);
    const bool fits = kind == FilePanelKind::SingleFile ? info.isFile() : info.isDir();
    if (!fits)
        return std::nullopt;
    return path;
}

// Columns of the detailed list that are cut (the dates and kinds of the shown folder, in any
// language) widen to their widest text each time a folder's entries have loaded; a column the
// user made wider stays so.
void widenCutColumns(QFileDialog *dialog)
{
    auto *list = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    auto *model = dialog->findChild<QFileSystemModel *>(QStringLiteral("qt_filesystem_model"));
    if (!list || !model)
        return;
    QObject::connect(model, &QFileSystemModel::directoryLoaded, list, [list] {
        QHeaderView *header = list->header();
        // The name column keeps the width the dialog gives it; the others follow it.
        for (int column = 1; column < header->count(); ++column) {
            const int wanted = std::max(static_cast<QAbstractItemView *>(list)->sizeHintForColumn(column),
                                        header->sectionSizeHint(column));
            if (wanted > header->sectionSize(column))
                header->resizeSection(column, wanted);
        }
    });
}

} // namespace

DialogFilePanelPresenter::DialogFilePanelPresenter(std::function<QString()> language, QString translationsFolder, OwnerWindow owner)
    : _language(std::move(language)), _translations(std::move(translationsFolder)), _owner(std::move(owner))
{
    if (!_owner)
        _owner = &DialogFilePanelPresenter::programWindow;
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

QWindow *DialogFilePanelPresenter::programWindow()
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (qobject_cast<QQuickWindow *>(window) && window->isVisible())
            return window;
    }
    return nullptr;
}

void DialogFilePanelPresenter::present(FilePanelKind kind, Completion completion)
{
    if (_language)
        _translations.use(_language());
    auto *dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog, never the desktop's: it reads a folder typed without a trailing "/" as
    // that folder on every try, where a desktop chooser may answer with the folder it is
    // showing (the typed folder's parent) while its completion is still loading. It also takes
    // the window it belongs to and the place it is given.
    QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
    switch (kind) {
    case FilePanelKind::SingleFile:
        dialog->setFileMode(QFileDialog::ExistingFile);
        break;
    case FilePanelKind::Folder:
        dialog->setFileMode(QFileDialog::Directory);
        options |= QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::ReadOnly;
        break;
    case FilePanelKind::DestinationFolder:
        dialog->setFileMode(QFileDialog::Directory);
        options |= QFileDialog::ShowDirsOnly;
        break;
    }
    dialog->setOptions(options);
    widenCutColumns(dialog);
    _dialogs.removeAll(nullptr);
    _dialogs.append(dialog);
    // The answer is what the dialog chose when it was accepted; reading its selection again
    // once it has closed could meet a list or a field that changed meanwhile. A path typed into
    // the name field is the choice: the dialog's own list can still hold, ahead of the typed
    // entry, the folder it shows, selected on the way while its path was being typed (a folder
    // typed inside the shown one would otherwise come back as the shown one).
    auto chosen = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [chosen, dialog, kind](const QStringList &files) {
        if (std::optional<QString> typed = typedPath(dialog, kind))
            *chosen = *typed;
        else
            *chosen = files.isEmpty() ? QString() : files.first();
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen, completion](int code) {
        if (code != QDialog::Accepted) {
            completion(std::nullopt);
            return;
        }
        if (!chosen->has_value()) {
            const QStringList files = dialog->selectedFiles();
            *chosen = files.isEmpty() ? QString() : files.first();
        }
        completion(*chosen);
    });
    QWindow *owner = _owner ? _owner() : nullptr;
    if (owner && owner->isVisible()) {
        // The panel belongs to the program's window: the window manager keeps it above the
        // window and moves it along, and it opens centred over it, no wider or taller than it.
        dialog->winId();
        if (QWindow *handle = dialog->windowHandle())
            handle->setTransientParent(owner);
        dialog->adjustSize();
        fitOver(dialog, owner);
    }
    // show(), not open(): open() would make the panel window-modal.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace wendro::host
