#pragma once

// A complete application root in an offscreen view, in a chosen language and window size,
// with helpers to find items, click them and wait for the page stack to settle.
#include "core/preferences_store.h"
#include "core/service_registry.h"
#include "l10n/app_locale_controller.h"
#include "root/app_binding.h"
#include "shell/app_navigator.h"
#include "root/my_app.h"

#include "support/async_test.h"
#include "support/page_check.h"
#include "support/qml_page_fixture.h"
#include "../l10n/qstring_printer.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendro::test {

class ShellViewFixture : public QmlPageFixture {
public:
    // language: the preference to store first ("zh", "en" or "system"); empty keeps what the
    // preferences file of this fixture holds, as a restart does.
    void start(const QString &language, QSize size)
    {
        ASSERT_TRUE(_dir.isValid());
        stop();
        _preferencesPath = _dir.filePath(QStringLiteral("preferences.json"));
        core::ServiceRegistry::global().clear();
        auto store = await(core::PreferencesStore::load(_preferencesPath));
        if (!language.isEmpty())
            await(store->setString(QString::fromLatin1(l10n::AppLocaleController::kPreferenceKey), language));
        l10n::AppLocaleController::instance()->initialize(store);
        _binding = std::make_unique<shell::AppBinding>(store, nullptr, core::ServiceRegistry::global());
        _root = std::make_unique<shell::MyApp>(*_binding);
        _view = std::make_unique<QQuickView>();
        _view->resize(size);
        _root->run(_view.get());
        _view->show();
        settle();
    }

    void stop()
    {
        if (_view)
            _view->hide();
        _view.reset();
        _root.reset();
        _binding.reset();
        drainEvents();
        core::ServiceRegistry::global().clear();
        // Every page test fails on a QML warning, those printed while the pages close included.
        expectNoQmlWarnings(QStringLiteral("the pages shown"));
    }

    QQuickView &view() { return *_view; }
    QQuickItem *rootItem() { return _view->rootObject(); }
    const QString &preferencesPath() const { return _preferencesPath; }

    // The page on top of the stack.
    QQuickItem *currentPage()
    {
        return qvariant_cast<QQuickItem *>(rootItem()->property("currentPage"));
    }

    // A visible item below the current page (or `under`) with this object name; the first one
    // when none is visible. Walks the visual tree, which holds the items repeaters make.
    QQuickItem *find(const QString &name, QQuickItem *under = nullptr)
    {
        QQuickItem *scope = under ? under : currentPage();
        if (!scope)
            return nullptr;
        QList<QQuickItem *> matches;
        collect(scope, name, matches);
        for (auto *item : matches) {
            if (item->isVisible())
                return item;
        }
        return matches.isEmpty() ? nullptr : matches.first();
    }

    // Every item below `scope` whose object name starts with `prefix`.
    QList<QQuickItem *> findAll(const QString &prefix)
    {
        QList<QQuickItem *> matches;
        collect(currentPage(), prefix, matches, true);
        return matches;
    }

    // Brings the item into view and clicks its centre.
    void click(QQuickItem *item)
    {
        ASSERT_NE(item, nullptr);
        ensureVisible(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(_view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
    }

    // Scrolls the page body so that the item is inside the window.
    void ensureVisible(QQuickItem *item)
    {
        auto *scroll = find(QStringLiteral("pageScroll"));
        if (!scroll || !scroll->isVisible())
            return;
        const QPointF inScroll = item->mapToItem(scroll, QPointF(0, 0));
        const double contentY = scroll->property("contentY").toDouble();
        const double maxY = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height());
        if (inScroll.y() < 0 || inScroll.y() + item->height() > scroll->height()) {
            const double target = std::clamp(contentY + inScroll.y() - 40, 0.0, maxY);
            scroll->setProperty("contentY", target);
            drainEvents();
        }
    }

    // Waits until no page transition runs any more.
    void settle()
    {
        auto *stack = rootItem() ? rootItem()->findChild<QQuickItem *>(QStringLiteral("navigator")) : nullptr;
        EXPECT_TRUE(spinUntil([&] { return !stack || !stack->property("busy").toBool(); }, 5000)) << "the awaited state never came";
        drainEvents();
    }

    // What a person reads: the zero-width break opportunities a shown name carries are no part
    // of it.
    static QString text(QQuickItem *item)
    {
        return item ? item->property("text").toString().remove(QChar(0x200B)) : QString();
    }

private:
    static void collect(QQuickItem *scope, const QString &name, QList<QQuickItem *> &matches, bool prefix = false)
    {
        if (!scope)
            return;
        for (auto *child : scope->childItems()) {
            if (prefix ? child->objectName().startsWith(name) : child->objectName() == name)
                matches.append(child);
            collect(child, name, matches, prefix);
        }
    }

    QTemporaryDir _dir;
    QString _preferencesPath;
    std::unique_ptr<shell::AppBinding> _binding;
    std::unique_ptr<shell::MyApp> _root;
    std::unique_ptr<QQuickView> _view;
};

} // namespace wendro::test
