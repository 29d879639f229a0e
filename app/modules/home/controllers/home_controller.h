#pragma once

#include <QObject>
#include <QString>

namespace wendro::home {

// The home page's controller; it holds nothing but the page title.
class HomeController : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    QString title() const;
};

} // namespace wendro::home
