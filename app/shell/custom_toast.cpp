/*
 * Holds the one toast that QML displays and signals its changes; a later toast overwrites the
 * current one instead of queueing.
 */
#include "custom_toast.h"

#include <QQmlEngine>

namespace wendro::shell {

CustomToast &CustomToast::instance()
{
    static CustomToast *toast = new CustomToast;
    return *toast;
}

CustomToast *CustomToast::create(QQmlEngine *, QJSEngine *)
{
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

void CustomToast::init()
{
    instance()._displayDurationMs = kInitDurationMs;
}

void CustomToast::text(const QString &message)
{
    // Set before show, so that the toastChanged emitted there already announces 2000 ms. success
    // and fail keep this value until init restores 2500.
    instance()._displayDurationMs = kTextDurationMs;
    instance().show(message, Kind::Plain);
}

void CustomToast::success(const QString &message)
{
    instance().show(message, Kind::Success);
}

void CustomToast::fail(const QString &message)
{
    instance().show(message, Kind::Failure);
}

void CustomToast::show(const QString &message, Kind kind)
{
    // A new toast replaces the one showing at once; the generation tells the overlay to restart.
    _message = message;
    _kind = kind;
    ++_generation;
    Q_EMIT toastChanged();
    if (!_showing) {
        _showing = true;
        Q_EMIT showingChanged();
    }
}

void CustomToast::dismiss(int generation)
{
    // If toast 5 has replaced toast 4, a late dismiss(4) does nothing and 5 stays on screen.
    if (generation != _generation || !_showing)
        return;
    _showing = false;
    Q_EMIT showingChanged();
}

} // namespace wendro::shell
