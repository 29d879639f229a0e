#pragma once

#include <QCoroTask>
#include <QString>

namespace wendro::engine {

// Loads the transfer engine library once and checks that it was built for this bridge.
class EngineBridge {
public:
    static EngineBridge &instance();

    QCoro::Task<void> init();
    bool isInitialized() const { return _handle != nullptr; }

private:
    EngineBridge() = default;
    void *_handle = nullptr;
};

} // namespace wendro::engine
