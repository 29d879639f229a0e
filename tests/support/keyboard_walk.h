#pragma once

// What a person meets who works a page or a dialog with the keyboard alone, found by pressing Tab
// through it from its start (a page from where the first Tab of a window goes, a dialog from its
// first control in reading order):
//  - Tab reaches every shown, enabled control (a button, tile, switch, field or list of choices;
//    one inside another control when it takes Tab itself), and never stays stuck in one;
//  - it goes in reading order: never back to the left along a line, never back up the page
//    (except up into a next column to the right), never from the bottom bar into the body, never
//    from the body back into the side panel or top bar;
//  - a control that takes the focus lies inside what can be seen (a page scrolls it into view);
//  - the focus can be seen: a control looks different with the focus than without it, and its
//    ring is whole, not cut by something around it that clips;
//  - Enter presses a focused button, tile or switch as Space does (the press is let go by the
//    next Tab, which clicks nothing).
// The page is left scrolled where it was. Escape is checked per dialog by its own tests, since it
// ends the dialog. WENDRO_KEYBOARD_WALK_LOG prints each stop; WENDRO_PAGE_CHECK_DUMP names a folder
// for the two pictures of a control that shows no focus.
#include "support/page_check.h"

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace wendro::test {

namespace keyboard_walk_detail {

using page_check_detail::describe;
using page_check_detail::rectText;
using page_check_detail::sceneRect;

inline bool isFocusable(const QQuickItem *item)
{
    if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickComboBox") || item->inherits("QQuickSlider") ||
        item->inherits("QQuickSpinBox"))
        return true;
    // Editable fields; a read-only text counts only when it asks for the focus itself.
    if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"))
        return !item->property("readOnly").toBool() || item->activeFocusOnTab();
    return false;
}

// The control a focused item belongs to: itself, or the nearest focusable item around it.
inline QQuickItem *owningControl(QQuickItem *item)
{
    for (QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->inherits("QQuickPopupItem"))
            break;
        if (isFocusable(p))
            return p;
    }
    return item;
}

inline bool takesTab(const QQuickItem *item)
{
    const QVariant policy = item->property("focusPolicy");
    return policy.isValid() ? (policy.toInt() & Qt::TabFocus) == Qt::TabFocus : item->activeFocusOnTab() || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

inline bool effectivelyShown(const QQuickItem *item)
{
    double opacity = 1;
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        if (!p->isVisible())
            return false;
        opacity *= p->opacity();
    }
    return opacity > 0.01 && item->width() > 0.5 && item->height() > 0.5;
}

inline QQuickItem *openPopup(QQuickItem *item)
{
    if (item->inherits("QQuickPopupItem") && item->isVisible())
        return item;
    QQuickItem *found = nullptr;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *popup = openPopup(child))
            found = popup; // the last one drawn is on top
    }
    return found;
}

inline QQuickItem *popupOf(QQuickItem *item)
{
    for (QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->inherits("QQuickPopupItem"))
            return p;
    }
    return nullptr;
}

// Every control below `item` that Tab has to reach. A control inside another (a menu button on
// a tile) is a stop of its own when it takes Tab; one that does not is a part of the outer one.
inline void collectRequired(QQuickItem *item, QQuickItem *scope, QList<QQuickItem *> &out, bool insideControl = false)
{
    if (!item->isVisible() || item->opacity() <= 0.01)
        return;
    if (item != scope && item->inherits("QQuickPopupItem"))
        return;
    const bool control = isFocusable(item) && !item->inherits("QQuickScrollBar");
    if (control && item->isEnabled() && effectivelyShown(item) && (!insideControl || takesTab(item)))
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collectRequired(child, scope, out, insideControl || control);
}

// The outermost vertical scroller around an item: its content is one document, read from top
// to bottom whatever its scroll position.
inline QQuickItem *outerScroller(QQuickItem *item)
{
    QQuickItem *found = nullptr;
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (p->inherits("QQuickPopupItem"))
            break;
        if (page_check_detail::scrollsVertically(p))
            found = p;
    }
    return found;
}

// Where the item is drawn, clipped to everything around it that clips or scrolls.
inline QRectF seenRect(QQuickItem *item, QQuickWindow &window)
{
    QRectF seen = sceneRect(item).intersected(QRectF(QPointF(0, 0), QSizeF(window.width(), window.height())));
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (p->clip() || p->inherits("QQuickFlickable"))
            seen = seen.intersected(sceneRect(p));
    }
    return seen;
}

// The focus ring a control shows (a FocusRing around it or its drawn part), if any.
inline QQuickItem *shownRing(QQuickItem *control)
{
    QQuickItem *found = nullptr;
    std::function<void(QQuickItem *)> look = [&](QQuickItem *item) {
        for (QQuickItem *child : item->childItems()) {
            if (found)
                return;
            if (child->isVisible() && qvariant_cast<QQuickItem *>(child->property("target")) == control &&
                child->property("ringColour").isValid()) {
                found = child;
                return;
            }
            if (child->isVisible())
                look(child);
        }
    };
    look(control);
    return found;
}

// What cuts a control's ring: the nearest item around it that clips and leaves part of the ring
// outside (a ring drawn outside the control needs room beside it), or null.
inline QQuickItem *ringCutBy(QQuickItem *control)
{
    QQuickItem *ring = shownRing(control);
    if (!ring)
        return nullptr;
    const QRectF drawn = sceneRect(ring);
    for (QQuickItem *p = ring->parentItem(); p; p = p->parentItem()) {
        if (!p->clip())
            continue;
        const QRectF room = sceneRect(p).adjusted(-0.5, -0.5, 0.5, 0.5);
        // Only where the control itself is whole inside: a control scrolled half out is cut anyway.
        if (!room.contains(sceneRect(control)))
            return nullptr;
        if (!room.contains(drawn))
            return p;
    }
    return nullptr;
}

inline qint64 changedPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return std::numeric_limits<qint64>::max();
    qint64 changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 40)
                ++changed;
        }
    }
    return changed;
}

struct Stop {
    QQuickItem *control;
    QQuickItem *region;  // popup, outer scroller or null for the window itself
    QRectF place;        // in the region's content (the scene for the window)
    QRectF viewport;     // the region's own rect in the scene
};

inline Stop stopFor(QQuickItem *control)
{
    Stop stop{control, nullptr, sceneRect(control), {}};
    if (QQuickItem *popup = popupOf(control)) {
        stop.region = popup;
        stop.place = control->mapRectToItem(popup, QRectF(0, 0, control->width(), control->height()));
    } else if (QQuickItem *scroller = outerScroller(control)) {
        stop.region = scroller;
        auto *content = qvariant_cast<QQuickItem *>(scroller->property("contentItem"));
        stop.place = control->mapRectToItem(content ? content : scroller, QRectF(0, 0, control->width(), control->height()));
    }
    if (stop.region)
        stop.viewport = sceneRect(stop.region);
    return stop;
}

inline double overlap(double a0, double a1, double b0, double b1)
{
    return std::min(a1, b1) - std::max(a0, b0);
}

// Why going from `a` to `b` breaks the reading order, or an empty text.
inline QString orderFault(const Stop &a, const Stop &b)
{
    const QString step = QStringLiteral("Tab goes from %1 %2 to %3 %4").arg(describe(a.control), rectText(a.place), describe(b.control), rectText(b.place));
    if (a.region == b.region) {
        const QRectF &p = a.place;
        const QRectF &q = b.place;
        const bool sameLine = overlap(p.top(), p.bottom(), q.top(), q.bottom()) >= 0.5 * std::min(p.height(), q.height());
        if (sameLine && q.center().x() < p.left())
            return step + QStringLiteral(", back to the left along its line");
        // Up is right only into the next column, which starts right of where the last one ended.
        if (!sameLine && q.bottom() <= p.top() + 1 && q.left() < p.right() - 1)
            return step + QStringLiteral(", back up the page");
        return {};
    }
    // Between the window's own bars and a scrolling body.
    if (!a.region && b.region && !b.viewport.isNull() && a.place.top() >= b.viewport.bottom() - 1)
        return step + QStringLiteral(", from below the body into it");
    if (a.region && !b.region && !a.viewport.isNull() &&
        (b.place.bottom() <= a.viewport.top() + 1 || b.place.right() <= a.viewport.left() + 1))
        return step + QStringLiteral(", from the body back to what comes before it");
    return {};
}

inline void press(QQuickWindow &window, int key, QEvent::Type type)
{
    // The text a real key brings: a field that takes Tab types it.
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : key == Qt::Key_Tab ? QStringLiteral("\t") : key == Qt::Key_Return ? QStringLiteral("\r") : QString();
    QKeyEvent event(type, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&window, &event);
}

} // namespace keyboard_walk_detail

struct KeyboardWalk {
    QStringList faults;
    QList<QQuickItem *> stops;
};

inline KeyboardWalk walkWithKeyboard(QQuickWindow &window)
{
    using namespace keyboard_walk_detail;
    KeyboardWalk walk;
    drainEvents();
    QQuickItem *popup = openPopup(window.contentItem());
    QQuickItem *scope = popup ? popup : window.contentItem();

    // Where each scroller stands, to put back afterwards.
    QList<std::pair<QQuickItem *, double>> scrolled;
    std::function<void(QQuickItem *)> remember = [&](QQuickItem *item) {
        if (item->inherits("QQuickFlickable"))
            scrolled.append({item, item->property("contentY").toDouble()});
        for (QQuickItem *child : item->childItems())
            remember(child);
    };
    remember(window.contentItem());

    QList<QQuickItem *> required;
    collectRequired(scope, scope, required);

    QList<Stop> stops;
    QImage previous;
    const double ratio = window.devicePixelRatio();
    const QRectF windowRect(QPointF(0, 0), QSizeF(window.width(), window.height()));
    auto crop = [&](const QImage &image, QQuickItem *item) {
        const QRectF area = sceneRect(item).adjusted(-6, -6, 6, 6).intersected(windowRect);
        return image.copy(QRect(QPoint(int(area.x() * ratio), int(area.y() * ratio)), (area.size() * ratio).toSize()));
    };
    QImage previousCrop;
    // Tab stuck in a control: what it never reaches follows from that.
    bool stuck = false;

    const int limit = 3 * int(required.size()) + 12;
    // A page starts where the first Tab of a window with nothing focused goes; a dialog where
    // it put the focus.
    QQuickItem *start = nullptr;
    // A dialog starts at its first control in reading order, wherever it put the focus.
    if (popup && !required.isEmpty()) {
        const auto first = std::min_element(required.begin(), required.end(), [](QQuickItem *a, QQuickItem *b) {
            const QRectF p = sceneRect(a);
            const QRectF q = sceneRect(b);
            const bool sameLine = overlap(p.top(), p.bottom(), q.top(), q.bottom()) >= 0.5 * std::min(p.height(), q.height());
            return sameLine ? p.left() < q.left() : p.top() < q.top();
        });
        start = *first;
    } else if (!required.isEmpty()) {
        start = window.contentItem()->nextItemInFocusChain(true);
    }
    if (start && start != window.contentItem()) {
        start->forceActiveFocus(Qt::TabFocusReason);
        drainEvents();
        start = owningControl(window.activeFocusItem());
    }
    for (int i = 0; i <= limit; ++i) {
        QQuickItem *control = nullptr;
        if (i == 0 && start) {
            control = start;
        } else {
            QQuickItem *before = window.activeFocusItem();
            press(window, Qt::Key_Tab, QEvent::KeyPress);
            press(window, Qt::Key_Tab, QEvent::KeyRelease);
            drainEvents();
            if (window.activeFocusItem() == before && before && stops.isEmpty() && !isFocusable(owningControl(before)))
                break; // nothing here takes the focus
            if (window.activeFocusItem() == before && before) {
                // A chain of one control comes back to it at once; a field that keeps the
                // focus has taken the Tab for itself.
                const bool field = before->inherits("QQuickTextEdit") || before->inherits("QQuickTextInput");
                if (!field && stops.size() == 1 && owningControl(before) == stops.first().control)
                    break;
                stuck = true;
                walk.faults.append(QStringLiteral("Tab stays in %1").arg(describe(owningControl(before))));
                break;
            }
            control = owningControl(window.activeFocusItem());
        }
        if (!control || control == window.contentItem())
            break;
        const QImage shot = window.grabWindow();
        // The control left behind, now without the focus, against how it looked with it.
        if (!stops.isEmpty() && previousCrop.size() == crop(shot, stops.last().control).size()) {
            QQuickItem *last = stops.last().control;
            const qint64 enough = qint64((last->width() + last->height()) * ratio * 0.5);
            if (changedPixels(previousCrop, crop(shot, last)) < enough) {
                walk.faults.append(QStringLiteral("%1 shows no focus").arg(describe(last)));
                const QString dump = qEnvironmentVariable("WENDRO_PAGE_CHECK_DUMP");
                if (!dump.isEmpty()) {
                    previousCrop.save(dump + QStringLiteral("/%1-focused.png").arg(last->objectName()));
                    crop(shot, last).save(dump + QStringLiteral("/%1-unfocused.png").arg(last->objectName()));
                }
            }
        }
        if (!stops.isEmpty() && control == stops.first().control)
            break;
        if (std::any_of(stops.begin(), stops.end(), [&](const Stop &s) { return s.control == control; })) {
            walk.faults.append(QStringLiteral("Tab goes round without coming back to %1, again at %2")
                                   .arg(describe(stops.first().control), describe(control)));
            break;
        }
        const Stop stop = stopFor(control);
        if (!stops.isEmpty()) {
            const QString fault = orderFault(stops.last(), stop);
            if (!fault.isEmpty())
                walk.faults.append(fault);
        }
        const QRectF seen = seenRect(control, window);
        const QRectF drawn = sceneRect(control);
        const bool inView = drawn.height() > seen.height() + 1 ? seen.height() >= std::min(drawn.height(), 40.0)
                                                                 : seen.height() >= drawn.height() - 1 && seen.width() >= std::min(drawn.width(), 40.0);
        if (!inView)
            walk.faults.append(QStringLiteral("%1 takes the focus at %2, outside what the window shows").arg(describe(control), rectText(drawn)));
        if (QQuickItem *cut = ringCutBy(control))
            walk.faults.append(QStringLiteral("the focus ring of %1 at %2 is cut by %3 at %4")
                                   .arg(describe(control), rectText(sceneRect(shownRing(control))), describe(cut), rectText(sceneRect(cut))));
        if (control->inherits("QQuickAbstractButton") && control->isEnabled()) {
            press(window, Qt::Key_Return, QEvent::KeyPress);
            drainEvents();
            if (!control->property("pressed").toBool())
                walk.faults.append(QStringLiteral("Enter does not press %1").arg(describe(control)));
        }
        if (qEnvironmentVariableIsSet("WENDRO_KEYBOARD_WALK_LOG"))
            qInfo().noquote() << "Tab stop" << describe(control) << rectText(drawn);
        stops.append(stop);
        walk.stops.append(control);
        previousCrop = crop(shot, control);
    }
    for (QQuickItem *item : std::as_const(required)) {
        if (!stuck && !walk.stops.contains(item))
            walk.faults.append(QStringLiteral("%1 is never reached by Tab").arg(describe(item)));
    }
    for (const auto &[item, y] : std::as_const(scrolled))
        item->setProperty("contentY", y);
    drainEvents();
    walk.faults.removeDuplicates();
    return walk;
}

// Fails the running test for each fault of the keyboard walk, naming the state it was seen in.
inline void expectKeyboardWalk(QQuickWindow &window, const QString &state)
{
    const KeyboardWalk walk = walkWithKeyboard(window);
    for (const QString &fault : walk.faults)
        ADD_FAILURE() << state.toStdString() << ": " << fault.toStdString();
}

} // namespace wendro::test
