#pragma once

// What a screen reader is told when something appears on its own: every alert and every dialog
// that is shown, with its name at that moment, as the platform's bridge passes it on (a "showing"
// state change that a reader speaks for these roles). Qt reports changes only while accessibility
// is switched on, as a screen reader switches it on; the listener does so for its lifetime.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QStringList>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <vector>

namespace wendro::test {

class AnnouncementListener {
public:
    AnnouncementListener()
    {
        heardSoFar().clear();
        QAccessible::installUpdateHandler(&record);
        if (QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
            platform->setActive(true);
    }
    ~AnnouncementListener()
    {
        QAccessible::installUpdateHandler(nullptr);
        if (QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
            platform->setActive(false);
        heardSoFar().clear();
    }
    AnnouncementListener(const AnnouncementListener &) = delete;
    AnnouncementListener &operator=(const AnnouncementListener &) = delete;

    static bool listening() { return QAccessible::isActive(); }

    // The names of the alerts (or dialogs) shown since the last call, in order.
    QStringList alerts() { return take(QAccessible::AlertMessage); }
    QStringList dialogs() { return take(QAccessible::Dialog); }

private:
    struct Heard {
        QAccessible::Role role;
        QString name;
    };
    static std::vector<Heard> &heardSoFar()
    {
        static std::vector<Heard> heard;
        return heard;
    }
    static void record(QAccessibleEvent *event)
    {
        if (event->type() != QAccessible::ObjectShow)
            return;
        QAccessibleInterface *accessible = event->accessibleInterface();
        if (!accessible)
            return;
        const QAccessible::Role role = accessible->role();
        if (role == QAccessible::AlertMessage || role == QAccessible::Dialog)
            heardSoFar().push_back({role, accessible->text(QAccessible::Name)});
    }
    static QStringList take(QAccessible::Role role)
    {
        QStringList names;
        std::vector<Heard> rest;
        for (Heard &each : heardSoFar()) {
            if (each.role == role)
                names.append(each.name);
            else
                rest.push_back(std::move(each));
        }
        heardSoFar() = std::move(rest);
        return names;
    }
};

} // namespace wendro::test
