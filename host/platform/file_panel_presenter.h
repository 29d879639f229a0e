#pragma once

// Shows the host's open panels. The production presenter uses non-modal file dialogs; tests
// hand in a fake that completes panels when told.
#include <QString>

#include <functional>
#include <optional>

namespace wendro::host {

enum class FilePanelKind {
    SingleFile,        // one existing file, links resolved
    Folder,            // one existing folder, links not resolved
    DestinationFolder, // one folder for receiving; creating folders allowed
};

class FilePanelPresenter {
public:
    // Runs once on the main thread: none when the user cancelled, else the chosen path (an
    // empty text when the panel was confirmed without one).
    using Completion = std::function<void(std::optional<QString> path)>;

    virtual ~FilePanelPresenter() = default;

    // Shows the panel without blocking and returns at once.
    virtual void present(FilePanelKind kind, Completion completion) = 0;
};

} // namespace wendro::host
