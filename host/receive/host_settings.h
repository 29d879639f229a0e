#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace wendro::host {

// The host's own small settings that outlive the process.
class HostSettings {
public:
    using Change = QPair<QString, std::optional<QString>>; // a value to store, or none to remove

    virtual ~HostSettings() = default;

    virtual std::optional<QString> string(const QString &key) const = 0;
    // Applies all changes together. False when they could not be stored; then nothing changed.
    virtual bool update(const QList<Change> &changes) = 0;
};

} // namespace wendro::host
