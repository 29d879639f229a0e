#pragma once

// The one open panel the host allows at a time, shared by the source pickers and the receive
// folder's chooser, over the presenter that shows it.
#include "channel/method_channel.h"
#include "host/platform/file_panel_presenter.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::host {

class FilePanelSlot : public QObject {
    Q_OBJECT

public:
    // The error a panel's call is answered with when its answer comes after this slot is gone.
    struct Gone {
        QString code;
        QString message;
    };
    // Runs on the main thread with the panel's pick (none when cancelled), the slot free again.
    using Completion = std::function<void(std::optional<QString> picked, channel::MethodResult &result)>;

    explicit FilePanelSlot(std::unique_ptr<FilePanelPresenter> presenter, QObject *parent = nullptr);
    ~FilePanelSlot() override;

    // Answers "file_picker_busy" when a panel is open; else shows the panel of `kind`, and its
    // answer goes to `completion`, or, once this slot is gone, `result` gets `gone`.
    void present(FilePanelKind kind, channel::MethodResult result, Gone gone, Completion completion);

    bool isOpen() const { return _isOpen; }
    // Marks the slot open or free without showing or answering anything.
    void setOpen(bool open) { _isOpen = open; }

private:
    std::unique_ptr<FilePanelPresenter> _presenter;
    bool _isOpen = false;
};

} // namespace wendro::host
