#pragma once

// What a receive service reaches of the platform that owns it: new tokens, the host settings,
// the destination handles (its receive folders, released through them) and the one panel
// slot for choosing a receive folder. Everything runs on the main thread.
#include <QString>

namespace wendro::host {

class DestinationHandles;
class FilePanelSlot;
class HostSettings;

class ReceiveServiceHost {
public:
    virtual QString newToken() const = 0;
    virtual HostSettings &settings() = 0;
    virtual DestinationHandles &destinations() = 0;
    virtual FilePanelSlot &filePanels() = 0;

protected:
    ~ReceiveServiceHost() = default;
};

} // namespace wendro::host
