/*
 * Builds the page that the view tests act on, and the handles to steer it. A test prepares the
 * shared fakes, calls start, which makes the controller from them and loads the QML bound to it,
 * and then alternates between input (clicks, keys, peer lists, snapshots) and reading items back
 * by object name. The input helpers drain the event loop so that the page has caught up before the
 * next check; press and tapInPlace leave that to the caller. stop has to come last, as it takes
 * down the view and then the controller, and checks the warnings.
 */
#pragma once

// The device-transfer page (or the home page's Quick Text panel) alone in an offscreen view,
// bound to a real PeerTransferController over the recording fakes, in a chosen language and
// window size, with helpers to find items by object name, click them and feed the controller.
#include "controller_fakes.h"

#include "core/preferences_store.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "shell/custom_toast.h"
#include "support/async_test.h"
#include "support/page_check.h"
#include "support/qml_page_fixture.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQuickTest/quicktest.h>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendro::test {

inline TransferFile plainFile(const QString &name, std::int64_t size = 2'500'000, const QString &mediaType = QStringLiteral("image/png"))
{
    TransferFile f;
    f.displayName = name;
    // Names that begin with the same twenty characters get the same token.
    f.sourceToken = QStringLiteral("token-") + name.left(20);
    f.sizeBytes = size;
    f.mediaType = mediaType;
    return f;
}

inline TransferFile folderOf(const QString &name, int files, int subfolders = 0)
{
    TransferFile f;
    f.displayName = name;
    f.sourceToken = QStringLiteral("folder-") + name;
    f.kind = TransferSourceKind::folder;
    for (int i = 0; i < subfolders; ++i)
        f.directories.append(QStringLiteral("sub%1").arg(i));
    // Sizes rise by one from 1200, so three files come to 1200 + 1201 + 1202 = 3603 bytes. All
    // files are put in sub0; further subfolders stay empty and add to the folder count alone.
    for (int i = 0; i < files; ++i)
        f.files.append(TransferFolderFile{QStringLiteral("sub0/file-%1.txt").arg(i), 1200 + i, 0, QStringLiteral("text/plain")});
    f.sizeBytes = 0;
    for (const auto &entry : f.files)
        f.sizeBytes += entry.sizeBytes;
    return f;
}

inline TransferSnapshot stageSnapshot(PeerTransferStage stage, std::int64_t moved = 0, std::int64_t total = 0)
{
    TransferSnapshot s;
    s.stage = stage;
    s.transferredBytes = moved;
    s.totalBytes = total;
    return s;
}

class PeerTransferViewFixture : public QmlPageFixture {
public:
    static constexpr const char *kPageUrl = "qrc:/Wendro/PeerTransfer/views/PeerTransferView.qml";
    static constexpr const char *kQuickTextUrl = "qrc:/Wendro/Home/widgets/QuickTextPanel.qml";

    // Makes the controller (started) and shows `url` bound to it.
    void start(const QString &language, QSize size, const char *url = kPageUrl)
    {
        ASSERT_TRUE(_dir.isValid());
        // The preferences live in this test's own temporary folder, and the language is stored
        // there before the locale controller is given the store.
        auto store = await(core::PreferencesStore::load(_dir.filePath(QStringLiteral("preferences.json"))));
        await(store->setString(QString::fromLatin1(l10n::AppLocaleController::kPreferenceKey), language));
        l10n::AppLocaleController::instance()->initialize(store);
        shell::CustomToast::init();

        PeerTransferController::Dependencies deps;
        // The controller shares these objects with the fixture, so a test can still change their
        // gates and errors, and read what they recorded, after the controller was made.
        deps.filePicker = picker;
        deps.presenceRepository = presence;
        deps.presenceLifecycle = lifecycle;
        deps.sessionRepository = sessions;
        deps.appLifecycle = appLifecycle;
        deps.clock = clock;
        deps.folderArchiveRepository = archiver;
        deps.historyTracker = history;
        deps.resumableCoordinator = resumable;
        deps.deviceGroupRepository = groups;
        controller = std::make_unique<PeerTransferController>(std::move(deps));
        controller->onStart();
        drainEvents();

        _view = std::make_unique<QQuickView>();
        _view->engine()->addImportPath(QStringLiteral("qrc:/"));
        l10n::L10n::instance()->attach(_view->engine());
        // The page requires its controller, the Quick Text panel the controller's composer.
        const bool quickTextPanel = qstrcmp(url, kQuickTextUrl) == 0;
        QObject *required = quickTextPanel ? static_cast<QObject *>(controller->quickText()) : controller.get();
        // The controller belongs to the fixture's unique_ptr; this keeps the QML engine from
        // taking the object it is handed for its own and deleting it.
        QQmlEngine::setObjectOwnership(required, QQmlEngine::CppOwnership);
        // Required properties need their values while the root object is being made, so they have
        // to be set before the source.
        _view->setInitialProperties(
            {{quickTextPanel ? QStringLiteral("composer") : QStringLiteral("controller"), QVariant::fromValue(required)}});
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        _view->resize(size);
        _view->setSource(QUrl(QString::fromLatin1(url)));
        ASSERT_EQ(_view->status(), QQuickView::Ready) << errors().toStdString();
        _view->show();
        drainEvents();
    }

    void stop()
    {
        // The view goes first: its bindings read the controller, which must outlive them. A second
        // call finds both gone and closes nothing again, so a test may stop by itself before
        // TearDown does.
        _view.reset();
        if (controller && !controller->isClosed())
            await(controller->close());
        controller.reset();
        drainEvents();
        // Every page test fails on a QML warning, those printed while the page closes included.
        expectNoQmlWarnings(QStringLiteral("the page shown"));
    }

    QString errors() const
    {
        QStringList list;
        for (const auto &error : _view->errors())
            list.append(error.toString());
        return list.join(QLatin1Char('\n'));
    }

    QQuickView &view() { return *_view; }
    QQuickItem *root() { return _view->rootObject(); }

    void resize(QSize size)
    {
        _view->resize(size);
        // The page's layouts place their items in the next polish pass.
        QQuickTest::qWaitForPolish(_view.get());
        drainEvents();
    }

    // The visible item with this object name (popups included), else the first one.
    QQuickItem *find(const QString &name)
    {
        // One name can occur more than once, as edit-device-alias does in the device card and in
        // the top bar. With none shown a hidden match is returned, so a result that is not null
        // does not mean that the item is in sight.
        QList<QQuickItem *> matches;
        collect(_view->contentItem(), name, matches);
        for (auto *item : matches) {
            if (isShown(item))
                return item;
        }
        return matches.isEmpty() ? nullptr : matches.first();
    }
    // Whether an item with this object name is shown.
    bool shows(const QString &name)
    {
        QQuickItem *item = find(name);
        return item && isShown(item);
    }
    QObject *popup(const QString &name)
    {
        // A popup is an object, not an item, so the walk over child items in find does not meet
        // it. One that is open or visible wins; failing that a closed one may come back, so the
        // caller has to read its opened property.
        for (QObject *object : _view->findChildren<QObject *>(name)) {
            if (object->property("opened").toBool() || object->property("visible").toBool())
                return object;
        }
        for (QObject *object : root()->findChildren<QObject *>(name))
            return object;
        return nullptr;
    }

    static bool isShown(QQuickItem *item)
    {
        // An ancestor's opacity of 0 hides the item without changing the item's own value, hence
        // the walk to the top. Null would pass as shown, so callers rule it out first.
        for (QQuickItem *i = item; i; i = i->parentItem()) {
            if (!i->isVisible() || i->opacity() == 0)
                return false;
        }
        return true;
    }

    // What a person reads: the zero-width break opportunities a shown name carries are no part
    // of it.
    QString text(const QString &name)
    {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString().remove(QChar(0x200B)) : QStringLiteral("<missing %1>").arg(name);
    }
    bool enabled(const QString &name)
    {
        QQuickItem *item = find(name);
        return item && item->isEnabled();
    }

    void click(const QString &name)
    {
        press(name);
        drainEvents();
    }

    void press(const QString &name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        ensureVisible(item);
        // Worked out after the scrolling, which moves the item.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(_view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // A click delivered straight to the window: what it schedules for later turns of the event
    // loop has not run yet when this returns.
    void tapInPlace(const QString &name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        ensureVisible(item);
        drainEvents();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QPointF global = _view->mapToGlobal(centre);
        // Qt's buttons argument tells what is held after the event: the left button after the
        // press, nothing after the release.
        QMouseEvent down(QEvent::MouseButtonPress, centre, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(_view.get(), &down);
        QMouseEvent up(QEvent::MouseButtonRelease, centre, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(_view.get(), &up);
    }

    // Scrolls every flickable around the item so that the item is inside the window.
    void ensureVisible(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            const QPointF at = item->mapToItem(p, QPointF(0, 0));
            const double contentY = p->property("contentY").toDouble();
            const double maxY = std::max(0.0, p->property("contentHeight").toDouble() - p->height());
            if (at.y() < 0 || at.y() + item->height() > p->height()) {
                // An item 900 down in a flickable 600 high, with contentY 0 and contentHeight
                // 1500, gives 880 within 0 to 900, which leaves the item 20 below the top edge.
                p->setProperty("contentY", std::clamp(contentY + at.y() - 20, 0.0, maxY));
                drainEvents();
            }
        }
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(_view.get(), key, modifiers);
        drainEvents();
    }

    // Types the text into the focused control, one key event per character.
    void type(const QString &text)
    {
        for (const QChar ch : text) {
            // Key code 0 with the character as text: the control inserts what the event's text
            // says, so Chinese can be typed like Latin.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QGuiApplication::sendEvent(_view.get(), &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
            QGuiApplication::sendEvent(_view.get(), &release);
        }
        drainEvents();
    }

    void listPeers(QList<NearbyPeer> list)
    {
        // Each push is the whole list as discovery now sees it, so an empty one takes all devices
        // away.
        presence->peers.push(std::move(list));
        drainEvents();
    }
    void select(const TransferFile &file)
    {
        // The fake picker hands out whatever stands here, so a folder goes through pickFile as
        // well. Its gate must be open, or the wait below does not end.
        picker->next = file;
        await(controller->pickFile());
        drainEvents();
    }
    void snapshot(const TransferSnapshot &s)
    {
        sessions->snapshots.push(s);
        drainEvents();
    }

    // Made with the fixture, before start, so that names, groups, errors and gates can be set for
    // the controller's first calls.
    std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
    std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
    std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::shared_ptr<FakeArchiver> archiver = std::make_shared<FakeArchiver>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<FakeResumable> resumable = std::make_shared<FakeResumable>();
    std::shared_ptr<FakeGroups> groups = std::make_shared<FakeGroups>();
    std::shared_ptr<core::AppLifecycleSource> appLifecycle = std::make_shared<core::AppLifecycleSource>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<PeerTransferController> controller;

private:
    static void collect(QQuickItem *scope, const QString &name, QList<QQuickItem *> &matches)
    {
        if (!scope)
            return;
        for (auto *child : scope->childItems()) {
            // A match is searched too, and comes before the matches inside it.
            if (child->objectName() == name)
                matches.append(child);
            collect(child, name, matches);
        }
    }

    QTemporaryDir _dir;
    // Declared after the controller and so destroyed before it, even where stop did not run.
    std::unique_ptr<QQuickView> _view;
};

} // namespace wendro::test
