#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace wendro::shell {

// The process's one toast overlay and its shared display settings. Callers fire and forget:
// nothing waits for a toast to disappear. The QML overlay that the root installs around the
// navigator shows what this object holds and dismisses it when its duration has run out.
class CustomToast : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString message READ message NOTIFY toastChanged)
    Q_PROPERTY(Kind kind READ kind NOTIFY toastChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(int displayDurationMs READ displayDurationMs NOTIFY toastChanged)
    Q_PROPERTY(int generation READ generation NOTIFY toastChanged)
    Q_PROPERTY(int cornerRadius READ cornerRadius CONSTANT)
    Q_PROPERTY(int appearDurationMs READ appearDurationMs CONSTANT)

public:
    enum class Kind { Plain, Success, Failure };
    Q_ENUM(Kind)

    static constexpr int kInitDurationMs = 2500;
    static constexpr int kTextDurationMs = 2000;
    static constexpr int kAppearDurationMs = 200;

    static CustomToast &instance();
    static CustomToast *create(QQmlEngine *, QJSEngine *);

    // Restores the overlay's settings, the 2500 ms display duration included; the root calls
    // it on every build of its configuration.
    static void init();
    // A plain toast; sets the shared display duration to 2000 ms for this and later toasts.
    static void text(const QString &message);
    static void success(const QString &message);
    static void fail(const QString &message);

    QString message() const { return _message; }
    Kind kind() const { return _kind; }
    bool showing() const { return _showing; }
    int displayDurationMs() const { return _displayDurationMs; }
    int generation() const { return _generation; }
    int cornerRadius() const { return 8; }
    int appearDurationMs() const { return kAppearDurationMs; }

    // The overlay calls this when the display duration of the toast `generation` has run out;
    // a later toast has replaced it when the generation differs, and then nothing happens.
    Q_INVOKABLE void dismiss(int generation);

Q_SIGNALS:
    void toastChanged();
    void showingChanged();

private:
    CustomToast() = default;
    void show(const QString &message, Kind kind);

    QString _message;
    Kind _kind = Kind::Plain;
    bool _showing = false;
    int _displayDurationMs = kInitDurationMs;
    int _generation = 0;
};

} // namespace wendro::shell
