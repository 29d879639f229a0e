#pragma once

// The two native channels of the host. Each handler holds the window weakly and reaches the
// transfer platform through it; once the window is gone a call gets no answer.
#include "channel/binary_messenger.h"

namespace wendro::host {

class MainWindow;

void registerFilePickerChannel(channel::BinaryMessenger &messenger, MainWindow *window);
void registerTransferPlatformChannel(channel::BinaryMessenger &messenger, MainWindow *window);

} // namespace wendro::host
