#pragma once

// What a person sees on a page, checked over its item tree:
//  - no shown control, text or image extends outside the window, outside the clipping item it
//    sits in, or outside its card, box or dialog (an item of a type named "…Card", "…Box" or a
//    popup);
//  - no text is elided unless it is a name or a path (a text declaring `property bool mayElide:
//    true`), and none is elided while its row still has free space;
//  - no label of a button or tab (a control at most 60 high) wraps onto a second line unless it
//    declares `property bool mayWrap: true`, and no text declaring `property bool singleLine:
//    true` does;
//  - a disabled control does not look like its enabled twin;
//  - no text, icon or picture lies on top of another in the same card, box or dialog;
//  - and, in expectSoundPage, what a screen reader is told (accessibility_check.h);
// plus a guard that collects the QML warnings printed meanwhile.
#include "support/accessibility_check.h"
#include "support/async_test.h"
#include "support/qml_warning_guard.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace wendro::test {

namespace page_check_detail {

constexpr double kSlack = 0.75;

inline QString typeName(const QObject *object)
{
    for (const QMetaObject *meta = object->metaObject(); meta; meta = meta->superClass()) {
        const QString name = QString::fromLatin1(meta->className());
        const int qml = name.indexOf(QLatin1String("_QML"));
        if (qml > 0)
            return name.left(qml);
    }
    return QString::fromLatin1(object->metaObject()->className());
}

// Every QML type this item is made of, innermost first.
inline QStringList typeNames(const QObject *object)
{
    QStringList names;
    for (const QMetaObject *meta = object->metaObject(); meta; meta = meta->superClass()) {
        QString name = QString::fromLatin1(meta->className());
        const int qml = name.indexOf(QLatin1String("_QML"));
        names.append(qml > 0 ? name.left(qml) : name);
    }
    return names;
}

inline QString describe(const QQuickItem *item)
{
    QString name = item->objectName();
    const QString text = item->property("text").toString();
    QString out = typeName(item);
    if (!name.isEmpty())
        out += QStringLiteral(" '%1'").arg(name);
    if (!text.isEmpty() && item->inherits("QQuickText") && item->property("font").value<QFont>().family().contains(QLatin1String("Material")))
        out += QStringLiteral(" icon \"%1\"").arg(text.left(40));
    else if (!text.isEmpty())
        out += QStringLiteral(" \"%1\"").arg(text.left(40));
    // The nearest named ancestor tells where an unnamed item sits.
    if (name.isEmpty()) {
        for (const QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->objectName().isEmpty()) {
                out += QStringLiteral(" in '%1'").arg(p->objectName());
                break;
            }
        }
    }
    return out;
}

inline QRectF sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

inline bool isCard(const QQuickItem *item)
{
    if (item->inherits("QQuickPopupItem"))
        return true;
    for (const QString &name : typeNames(item)) {
        if (name.endsWith(QLatin1String("Card")) || name.endsWith(QLatin1String("CardFrame")) || name.endsWith(QLatin1String("Box")) ||
            name == QLatin1String("ShellDialog"))
            return true;
    }
    return false;
}

inline bool isControl(const QQuickItem *item)
{
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit") ||
           item->inherits("QQuickComboBox") || item->inherits("QQuickSlider") || item->inherits("QQuickSpinBox") ||
           item->inherits("QQuickTabBar") || (item->inherits("QQuickMouseArea") && item->property("cursorShape").toInt() == Qt::PointingHandCursor);
}

// A vertical scroller: its content may run past it at the top and the bottom.
inline bool scrollsVertically(const QQuickItem *item)
{
    if (!item->inherits("QQuickFlickable"))
        return false;
    return item->property("contentHeight").toDouble() > item->height() + 0.5 || item->property("interactive").toBool();
}

inline bool outside(const QRectF &inner, const QRectF &outer)
{
    return inner.left() < outer.left() - kSlack || inner.right() > outer.right() + kSlack || inner.top() < outer.top() - kSlack ||
           inner.bottom() > outer.bottom() + kSlack;
}

inline QString rectText(const QRectF &r)
{
    return QStringLiteral("[%1,%2 %3x%4]").arg(r.x(), 0, 'f', 0).arg(r.y(), 0, 'f', 0).arg(r.width(), 0, 'f', 0).arg(r.height(), 0, 'f', 0);
}

// The part of a text item that its glyphs cover, in the item's own coordinates: its content
// placed by its alignment, which may run past the item's box.
inline QRectF paintedRect(const QQuickItem *text)
{
    const double width = text->width();
    const double height = text->height();
    const double paintedWidth = text->property("contentWidth").toDouble();
    const double paintedHeight = text->property("contentHeight").toDouble();
    const int horizontal = text->property("horizontalAlignment").toInt();
    const int vertical = text->property("verticalAlignment").toInt();
    double x = 0;
    if (horizontal & Qt::AlignHCenter)
        x = (width - paintedWidth) / 2;
    else if (horizontal & Qt::AlignRight)
        x = width - paintedWidth;
    double y = 0;
    if (vertical & Qt::AlignVCenter)
        y = (height - paintedHeight) / 2;
    else if (vertical & Qt::AlignBottom)
        y = height - paintedHeight;
    return QRectF(x, y, paintedWidth, paintedHeight);
}

struct Walk {
    QQuickWindow &window;
    QStringList faults;
    // Disabled controls with the part of them that can be seen, and whether they are in a dialog.
    struct Disabled {
        QQuickItem *control;
        QRectF seen;
        bool inDialog;
    };
    QList<Disabled> disabled;
    bool dialogShown = false;
    // The texts, icons and pictures drawn in each card or dialog (by the card's rectangle).
    struct Drawn {
        QQuickItem *item;
        QRectF rect;
    };
    QHash<QString, QList<Drawn>> drawnInCard;

    struct Frame {
        QRectF bounds;     // where a shown item must stay
        QRectF visible;    // what of the window can be seen at all
        QRectF card;       // the nearest card or dialog, if any
        QString cardName;
        QRectF control;    // the control whose parts these are, if any
        QString controlName;
        bool inControl = false;
        bool inDialog = false;
    };

    void visit(QQuickItem *item, Frame frame, double opacity)
    {
        if (!item->isVisible())
            return;
        opacity *= item->opacity();
        if (opacity <= 0.01)
            return;
        const QRectF rect = sceneRect(item);
        const bool shown = rect.width() > 0.5 && rect.height() > 0.5 && rect.intersects(frame.visible);

        if (shown)
            check(item, rect, frame);

        Frame inner = frame;
        if (item->inherits("QQuickPopupItem")) {
            inner.inDialog = true;
            dialogShown = dialogShown || shown;
            // A dialog sits in the window's overlay; it must fit the window itself.
            inner.bounds = QRectF(QPointF(0, 0), QSizeF(window.width(), window.height()));
            inner.visible = inner.bounds;
        }
        if (isCard(item) && shown) {
            inner.card = rect;
            inner.cardName = describe(item);
        }
        if (isControl(item) && shown && frame.control.isNull()) {
            // A button or a tab holds a label; a taller clickable card may hold running text.
            inner.inControl = (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTabBar")) && rect.height() <= 60;
            inner.control = rect;
            inner.controlName = describe(item);
        }
        if (scrollsVertically(item)) {
            inner.bounds.setLeft(std::max(inner.bounds.left(), rect.left()));
            inner.bounds.setRight(std::min(inner.bounds.right(), rect.right()));
            inner.bounds.setTop(-std::numeric_limits<double>::infinity());
            inner.bounds.setBottom(std::numeric_limits<double>::infinity());
            inner.visible = inner.visible.intersected(rect);
            // A card larger than the scroller scrolls with its content.
            if (!inner.card.isNull()) {
                inner.card.setTop(-1e9);
                inner.card.setBottom(1e9);
            }
        } else if (item->clip()) {
            inner.bounds = inner.bounds.intersected(rect);
            inner.visible = inner.visible.intersected(rect);
        }
        const auto children = item->childItems();
        for (QQuickItem *child : children)
            visit(child, inner, opacity);
    }

    // Texts, icons and pictures in one card or dialog never lie on top of each other (the parts
    // of one control excepted: a label may sit on its own picture).
    void checkOverlaps()
    {
        for (const QList<Drawn> &items : std::as_const(drawnInCard)) {
            for (qsizetype i = 0; i < items.size(); ++i) {
                for (qsizetype j = i + 1; j < items.size(); ++j) {
                    const QRectF both = items[i].rect.intersected(items[j].rect);
                    if (both.width() <= 1.5 || both.height() <= 1.5 || related(items[i].item, items[j].item))
                        continue;
                    faults.append(QStringLiteral("%1 %2 overlaps %3 %4")
                                      .arg(describe(items[i].item), rectText(items[i].rect), describe(items[j].item),
                                           rectText(items[j].rect)));
                }
            }
        }
    }

    // Whether one item holds the other.
    static bool related(QQuickItem *a, QQuickItem *b)
    {
        for (QQuickItem *p = a; p; p = p->parentItem())
            if (p == b)
                return true;
        for (QQuickItem *p = b; p; p = p->parentItem())
            if (p == a)
                return true;
        return false;
    }

    void check(QQuickItem *item, const QRectF &rect, const Frame &frame)
    {
        const bool text = item->inherits("QQuickText");
        const bool control = isControl(item) && !item->inherits("QQuickPopupItem");
        const bool image = item->inherits("QQuickImageBase");
        if (item->inherits("QQuickPopupItem")) {
            const QRectF windowRect(QPointF(0, 0), QSizeF(window.width(), window.height()));
            if (outside(rect, windowRect))
                faults.append(QStringLiteral("dialog %1 %2 extends outside the window %3")
                                  .arg(describe(item), rectText(rect), rectText(windowRect)));
        }
        if (!text && !control && !image)
            return;
        const QRectF drawn = text ? item->mapRectToScene(paintedRect(item)) : rect;
        // The parts of a control answer to the control, which answers for itself.
        if (!frame.control.isNull()) {
            if (outside(drawn, frame.control.adjusted(-2, -2, 2, 2)))
                faults.append(QStringLiteral("%1 %2 extends outside its control %3 %4")
                                  .arg(describe(item), rectText(drawn), frame.controlName, rectText(frame.control)));
        } else if (outside(drawn, frame.bounds))
            faults.append(QStringLiteral("%1 %2 extends outside the window or its clip %3").arg(describe(item), rectText(drawn), rectText(frame.bounds)));
        else if (!frame.card.isNull() && outside(drawn, frame.card))
            faults.append(QStringLiteral("%1 %2 extends outside its card %3 %4")
                              .arg(describe(item), rectText(drawn), frame.cardName, rectText(frame.card)));
        if (text)
            checkText(item, frame);
        if ((text && !item->property("text").toString().isEmpty()) || image) {
            const QRectF seen = drawn.intersected(frame.visible);
            if (!frame.card.isNull() && seen.width() > 0.5 && seen.height() > 0.5)
                drawnInCard[frame.cardName + rectText(frame.card)].append({item, drawn});
        }
        if (control && !item->isEnabled() && (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
                                              item->inherits("QQuickComboBox") || item->inherits("QQuickSlider"))) {
            const QRectF seen = rect.intersected(frame.visible);
            // A sliver at the edge of a scroller shows too little to compare.
            if (seen.height() >= 12 && seen.width() >= 12)
                disabled.append({item, seen, frame.inDialog});
        }
    }

    void checkText(QQuickItem *item, const Frame &frame)
    {
        if (item->property("text").toString().isEmpty())
            return;
        const bool truncated = item->property("truncated").toBool();
        const bool mayElide = item->property("mayElide").toBool();
        if (truncated && !mayElide) {
            faults.append(QStringLiteral("%1 is cut short").arg(describe(item)));
        } else if (truncated && hasFreeSpaceBeside(item)) {
            faults.append(QStringLiteral("%1 is cut short with free space beside it").arg(describe(item)));
        }
        const int lines = item->property("lineCount").toInt();
        if (lines > 1 && ((frame.inControl && !item->property("mayWrap").toBool()) || item->property("singleLine").toBool()))
            faults.append(QStringLiteral("%1 wraps onto %2 lines").arg(describe(item)).arg(lines));
    }

    // Whether the row that holds the text leaves room it could have used.
    static bool hasFreeSpaceBeside(QQuickItem *item)
    {
        QQuickItem *row = item->parentItem();
        if (!row || !(row->inherits("QQuickRowLayout") || row->inherits("QQuickRow")))
            return false;
        double used = 0;
        int shown = 0;
        for (QQuickItem *child : row->childItems()) {
            // An empty plain item is a spacer: its room is free.
            const bool spacer = QLatin1String(child->metaObject()->className()) == QLatin1String("QQuickItem") && child->childItems().isEmpty();
            if (!child->isVisible() || spacer)
                continue;
            used += child->width();
            ++shown;
        }
        used += std::max(0, shown - 1) * row->property("spacing").toDouble();
        const double room = row->width() - used;
        return room > item->property("font").value<QFont>().pixelSize() * 2.0;
    }
};

// The topmost item above (or at) `item` that is disabled while its parent is enabled: the one
// whose own setting disables the control.
inline QQuickItem *disabler(QQuickItem *item)
{
    QQuickItem *found = item;
    for (QQuickItem *p = item; p && !p->isEnabled(); p = p->parentItem())
        found = p;
    return found;
}

// Whether two pictures of one control differ in fewer pixels than a greyed label or icon changes.
inline bool looksTheSame(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return false;
    qint64 changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30)
                ++changed;
        }
    }
    return changed < std::max<qint64>(12, qint64(a.width()) * a.height() / 200);
}

} // namespace page_check_detail

// Whether a dialog below `item` is still fading or growing in.
inline bool dialogMoving(QQuickItem *item)
{
    if (item->inherits("QQuickPopupItem") && item->isVisible() && (item->opacity() < 1 || item->scale() != 1))
        return true;
    const auto children = item->childItems();
    for (QQuickItem *child : children) {
        if (dialogMoving(child))
            return true;
    }
    return false;
}

// Every fault the walk finds in what the window shows now.
inline QStringList pageFaults(QQuickWindow &window)
{
    using namespace page_check_detail;
    // Dialogs fade and grow in: they are checked where they end up.
    const bool settled = spinUntil([&] { return !dialogMoving(window.contentItem()); }, 1000);
    drainEvents();
    Walk walk{window, {}, {}, false};
    if (!settled)
        walk.faults.append(QStringLiteral("a dialog was still moving after a second"));
    const QRectF windowRect(QPointF(0, 0), QSizeF(window.width(), window.height()));
    Walk::Frame top;
    top.bounds = windowRect;
    top.visible = windowRect;
    walk.visit(window.contentItem(), top, 1.0);
    walk.checkOverlaps();

    // Each disabled control against its twin: the same control enabled, drawn in the same place.
    const double ratio = window.devicePixelRatio();
    for (const auto &[control, seen, inDialog] : std::as_const(walk.disabled)) {
        // Behind an open dialog everything is dimmed and out of reach: only the dialog counts.
        if (walk.dialogShown && !inDialog)
            continue;
        const QRect area = seen.intersected(windowRect).toAlignedRect();
        if (area.isEmpty())
            continue;
        const QRect pixels(QPoint(int(area.x() * ratio), int(area.y() * ratio)), area.size() * ratio);
        const QImage asShown = window.grabWindow().copy(pixels);
        QQuickItem *owner = disabler(control);
        owner->setEnabled(true);
        drainEvents();
        const QImage twin = window.grabWindow().copy(pixels);
        owner->setEnabled(false);
        drainEvents();
        // WENDRO_PAGE_CHECK_DUMP names a folder for the two pictures of each compared control.
        const QString dump = qEnvironmentVariable("WENDRO_PAGE_CHECK_DUMP");
        if (!dump.isEmpty()) {
            const QString base = dump + QLatin1Char('/') + (control->objectName().isEmpty() ? QStringLiteral("control") : control->objectName());
            asShown.save(base + QStringLiteral("-disabled.png"));
            twin.save(base + QStringLiteral("-enabled.png"));
        }
        if (looksTheSame(asShown, twin))
            walk.faults.append(QStringLiteral("%1 looks the same disabled as enabled").arg(describe(control)));
    }
    walk.faults.removeDuplicates();
    return walk.faults;
}

// Fails the running test for each fault on the page, naming the state it was seen in.
inline void expectSoundPage(QQuickWindow &window, const QString &state)
{
    const QStringList faults = pageFaults(window) + accessibilityFaults(window);
    for (const QString &fault : faults)
        ADD_FAILURE() << state.toStdString() << ": " << fault.toStdString();
}

// Fails the running test for each QML warning printed since the guard began (or was cleared).
inline void expectNoQmlWarnings(const QString &when)
{
    const QStringList lines = QmlWarningGuard::lines();
    for (const QString &line : lines)
        ADD_FAILURE() << when.toStdString() << ": QML warning: " << line.toStdString();
    QmlWarningGuard::clear();
}

} // namespace wendro::test
