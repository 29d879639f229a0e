#pragma once

// What the keyboard needs beyond the toolkit. Enter and keypad Enter act on a focused button,
// switch or tile as Space does: pressing shows it pressed, releasing clicks it. Toolkit buttons
// answer only to Space, so the keys are turned into Space for the focused item of any Quick
// window; text fields, combo boxes and lists keep their own Enter. A control that hides while it
// has the focus (a view that gives way to the next) passes the focus on to the next shown control,
// so that Tab carries on among what shows. While the person works with the keys (a key pressed
// since the last click), a control that gets the focus any other way than by Tab (handed on, a
// dialog opening, the window coming back) shows its ring too; after a click it does not. And
// Tab's order, which follows the order of an item's children, can be set where that order is not
// the reading order.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

class QJSEngine;

namespace wendro::shell {

class KeyboardSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static KeyboardSupport *create(QQmlEngine *, QJSEngine *);
    static KeyboardSupport *instance();

    // Starts turning Enter into Space for the whole application; calling it again does nothing.
    Q_INVOKABLE void install();
    // Gives the focus to the first control Tab reaches inside `scope` (a dialog's content when
    // it shows another view, a page's body when it opens), with its ring while the person works
    // with the keys. An open dialog or menu that `scope` is not part of keeps the focus.
    Q_INVOKABLE void focusFirstIn(QQuickItem *scope);
    // Gives the focus to what a page that has just opened starts with: its first control when
    // that shows without scrolling, else its heading (the first item below `body` whose
    // `pageHeading` is true), which a screen reader reads and from which Tab goes on into the
    // page. An open dialog or menu keeps the focus.
    Q_INVOKABLE void focusPage(QQuickItem *body);
    // focusPage once the window has drawn `body` laid out.
    Q_INVOKABLE void focusPageWhenShown(QQuickItem *body);
    // Puts `item` just before its sibling `sibling` among their parent's children, which is
    // where Tab reaches it (and the order they are drawn in); nothing when they are no siblings.
    Q_INVOKABLE void placeBefore(QQuickItem *item, QQuickItem *sibling);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit KeyboardSupport(QObject *parent = nullptr);
    void _follow(QQuickItem *item, Qt::FocusReason reason);
    void _passOnFromHidden();
    void _showRing(QQuickItem *item);
    static bool _popupKeepsFocus(QQuickItem *scope);
    static QQuickItem *_firstControlIn(QQuickItem *scope);

    bool _installed = false;
    QPointer<QQuickItem> _focused;
    // A key was pressed since the last click or touch.
    bool _keys = false;
    QMetaObject::Connection _visibility;
};

} // namespace wendro::shell
