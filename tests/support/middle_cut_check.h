#pragma once

// What a person and a screen reader get from a file or folder name shown in at most two lines:
// the whole name when it fits; otherwise its beginning, "…" and its end, filling the two lines
// without Qt's own cut at the end.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QFont>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace wendro::test {

// `readOut` is what a screen reader is told, when the text's name says more than the name.
inline void expectNameShownInTwoLines(QQuickItem *item, const QString &name, bool cut, const QString &readOut = QString())
{
    ASSERT_NE(item, nullptr);
    const std::string what = item->objectName().toStdString();
    // The zero-width break opportunities after separators are no part of what a person reads.
    const QString shown = item->property("text").toString().remove(QChar(0x200B));
    if (cut) {
        EXPECT_NE(shown, name) << what;
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << what << ": " << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(name.left(8))) << what << ": " << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(name.right(7))) << what << ": " << shown.toStdString();
        EXPECT_EQ(item->property("lineCount").toInt(), 2) << what << ": fills its two lines";
    } else {
        EXPECT_EQ(shown, name) << what;
        EXPECT_LE(item->property("lineCount").toInt(), 2) << what;
    }
    EXPECT_FALSE(item->property("truncated").toBool()) << what << ": cut at its end";
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(accessible, nullptr) << what;
    EXPECT_EQ(accessible->text(QAccessible::Name), readOut.isEmpty() ? name : readOut) << what << ": read out whole";
}

// The lines a shown text is laid out in, at its width, in its font and by its wrap mode, as Qt
// Quick lays out a plain text (design metrics).
inline QStringList linesOfShownText(QQuickItem *item)
{
    const QString text = item->property("text").toString();
    QTextLayout layout(text, item->property("font").value<QFont>());
    QTextOption option;
    option.setWrapMode(static_cast<QTextOption::WrapMode>(item->property("wrapMode").toInt()));
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(item->width());
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

// A name in more than one line ends each line but its last after a separator (" ", "-", "_", ".",
// "/"), after the "…" of a cut, or between two ideographs: never inside a word.
inline void expectLinesEndBetweenWords(QQuickItem *item)
{
    ASSERT_NE(item, nullptr);
    const QStringList lines = linesOfShownText(item);
    auto isIdeograph = [](QChar c) { return c.script() == QChar::Script_Han; };
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QString line = lines[i];
        line.remove(QChar(0x200B));
        QString next = lines[i + 1];
        next.remove(QChar(0x200B));
        ASSERT_FALSE(line.isEmpty() || next.isEmpty()) << item->objectName().toStdString();
        const QChar last = line.back();
        const bool atSeparator = QStringLiteral(" -_./").contains(last) || last == QChar(0x2026);
        const bool betweenIdeographs = isIdeograph(last) && isIdeograph(next.front());
        EXPECT_TRUE(atSeparator || betweenIdeographs)
            << item->objectName().toStdString() << ": line " << i << " ends inside a word: \"" << line.toStdString()
            << "\" / \"" << next.toStdString() << "\"";
    }
}

} // namespace wendro::test
