#pragma once

// What a screen reader is told about a page, read through QAccessible as the platform's bridge
// reads it:
//  - every control (button, check box, tab, field, list entry, …) and every heading and dialog
//    has a name;
//  - every name is in the page's language: no full-width punctuation and no Chinese message text
//    on an English page, no English message text on a Chinese page (names of devices and files
//    may be in any language);
//  - a control drawn disabled is reported disabled, and a control that is drawn selected (an
//    item with a boolean `selected` property) reports that state as checked or selected.
#include "shell/accessible_enabled_state.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <functional>

namespace wendro::test {

namespace accessibility_detail {

inline bool isHan(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF);
}

// Full-width punctuation and the CJK symbols ("，", "：", "。", "、").
inline bool isFullWidthPunctuation(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF01 && u <= 0xFF0F) || (u >= 0xFF1A && u <= 0xFF20) || (u >= 0xFF3B && u <= 0xFF40) ||
           (u >= 0xFF5B && u <= 0xFF65);
}

inline bool hasChinese(const QString &text)
{
    for (QChar c : text) {
        if (isHan(c) || isFullWidthPunctuation(c))
            return true;
    }
    return false;
}

// The application's message tables: the literal parts of each message (split at its
// placeholders) that only one language has: Chinese parts of two characters or more, English
// parts of two words or more.
struct Messages {
    QStringList chineseOnly;
    QStringList englishOnly;
};

inline const Messages &messages()
{
    static const Messages loaded = [] {
        Messages m;
        const QString source = qEnvironmentVariable("WENDRO_SOURCE_DIR");
        const QDir tables(source + QStringLiteral("/app/l10n/tables"));
        const QStringList files = tables.entryList({QStringLiteral("*.json")}, QDir::Files);
        QSet<QString> seen;
        for (const QString &name : files) {
            QFile file(tables.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("messages")).toArray();
            for (const QJsonValue &entry : entries) {
                const QJsonObject message = entry.toObject();
                const QString en = message.value(QStringLiteral("en")).toString();
                const QString zh = message.value(QStringLiteral("zh")).toString();
                // Placeholders ({name}) and plural forms split a text into literal fragments.
                static const QRegularExpression placeholder(QStringLiteral("\\{[^}]*\\}"));
                for (QString part : zh.split(placeholder)) {
                    part = part.trimmed();
                    int han = 0;
                    for (QChar c : part)
                        han += isHan(c) ? 1 : 0;
                    if (han >= 2 && !en.contains(part) && !seen.contains(part)) {
                        seen.insert(part);
                        m.chineseOnly.append(part);
                    }
                }
                const QStringList parts = en.split(placeholder);
                for (QString part : parts) {
                    part = part.trimmed();
                    static const QRegularExpression letters(QStringLiteral("[A-Za-z]"));
                    if (part.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() < 2 || !part.contains(letters) || zh.contains(part) ||
                        seen.contains(part))
                        continue;
                    seen.insert(part);
                    m.englishOnly.append(part);
                }
            }
        }
        return m;
    }();
    return loaded;
}

inline bool isControlRole(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Link:
    case QAccessible::MenuItem:
    case QAccessible::ListItem:
    case QAccessible::Heading:
    case QAccessible::Dialog:
    case QAccessible::Graphic:
        return true;
    default:
        return false;
    }
}

inline QString roleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button: return QStringLiteral("button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::RadioButton: return QStringLiteral("radio button");
    case QAccessible::PageTab: return QStringLiteral("tab");
    case QAccessible::ComboBox: return QStringLiteral("combo box");
    case QAccessible::EditableText: return QStringLiteral("field");
    case QAccessible::ListItem: return QStringLiteral("list entry");
    case QAccessible::Heading: return QStringLiteral("heading");
    case QAccessible::Dialog: return QStringLiteral("dialog");
    case QAccessible::Graphic: return QStringLiteral("picture");
    case QAccessible::MenuItem: return QStringLiteral("menu entry");
    default: return QStringLiteral("role %1").arg(int(role));
    }
}

inline QString nameOfItem(const QQuickItem *item)
{
    if (!item)
        return QStringLiteral("?");
    if (!item->objectName().isEmpty())
        return QStringLiteral("'%1'").arg(item->objectName());
    for (const QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->objectName().isEmpty())
            return QStringLiteral("in '%1'").arg(p->objectName());
    }
    return QString::fromLatin1(item->metaObject()->className());
}

struct Reader {
    bool chinese = false;
    QStringList faults;
    QStringList lines; // the whole tree, for WENDRO_ACCESSIBILITY_DUMP

    void checkLanguage(const QString &what, const QString &text)
    {
        if (text.isEmpty())
            return;
        if (!chinese) {
            bool fullWidth = false;
            for (QChar c : text)
                fullWidth = fullWidth || isFullWidthPunctuation(c);
            bool chineseMessage = false;
            for (const QString &part : messages().chineseOnly)
                chineseMessage = chineseMessage || text.contains(part);
            if (fullWidth || chineseMessage)
                faults.append(QStringLiteral("%1 is read as \"%2\" on an English page").arg(what, text));
            return;
        }
        for (const QString &english : messages().englishOnly) {
            const qsizetype at = text.indexOf(english);
            // Whole words only: "Phone" is no part of "iPhone".
            if (at < 0 || (at > 0 && text.at(at - 1).isLetter()) ||
                (at + english.size() < text.size() && text.at(at + english.size()).isLetter()))
                continue;
            faults.append(QStringLiteral("%1 is read as \"%2\" on a Chinese page (\"%3\")").arg(what, text, english));
            return;
        }
    }

    void read(QQuickItem *item, bool shown)
    {
        if (!item->isVisible() || item->opacity() <= 0.01)
            return;
        // Items kept from readers on purpose (a box that repeats its row's state) are not read.
        bool ignored = false;
        for (QObject *child : item->children()) {
            if (child->inherits("QQuickAccessibleAttached"))
                ignored = child->property("ignored").toBool();
        }
        QAccessibleInterface *face = ignored ? nullptr : QAccessible::queryAccessibleInterface(item);
        if (face) {
            const QAccessible::Role role = face->role();
            const QAccessible::State state = face->state();
            const QString name = face->text(QAccessible::Name);
            const QString description = face->text(QAccessible::Description);
            // An item that tells nothing of its own (a layout, a plain box) is not read out.
            if (role != QAccessible::Client && role != QAccessible::NoRole)
                lines.append(QStringLiteral("%1 %2 \"%3\"%4%5%6").arg(roleName(role), nameOfItem(item), name,
                                                                         state.disabled ? QStringLiteral(" disabled") : QString(),
                                                                         state.checked ? QStringLiteral(" checked") : QString(),
                                                                         state.selected ? QStringLiteral(" selected") : QString()));
            const QString what = QStringLiteral("%1 %2").arg(roleName(role), nameOfItem(item));
            if (isControlRole(role) && shown && name.trimmed().isEmpty())
                faults.append(QStringLiteral("%1 has no name").arg(what));
            checkLanguage(what, name);
            checkLanguage(what + QStringLiteral(" (its description)"), description);
            if (isControlRole(role) && role != QAccessible::Heading && role != QAccessible::Dialog && role != QAccessible::Graphic) {
                if (!item->isEnabled() && !state.disabled)
                    faults.append(QStringLiteral("%1 is drawn disabled but reported enabled").arg(what));
                if (item->isEnabled() && state.disabled)
                    faults.append(QStringLiteral("%1 is drawn enabled but reported disabled").arg(what));
                const QVariant selected = item->property("selected");
                if (selected.metaType().id() == QMetaType::Bool) {
                    const bool reported = state.selected;
                    if (!state.selectable)
                        faults.append(QStringLiteral("%1 does not report that it can be selected").arg(what));
                    else if (selected.toBool() != reported)
                        faults.append(QStringLiteral("%1 is drawn %2 but reported %3")
                                          .arg(what, selected.toBool() ? QStringLiteral("selected") : QStringLiteral("not selected"),
                                               reported ? QStringLiteral("selected") : QStringLiteral("not selected")));
                }
            }
        }
        const auto children = item->childItems();
        for (QQuickItem *child : children)
            read(child, shown);
    }
};

} // namespace accessibility_detail

// Every fault in what a screen reader is told about the window now. The page's language is the
// one most of its names are in.
inline QStringList accessibilityFaults(QQuickWindow &window)
{
    using namespace accessibility_detail;
    // What the application root installs before it loads its pages; pages built on their own in
    // a test need it as well, before any interface is made.
    shell::installAccessibleEnabledState();
    // The controls fill in their accessible side when a reader is active (it never is
    // offscreen): tell them one is.
    QAccessible::setActive(true);
    Reader reader;
    if (messages().englishOnly.isEmpty())
        reader.faults.append(QStringLiteral("the message tables were not found below WENDRO_SOURCE_DIR"));
    {
        // The page's language: most of its texts are in it.
        int chineseTexts = 0;
        int texts = 0;
        const auto items = window.contentItem()->findChildren<QQuickItem *>();
        for (QQuickItem *item : items) {
            if (!item->inherits("QQuickText") || !item->isVisible())
                continue;
            const QString text = item->property("text").toString();
            if (text.isEmpty() || item->property("font").value<QFont>().family().contains(QLatin1String("Material")))
                continue;
            ++texts;
            chineseTexts += hasChinese(text) ? 1 : 0;
        }
        reader.chinese = texts > 0 && chineseTexts * 3 >= texts;
    }
    // Dialogs on the overlay are visual children of the window's content item as well.
    reader.read(window.contentItem(), true);
    if (qEnvironmentVariableIsSet("WENDRO_ACCESSIBILITY_DUMP"))
        qInfo().noquote() << QStringLiteral("accessibility tree:\n") + reader.lines.join(QLatin1Char('\n'));
    reader.faults.removeDuplicates();
    return reader.faults;
}

namespace accessibility_detail {

// Calls `visit` for every node below `node`, depth first, hidden nodes included; the depth is
// bounded against a cycle in a broken tree.
inline void forEachDescendant(QAccessibleInterface *node, const std::function<void(QAccessibleInterface *)> &visit, int depth = 0)
{
    if (depth > 200)
        return;
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface *child = node->child(i)) {
            visit(child);
            forEachDescendant(child, visit, depth + 1);
        }
    }
}

} // namespace accessibility_detail

// Every node of the window's accessible tree, as the platform's bridge hands it to a screen reader
// (hidden nodes, which Qt keeps in the tree, included), whose name is in the other language than
// `chinese` says: a reader that walks the tree meets them.
inline QStringList nodesInTheOtherLanguage(QQuickWindow &window, bool chinese)
{
    using namespace accessibility_detail;
    shell::installAccessibleEnabledState();
    QAccessible::setActive(true);
    Reader reader;
    reader.chinese = chinese;
    if (messages().englishOnly.isEmpty())
        reader.faults.append(QStringLiteral("the message tables were not found below WENDRO_SOURCE_DIR"));
    if (QAccessibleInterface *root = QAccessible::queryAccessibleInterface(&window))
        forEachDescendant(root, [&](QAccessibleInterface *child) {
            auto *item = qobject_cast<QQuickItem *>(child->object());
            const QString what = QStringLiteral("%1 %2%3").arg(roleName(child->role()), nameOfItem(item),
                                                               child->state().invisible ? QStringLiteral(" (hidden)") : QString());
            reader.checkLanguage(what, child->text(QAccessible::Name));
        });
    else
        reader.faults.append(QStringLiteral("the window has no accessible side"));
    reader.faults.removeDuplicates();
    return reader.faults;
}

// The controls, headings, alerts and bars below `scope`'s accessible node that are hidden: a
// screen reader that walks the tree still reads them (a hidden static text may stay: nothing
// announces it). Each as its role and name.
inline QStringList hiddenReadNodes(QQuickItem *scope)
{
    using namespace accessibility_detail;
    shell::installAccessibleEnabledState();
    QAccessible::setActive(true);
    static const QSet<QAccessible::Role> read = {QAccessible::Button,       QAccessible::Heading,     QAccessible::AlertMessage,
                                                 QAccessible::ProgressBar,  QAccessible::CheckBox,    QAccessible::RadioButton,
                                                 QAccessible::EditableText, QAccessible::ComboBox,    QAccessible::Link};
    QStringList found;
    if (QAccessibleInterface *root = scope ? QAccessible::queryAccessibleInterface(scope) : nullptr)
        forEachDescendant(root, [&](QAccessibleInterface *child) {
            if (read.contains(child->role()) && child->state().invisible)
                found.append(QStringLiteral("%1 %2 \"%3\"").arg(roleName(child->role()),
                                                                nameOfItem(qobject_cast<QQuickItem *>(child->object())),
                                                                child->text(QAccessible::Name)));
        });
    else
        found.append(QStringLiteral("the scope has no accessible side"));
    return found;
}

} // namespace wendro::test
