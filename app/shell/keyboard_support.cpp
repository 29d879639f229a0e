#include "keyboard_support.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace wendro::shell {

namespace {

bool isEnter(const QKeyEvent *key)
{
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier;
}

// Buttons, switches, check boxes, tiles and menu entries; not combo boxes, which open on Enter.
bool actsOnSpace(const QQuickItem *item)
{
    return item && item->isEnabled() && item->inherits("QQuickAbstractButton");
}

} // namespace

KeyboardSupport::KeyboardSupport(QObject *parent) : QObject(parent) {}

KeyboardSupport *KeyboardSupport::instance()
{
    static auto *one = new KeyboardSupport(QCoreApplication::instance());
    return one;
}

KeyboardSupport *KeyboardSupport::create(QQmlEngine *, QJSEngine *)
{
    KeyboardSupport *one = instance();
    QQmlEngine::setObjectOwnership(one, QQmlEngine::CppOwnership);
    return one;
}

void KeyboardSupport::install()
{
    if (_installed || !QCoreApplication::instance())
        return;
    _installed = true;
    QCoreApplication::instance()->installEventFilter(this);
}

bool KeyboardSupport::_popupKeepsFocus(QQuickItem *scope)
{
    if (QQuickWindow *window = scope->window()) {
        for (QQuickItem *up = window->activeFocusItem(); up; up = up->parentItem()) {
            if (up->inherits("QQuickPopupItem") && !up->isAncestorOf(scope))
                return true;
        }
    }
    return false;
}

QQuickItem *KeyboardSupport::_firstControlIn(QQuickItem *scope)
{
    QQuickItem *first = scope->nextItemInFocusChain(true);
    if (!first || first == scope || !first->isVisible() || !scope->isAncestorOf(first))
        return nullptr;
    return first;
}

void KeyboardSupport::focusFirstIn(QQuickItem *scope)
{
    // An open dialog or menu keeps the focus unless the scope is inside it.
    if (!scope || !scope->isVisible() || _popupKeepsFocus(scope))
        return;
    if (QQuickItem *first = _firstControlIn(scope))
        first->forceActiveFocus(_keys ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

namespace {

QRectF inScene(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QQuickItem *headingIn(QQuickItem *item)
{
    for (QQuickItem *child : item->childItems()) {
        if (!child->isVisible())
            continue;
        if (child->property("pageHeading").toBool())
            return child;
        if (QQuickItem *found = headingIn(child))
            return found;
    }
    return nullptr;
}

} // namespace

void KeyboardSupport::focusPageWhenShown(QQuickItem *body)
{
    QQuickWindow *window = body ? body->window() : nullptr;
    if (!window)
        return;
    // Laid out once a frame of it has been drawn.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, once, body = QPointer<QQuickItem>(body)] {
            QObject::disconnect(*once);
            focusPage(body);
        },
        Qt::QueuedConnection);
    window->update();
}

void KeyboardSupport::focusPage(QQuickItem *body)
{
    if (!body || !body->isVisible() || _popupKeepsFocus(body))
        return;
    QQuickItem *first = _firstControlIn(body);
    if (first && inScene(body).contains(inScene(first))) {
        first->forceActiveFocus(_keys ? Qt::TabFocusReason : Qt::OtherFocusReason);
        return;
    }
    if (QQuickItem *heading = headingIn(body))
        heading->forceActiveFocus(Qt::OtherFocusReason);
    else if (first)
        first->forceActiveFocus(_keys ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

void KeyboardSupport::placeBefore(QQuickItem *item, QQuickItem *sibling)
{
    if (item && sibling && item != sibling && item->parentItem() && item->parentItem() == sibling->parentItem())
        item->stackBefore(sibling);
}

void KeyboardSupport::_follow(QQuickItem *item, Qt::FocusReason reason)
{
    if (item != _focused) {
        QObject::disconnect(_visibility);
        _focused = item;
        // Looked at once the change has settled: the control that shows in its place may become
        // visible just after this one hides.
        _visibility = connect(item, &QQuickItem::visibleChanged, this, &KeyboardSupport::_passOnFromHidden, Qt::QueuedConnection);
    }
    // Qt gives the focus back to a control enabled again even when it is hidden by then.
    if (!item->isVisible())
        QMetaObject::invokeMethod(this, &KeyboardSupport::_passOnFromHidden, Qt::QueuedConnection);
    const bool byKeys = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    if (_keys && !byKeys && reason != Qt::MouseFocusReason)
        QMetaObject::invokeMethod(this, [this, item = QPointer<QQuickItem>(item)] { _showRing(item); }, Qt::QueuedConnection);
}

// The control takes its focus as if by Tab, once it has taken it: its ring shows.
void KeyboardSupport::_showRing(QQuickItem *item)
{
    if (item && item->hasActiveFocus() && _keys && item->metaObject()->indexOfProperty("focusReason") >= 0)
        item->setProperty("focusReason", int(Qt::TabFocusReason));
}

void KeyboardSupport::_passOnFromHidden()
{
    QQuickItem *item = _focused;
    if (!item || item->isVisible() || !item->hasActiveFocus())
        return;
    QQuickItem *next = item->nextItemInFocusChain(true);
    if (!next || next == item || !next->isVisible())
        return;
    // The ring shows on the next control only while the person works with the keys.
    next->forceActiveFocus(_keys ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

bool KeyboardSupport::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn) {
        if (auto *item = qobject_cast<QQuickItem *>(watched))
            _follow(item, static_cast<QFocusEvent *>(event)->reason());
        return false;
    }
    const bool pointer = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin;
    if (!pointer && event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    auto *window = qobject_cast<QQuickWindow *>(watched);
    if (!window)
        return false;
    if (pointer) {
        _keys = false;
        return false;
    }
    if (event->type() == QEvent::KeyPress)
        _keys = true;
    auto *key = static_cast<QKeyEvent *>(event);
    if (!isEnter(key) || !actsOnSpace(window->activeFocusItem()))
        return false;
    // A held key repeats; a button presses once, as it does for a held Space.
    if (key->isAutoRepeat())
        return true;
    QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(window, &space);
    return true;
}

} // namespace wendro::shell
