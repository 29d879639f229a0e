#pragma once

// What a person and a screen reader get from a file or folder name shown in at most two lines:
// the whole name when it fits; otherwise its beginning, "…" and its end, filling the two lines
// without Qt's own cut at the end.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>
#include <QString>

#include <gtest/gtest.h>

namespace wendro::test {

// `readOut` is what a screen reader is told, when the text's name says more than the name.
inline void expectNameShownInTwoLines(QQuickItem *item, const QString &name, bool cut, const QString &readOut = QString())
{
    ASSERT_NE(item, nullptr);
    const std::string what = item->objectName().toStdString();
    const QString shown = item->property("text").toString();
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

} // namespace wendro::test
