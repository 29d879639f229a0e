// The keyboard walk against small scenes with one known fault each (and their sound twins), and
// the keys the shell kit adds: Enter and keypad Enter on a focused button, switch or tile.
#include "support/keyboard_walk.h"
#include "support/qml_scene.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendro;

namespace {

// One row of the table below. A scene is loaded from the fragment and walked with Tab, and the
// outcome is compared with the third field, so a new scene needs only a new row and no code.
struct WalkCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so
    // googletest needs it unique and made of letters, digits and underscores only.
    const char *name;
    // A fragment rather than a whole document: it carries no imports and may set several items
    // side by side, or declare a property ahead of them as the later tests do.
    const char *qml;
    // A part of the one fault expected; empty when the scene is sound.
    const char *fault;
};

class KeyboardWalkCheck : public ::testing::TestWithParam<WalkCase> {};

// Sends one half of a keystroke, so that a test can look at a control between press and release. A
// full stroke takes two calls, and leaving out the release leaves the key held as far as the
// window knows.
void key(QQuickWindow &window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false)
{
    // Only Space carries text. The other keys, Return and Tab among them, have to be recognised by
    // their key code. The last argument marks the event as an auto-repeat, as a held key produces.
    QKeyEvent event(type, key, modifiers, key == Qt::Key_Space ? QStringLiteral(" ") : QString(), repeat);
    // sendEvent delivers before it returns, which is why the event may live on the stack; a posted
    // one would have to be on the heap. Draining afterwards lets work that the handlers queued
    // finish before the caller looks.
    QCoreApplication::sendEvent(&window, &event);
    test::drainEvents();
}

} // namespace

TEST_P(KeyboardWalkCheck, FindsTheFaultOfTheSceneAndNoOther)
{
    test::QmlScene scene(GetParam().qml);
    // Stops on a QML error with its message, so that a scene that failed to load cannot pass for a
    // sound one merely because its walk found no faults.
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    const test::KeyboardWalk walk = test::walkWithKeyboard(scene.view());
    const QString expected = QString::fromLatin1(GetParam().fault);
    // A sound scene must give no faults at all; on failure every fault found is printed, one to a
    // line.
    if (expected.isEmpty()) {
        EXPECT_TRUE(walk.faults.isEmpty()) << walk.faults.join(QLatin1Char('\n')).toStdString();
    } else {
        // Exactly one, so a check that also complains about something else in the scene fails
        // here. It has to be an ASSERT, because first() below must not be called on an empty list.
        ASSERT_EQ(walk.faults.size(), 1) << walk.faults.join(QLatin1Char('\n')).toStdString();
        // Matches a part of the message, which leaves the rest of the wording and the measured
        // positions free to change.
        EXPECT_TRUE(walk.faults.first().contains(expected)) << walk.faults.first().toStdString();
    }
}

// Most faults have a twin that differs by the cure alone. In the clipping list at 20,20 a button
// at 0,0 has its ring starting at 16,16, so 4 pixels fall outside the clip; moved to 4,4 its ring
// starts at 20,20 and fits. In the last dialog the row is drawn from the right, so Delete stands
// leftmost; its Tab chain runs Delete, Later, Continue and so reads left to right. Keep a faulty
// scene down to one fault: the short dialog list has four rows, and only the last may be reported.
INSTANTIATE_TEST_SUITE_P(
    Scenes, KeyboardWalkCheck,
    ::testing::Values(
        WalkCase{"KitControlsInReadingOrder",
                 "ColumnLayout { x: 20; y: 20; spacing: 12\n"
                 " RowLayout { spacing: 12\n"
                 "  ShellButton { objectName: 'a'; text: 'First' }\n"
                 "  ShellButton { objectName: 'b'; kind: 'outlined'; text: 'Second' } }\n"
                 " ShellSwitch { objectName: 'c' }\n"
                 " TextField { objectName: 'd'; implicitWidth: 200 } }",
                 ""},
        WalkCase{"ButtonThatDrawsNoFocus",
                 "Row { x: 20; y: 20; spacing: 12\n"
                 " ShellButton { text: 'Kit' }\n"
                 " Button { objectName: 'bare'; text: 'Bare'; background: Rectangle { color: 'lightgrey' } } }",
                 "'bare' \"Bare\" shows no focus"},
        WalkCase{"RowDrawnRightToLeft",
                 "Row { x: 20; y: 20; spacing: 12; layoutDirection: Qt.RightToLeft\n"
                 " ShellButton { objectName: 'receive'; text: 'Receive' }\n"
                 " ShellButton { objectName: 'reject'; text: 'Reject' } }",
                 "back to the left along its line"},
        WalkCase{"LaterControlAboveInItsColumn",
                 "ShellButton { objectName: 'lower'; x: 20; y: 200; text: 'Lower' }\n"
                 "ShellButton { objectName: 'upper'; x: 20; y: 20; text: 'Upper' }",
                 "back up the page"},
        WalkCase{"FieldThatKeepsTab",
                 "Column { x: 20; y: 20; spacing: 12\n"
                 " TextArea { objectName: 'notes'; width: 200; height: 80; background: Rectangle { border.width: activeFocus ? 2 : 1 } }\n"
                 " ShellButton { text: 'Send' } }",
                 "Tab stays in TextArea 'notes'"},
        WalkCase{"ButtonTabNeverReaches",
                 "Row { x: 20; y: 20; spacing: 12\n"
                 " ShellButton { text: 'One' }\n"
                 " ShellButton { objectName: 'skipped'; text: 'Two'; focusPolicy: Qt.ClickFocus } }",
                 "'skipped' \"Two\" is never reached by Tab"},
        WalkCase{"ControlBelowTheFold",
                 "Flickable { id: f; anchors.fill: parent; contentHeight: 1000; clip: true\n"
                 " ShellButton { x: 20; y: 20; text: 'Top' }\n"
                 " ShellButton { objectName: 'deep'; x: 20; y: 800; text: 'Deep' } }",
                 "'deep' \"Deep\" takes the focus at"},
        WalkCase{"ControlBelowTheFoldScrolledIntoView",
                 "Flickable { id: f; anchors.fill: parent; contentHeight: 1000; clip: true\n"
                 " KeyboardScroll { flickable: f }\n"
                 " ShellButton { x: 20; y: 20; text: 'Top' }\n"
                 " ShellButton { objectName: 'deep'; x: 20; y: 800; text: 'Deep' } }",
                 ""},
        WalkCase{"DialogListBelowTheFold",
                 "ShellDialog { visible: true; preferredWidth: 300\n"
                 " ScrollView { id: list; implicitHeight: 150; implicitWidth: 250; clip: true\n"
                 "  Column { padding: 4; Repeater { model: 4; ShellButton { required property int index; objectName: 'row' + index; text: 'Row ' + index } } } } }",
                 "'row3' \"Row 3\" takes the focus at"},
        WalkCase{"DialogListScrolledIntoView",
                 "ShellDialog { visible: true; preferredWidth: 300; keyboardScroller: list.contentItem\n"
                 " ScrollView { id: list; implicitHeight: 150; implicitWidth: 250; clip: true\n"
                 "  Column { padding: 4; Repeater { model: 8; ShellButton { required property int index; text: 'Row ' + index } } } } }",
                 ""},
        WalkCase{"RingCutByAClippingList",
                 "Flickable { x: 20; y: 20; width: 200; height: 200; contentHeight: 200; clip: true\n"
                 " ShellButton { objectName: 'edge'; text: 'At the edge' } }",
                 "the focus ring of ShellButton 'edge' \"At the edge\" at [16,16 "},
        WalkCase{"RingWithRoomInAClippingList",
                 "Flickable { x: 20; y: 20; width: 200; height: 200; contentHeight: 200; clip: true\n"
                 " ShellButton { x: 4; y: 4; text: 'With room' } }",
                 ""},
        WalkCase{"DialogDrawnRightToLeft",
                 "ShellDialog { visible: true; preferredWidth: 360\n"
                 " Row { spacing: 12; layoutDirection: Qt.RightToLeft\n"
                 "  ShellButton { text: 'Continue' }\n"
                 "  ShellButton { text: 'Later' }\n"
                 "  ShellButton { text: 'Delete' } } }",
                 "back to the left"},
        WalkCase{"DialogDrawnRightToLeftTabbedFromTheLeft",
                 "ShellDialog { visible: true; preferredWidth: 360\n"
                 " Row { spacing: 12; layoutDirection: Qt.RightToLeft\n"
                 "  ShellButton { id: go; text: 'Continue'; KeyNavigation.tab: drop; KeyNavigation.backtab: later }\n"
                 "  ShellButton { id: later; text: 'Later'; KeyNavigation.tab: go; KeyNavigation.backtab: drop }\n"
                 "  ShellButton { id: drop; text: 'Delete'; KeyNavigation.tab: later; KeyNavigation.backtab: go } } }",
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Enter and keypad Enter press a focused kit button as Space does: pressed while held, one click
// on release, none while the key repeats; a modifier or a text field keeps Enter for itself.
TEST(KeyboardSupport, EnterActsOnTheFocusedButtonAsSpaceDoes)
{
    test::QmlScene scene("Column { x: 20; y: 20; spacing: 12\n"
                         " ShellButton { objectName: 'button'; text: 'Go' }\n"
                         " ShellSwitch { objectName: 'switch' }\n"
                         " TextField { objectName: 'field'; implicitWidth: 200 } }");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    QQuickWindow &window = scene.view();
    QQuickItem *button = scene.item("button");
    // The string form of the signal is looked up on the object at run time, so the test can work
    // with a plain QQuickItem and needs no C++ type for the button.
    QSignalSpy clicks(button, SIGNAL(clicked()));

    // The expected clicks serve twice: as the count after release, and, when above zero, as the
    // sign that the button must look pressed while the key is down.
    struct Press {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int clicks;
    };
    // The keypad modifier comes with keypad Enter itself and must not count as a modifier held by
    // the user, whereas Ctrl and Shift must turn the press into nothing.
    const Press presses[] = {{"Enter", Qt::Key_Return, Qt::NoModifier, 1},
                             {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 1},
                             {"Space", Qt::Key_Space, Qt::NoModifier, 1},
                             {"Ctrl+Enter", Qt::Key_Return, Qt::ControlModifier, 0},
                             {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, 0}};
    for (const Press &p : presses) {
        SCOPED_TRACE(p.name);
        // The rows share one button, so each begins by giving it the focus again and emptying the
        // spy; otherwise clicks would add up from row to row.
        button->forceActiveFocus(Qt::TabFocusReason);
        clicks.clear();
        key(window, QEvent::KeyPress, p.key, p.modifiers);
        EXPECT_EQ(button->property("pressed").toBool(), p.clicks > 0);
        // An auto-repeat between press and release. If it clicked too, the Enter row would count 2
        // instead of 1 below.
        key(window, QEvent::KeyPress, p.key, p.modifiers, true);
        key(window, QEvent::KeyRelease, p.key, p.modifiers);
        EXPECT_EQ(clicks.count(), p.clicks);
        // The release must also clear the pressed look, or the next row would start from a button
        // already held down.
        EXPECT_FALSE(button->property("pressed").toBool());
    }

    QQuickItem *toggle = scene.item("switch");
    toggle->forceActiveFocus(Qt::TabFocusReason);
    key(window, QEvent::KeyPress, Qt::Key_Return);
    key(window, QEvent::KeyRelease, Qt::Key_Return);
    // One stroke toggles once; a switch that acted on both press and release would be back where
    // it started.
    EXPECT_TRUE(toggle->property("checked").toBool());

    QQuickItem *field = scene.item("field");
    QSignalSpy accepted(field, SIGNAL(accepted()));
    field->forceActiveFocus(Qt::TabFocusReason);
    key(window, QEvent::KeyPress, Qt::Key_Return);
    key(window, QEvent::KeyRelease, Qt::Key_Return);
    // The field answers Return with its own accepted signal, once, and the focus stays in it.
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_TRUE(field->hasActiveFocus());
}

// The ring shows for the keyboard's focus only: Tab shows it, a click that focuses the same
// button does not.
TEST(KeyboardSupport, FocusRingShowsForTheKeyboardOnly)
{
    test::QmlScene scene("ShellButton { objectName: 'button'; x: 20; y: 20; text: 'Go' }");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    QQuickItem *button = scene.item("button");
    QQuickItem *ring = nullptr;
    // Searches the button's direct visual children by type name, so a ring nested deeper in the
    // button would not be found.
    for (QQuickItem *child : button->childItems()) {
        if (test::page_check_detail::typeName(child) == QLatin1String("FocusRing"))
            ring = child;
    }
    ASSERT_NE(ring, nullptr);
    // mouseClick counts from the window's corner, so the point 10,10 inside the button is mapped
    // to the scene first.
    QTest::mouseClick(&scene.view(), Qt::LeftButton, Qt::NoModifier, button->mapToScene(QPointF(10, 10)).toPoint());
    test::drainEvents();
    EXPECT_TRUE(button->hasActiveFocus());
    EXPECT_FALSE(ring->isVisible());
    // Takes the focus off the button, which still has it from the click, so that the Tab below
    // really moves it there.
    scene.root()->forceActiveFocus();
    key(scene.view(), QEvent::KeyPress, Qt::Key_Tab);
    EXPECT_TRUE(button->hasActiveFocus());
    EXPECT_TRUE(ring->isVisible());
}

// A control that hides while it has the keyboard's focus hands it to the control that shows in
// its place, which shows the ring: Tab goes on among what shows.
TEST(KeyboardSupport, AHiddenControlPassesTheFocusOn)
{
    test::QmlScene scene("property bool done: false\n"
                         "ShellDialog { visible: true; preferredWidth: 300\n"
                         " Row { spacing: 12\n"
                         "  ShellButton { objectName: 'cancel'; text: 'Cancel'; visible: !done }\n"
                         "  ShellButton { objectName: 'close'; text: 'Close'; visible: done } } }");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    QQuickItem *cancel = scene.item("cancel");
    QQuickItem *close = scene.item("close");
    // The person works with the keys (each case runs in a process of its own, so nothing else
    // has pressed one yet).
    key(scene.view(), QEvent::KeyPress, Qt::Key_Shift);
    // The Tab reason is what makes this count as keyboard focus; the assertion below confirms it
    // before anything is hidden.
    cancel->forceActiveFocus(Qt::TabFocusReason);
    test::drainEvents();
    ASSERT_TRUE(cancel->property("visualFocus").toBool());
    // Both visible bindings hang on this property but are evaluated one after the other, so for a
    // moment both buttons show or neither does. The focus is judged only once the events are
    // drained.
    scene.root()->setProperty("done", true);
    test::drainEvents();
    EXPECT_TRUE(close->hasActiveFocus());
    EXPECT_TRUE(close->property("visualFocus").toBool());
}

// After a click the focus moves on as well, without the ring.
TEST(KeyboardSupport, AHiddenControlPassesAClickedFocusOnWithoutTheRing)
{
    test::QmlScene scene("property bool done: false\n"
                         "ShellDialog { visible: true; preferredWidth: 300\n"
                         " Row { spacing: 12\n"
                         "  ShellButton { objectName: 'cancel'; text: 'Cancel'; visible: !done }\n"
                         "  ShellButton { objectName: 'close'; text: 'Close'; visible: done } } }");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    QQuickItem *cancel = scene.item("cancel");
    QQuickItem *close = scene.item("close");
    // The focus comes from the mouse here and no key is sent, which is the one difference from the
    // test above.
    QTest::mouseClick(&scene.view(), Qt::LeftButton, Qt::NoModifier, cancel->mapToScene(QPointF(10, 10)).toPoint());
    test::drainEvents();
    // Without the focus on this button first, hiding it would have nothing to pass on.
    ASSERT_TRUE(cancel->hasActiveFocus());
    scene.root()->setProperty("done", true);
    test::drainEvents();
    EXPECT_TRUE(close->hasActiveFocus());
    // The new button takes over the way the focus was gained as well as the focus itself: gained
    // by mouse, it stays without a ring.
    EXPECT_FALSE(close->property("visualFocus").toBool());
}
