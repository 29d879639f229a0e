#pragma once

// A small scene of QML in an offscreen window, with the shell kit importable: the body is placed
// in a white root rectangle that fills the window.
#include "support/async_test.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>

namespace wendro::test {

class QmlScene {
public:
    explicit QmlScene(const QByteArray &body, QSize size = {400, 300})
    {
        _view = std::make_unique<QQuickView>();
        _view->engine()->addImportPath(QStringLiteral("qrc:/"));
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        _view->resize(size);
        QQmlComponent component(_view->engine());
        component.setData("import QtQuick\nimport QtQuick.Controls.Basic\nimport QtQuick.Layouts\nimport Wendro.Shell\n"
                          "Rectangle {\n color: \"white\"\n" +
                              body + "\n}\n",
                          QUrl(QStringLiteral("file:///scene.qml")));
        QObject *root = component.create();
        if (!root) {
            _error = component.errorString();
            return;
        }
        _view->setContent(component.url(), &component, root);
        _view->show();
        QTest::qWaitForWindowExposed(_view.get());
        drainEvents();
    }

    QString error() const { return _error; }
    QQuickView &view() { return *_view; }
    QQuickItem *root() { return _view->rootObject(); }
    // An item of the visual tree (repeaters' items included) by its object name.
    QQuickItem *item(const char *name) { return find(_view->contentItem(), QString::fromLatin1(name)); }

private:
    static QQuickItem *find(QQuickItem *scope, const QString &name)
    {
        for (QQuickItem *child : scope->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = find(child, name))
                return found;
        }
        return nullptr;
    }

    std::unique_ptr<QQuickView> _view;
    QString _error;
};

} // namespace wendro::test
