/*
 * Admits one panel at a time: a flag is set before the presenter is called and cleared when the
 * panel's answer arrives, and a request made in between is refused.
 */
#include "host/platform/file_panel_slot.h"

#include <QPointer>

namespace wendro::host {

FilePanelSlot::FilePanelSlot(std::unique_ptr<FilePanelPresenter> presenter, QObject *parent)
    : QObject(parent), _presenter(std::move(presenter))
{
}

FilePanelSlot::~FilePanelSlot() = default;

void FilePanelSlot::present(FilePanelKind kind, channel::MethodResult result, Gone gone, Completion completion)
{
    if (_isOpen) {
        result.error(QStringLiteral("file_picker_busy"), QStringLiteral("A file picker is already open."));
        return;
    }
    _isOpen = true;
    // The answer may outlive the slot, so the callback checks this pointer before touching a
    // member and carries its own result and gone.
    QPointer<FilePanelSlot> weak(this);
    _presenter->present(kind, [weak, result, gone = std::move(gone), completion = std::move(completion)](
                                  std::optional<QString> picked) mutable {
        if (!weak) {
            result.error(gone.code, gone.message);
            return;
        }
        // Cleared first so that the completion can present another panel.
        weak->_isOpen = false;
        completion(std::move(picked), result);
    });
}

} // namespace wendro::host
