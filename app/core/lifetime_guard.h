#pragma once

// Tells work that may outlive its owner (a coroutine resumed later, a queued call-back) whether
// the owner is still there. The owner keeps a LifetimeGuard and ends it when it goes away; the
// work takes a token before it first suspends and looks at it after every resumption:
//
//     const core::LifetimeGuard::Token alive = _lifetime.token();
//     co_await something();
//     if (!alive)
//         co_return; // `this` is gone
#include <memory>

namespace wendro::core {

class LifetimeGuard {
public:
    class Token {
    public:
        // True while the guard that gave it has not ended.
        explicit operator bool() const { return *_alive; }

    private:
        friend class LifetimeGuard;
        explicit Token(std::shared_ptr<const bool> alive) : _alive(std::move(alive)) {}
        std::shared_ptr<const bool> _alive;
    };

    LifetimeGuard() = default;
    ~LifetimeGuard() { end(); }
    LifetimeGuard(const LifetimeGuard &) = delete;
    LifetimeGuard &operator=(const LifetimeGuard &) = delete;

    Token token() const { return Token(_alive); }
    // Every token, given before or after, reads false from here on.
    void end() { *_alive = false; }

private:
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace wendro::core
