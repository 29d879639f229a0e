#include "shell/accessible_enabled_state.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QQuickItem>

namespace wendro::shell {

namespace {

// The items whose Qt Quick interface is being made right now (making one may ask for others).
QList<QObject *> g_building;

// Any item may be a control (a tappable card is a plain item with a button's role).
bool isItem(QObject *object)
{
    return object && object->inherits("QQuickItem");
}

// Qt Quick's interface of one item, with the control's enabled state added.
class EnabledStateInterface : public QAccessibleInterface {
public:
    EnabledStateInterface(QQuickItem *item, QAccessibleInterface *inner) : _item(item), _innerId(QAccessible::uniqueId(inner))
    {
        _connection = QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
    ~EnabledStateInterface() override
    {
        QObject::disconnect(_connection);
        if (inner())
            QAccessible::deleteAccessibleInterface(_innerId);
    }

    bool isValid() const override { return _item && inner() && inner()->isValid(); }
    QObject *object() const override { return _item; }
    QWindow *window() const override { return inner() ? inner()->window() : nullptr; }
    QList<std::pair<QAccessibleInterface *, QAccessible::Relation>> relations(QAccessible::Relation match) const override
    {
        return inner() ? inner()->relations(match) : QList<std::pair<QAccessibleInterface *, QAccessible::Relation>>();
    }
    QAccessibleInterface *focusChild() const override { return inner() ? inner()->focusChild() : nullptr; }
    QAccessibleInterface *childAt(int x, int y) const override { return inner() ? inner()->childAt(x, y) : nullptr; }
    QAccessibleInterface *parent() const override { return inner() ? inner()->parent() : nullptr; }
    QAccessibleInterface *child(int index) const override { return inner() ? inner()->child(index) : nullptr; }
    int childCount() const override { return inner() ? inner()->childCount() : 0; }
    int indexOfChild(const QAccessibleInterface *child) const override { return inner() ? inner()->indexOfChild(child) : -1; }
    QString text(QAccessible::Text t) const override
    {
        const QString text = inner() ? inner()->text(t) : QString();
        // A dialog is announced by its title, which Qt Quick hands over only to a reader that was
        // active when the dialog was made; the frame item of a dialog carries the title.
        if (t == QAccessible::Name && text.isEmpty() && _item && _item->inherits("QQuickPopupItem"))
            return _item->property("title").toString();
        // The same for a button's text.
        if (t == QAccessible::Name && text.isEmpty() && _item && _item->inherits("QQuickAbstractButton"))
            return _item->property("text").toString();
        return text;
    }
    void setText(QAccessible::Text t, const QString &text) override
    {
        if (inner())
            inner()->setText(t, text);
    }
    QRect rect() const override { return inner() ? inner()->rect() : QRect(); }
    QAccessible::Role role() const override { return inner() ? inner()->role() : QAccessible::NoRole; }
    QAccessible::State state() const override
    {
        QAccessible::State state = inner() ? inner()->state() : QAccessible::State();
        if (_item && !_item->isEnabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override { return inner() ? inner()->interface_cast(type) : nullptr; }

private:
    // Qt Quick's interface, looked up by its id: the registry of interfaces may delete it first
    // when the application ends.
    QAccessibleInterface *inner() const { return QAccessible::accessibleInterface(_innerId); }

    QPointer<QQuickItem> _item;
    QAccessible::Id _innerId;
    QMetaObject::Connection _connection;
};

QAccessibleInterface *enabledStateFactory(const QString &, QObject *object)
{
    if (!isItem(object) || g_building.contains(object))
        return nullptr;
    auto *item = static_cast<QQuickItem *>(object);
    // Qt Quick's own interface, made by the factories behind this one.
    g_building.append(object);
    QAccessibleInterface *inner = QAccessible::queryAccessibleInterface(object);
    g_building.removeOne(object);
    if (!inner)
        return nullptr;
    return new EnabledStateInterface(item, inner);
}

} // namespace

void installAccessibleEnabledState()
{
    QAccessible::removeFactory(&enabledStateFactory);
    QAccessible::installFactory(&enabledStateFactory);
}

} // namespace wendro::shell
