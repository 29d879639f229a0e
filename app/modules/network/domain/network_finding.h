#pragma once

// What the network diagnostics derive: the overall tone and the findings, each a kind with a
// title and a detail in the language current when it was made.
#include <QString>

namespace wendro::network {

// The order is fixed.
enum class NetworkStatusTone { checking, ready, warning, error };
enum class NetworkFindingKind { confirmed, possible, resolved };

// "checking", "ready", "warning", "error".
QString networkStatusToneName(NetworkStatusTone tone);
// "confirmed", "possible", "resolved".
QString networkFindingKindName(NetworkFindingKind kind);

struct NetworkFinding {
    NetworkFindingKind kind = NetworkFindingKind::possible;
    QString title;
    QString detail;

    bool operator==(const NetworkFinding &other) const = default;
};

} // namespace wendro::network
