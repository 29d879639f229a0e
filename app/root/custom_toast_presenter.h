#pragma once

// The services' toasts on the application's one toast overlay.
#include "infrastructure/presence/quick_text_coordinator.h"
#include "shell/custom_toast.h"

namespace wendro::shell {

class CustomToastPresenter : public peer_transfer::ToastPresenter {
public:
    void showSuccess(const QString &message) override { CustomToast::success(message); }
    void showFailure(const QString &message) override { CustomToast::fail(message); }
};

} // namespace wendro::shell
