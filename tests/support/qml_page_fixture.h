#pragma once

// The base of every QML page test's fixture: it collects the QML warnings printed from the
// fixture's construction on, and the test fails on each of them. A fixture checks where it
// closes its page; whatever is printed after the last check, while the fixture's own members go
// away included, fails the test when the fixture ends.
#include "support/page_check.h"

#include <QString>

namespace wendro::test {

class QmlPageFixture {
public:
    // Pages shown on their own tell screen readers what the application root makes them tell.
    QmlPageFixture() { shell::installAccessibleEnabledState(); }
    QmlPageFixture(const QmlPageFixture &) = delete;
    QmlPageFixture &operator=(const QmlPageFixture &) = delete;
    virtual ~QmlPageFixture() { expectNoQmlWarnings(QStringLiteral("the page closed")); }

protected:
    // Fails the running test for each QML warning printed since the fixture began or since the
    // last check, naming the state they were printed in.
    static void expectNoQmlWarnings(const QString &when) { test::expectNoQmlWarnings(when); }

private:
    QmlWarningGuard _qmlWarnings;
};

} // namespace wendro::test
