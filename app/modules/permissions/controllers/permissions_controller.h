#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace wendro::permissions {

// The privacy page's controller: the policy address (one for all instances, parsed once from
// the build's settings) and opening it in the external browser.
class PermissionsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the privacy binding registers it; the page receives it")
    Q_PROPERTY(QUrl privacyPolicyUrl READ privacyPolicyUrlValue CONSTANT)
    Q_PROPERTY(QString contactEmail READ contactEmailValue CONSTANT)

public:
    using QObject::QObject;

    QString title() const;

    // https://<policy host>/privacy.
    static const QUrl &privacyPolicyUrl();
    static const QString &contactEmail();

    // Asks the platform's URL launcher to open the policy outside the application; a launcher
    // that declines or fails gives the failure toast, and nothing is retried.
    Q_INVOKABLE void openPrivacyPolicy();

private:
    QUrl privacyPolicyUrlValue() const { return privacyPolicyUrl(); }
    QString contactEmailValue() const { return contactEmail(); }
};

} // namespace wendro::permissions
