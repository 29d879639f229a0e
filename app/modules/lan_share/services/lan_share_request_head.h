#pragma once

// Reads one request head with Boost.Beast's parser under a size limit. Request bodies are never
// read: a head that announces one says so, and its body stays with the caller's bytes.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace wendro::lan_share {

struct LanShareRequest {
    QByteArray method;
    QByteArray target;
    unsigned version = 11;
    std::optional<QByteArray> range;
    std::optional<QByteArray> ifRange;
    std::optional<QByteArray> userAgent;
    // The client asked to keep the connection and sent no body.
    bool keepAlive = true;

    bool operator==(const LanShareRequest &) const = default;
};

class LanShareHeadParser {
public:
    enum class Result {
        // The head is not complete yet; feed it again with more bytes after these.
        needMore,
        complete,
        // Longer than the limit.
        oversized,
        malformed,
    };

    // `maxHeadBytes`: the longest head taken; a longer one is oversized.
    explicit LanShareHeadParser(int maxHeadBytes);
    ~LanShareHeadParser();
    LanShareHeadParser(const LanShareHeadParser &) = delete;
    LanShareHeadParser &operator=(const LanShareHeadParser &) = delete;

    // Parses the bytes received so far and removes from the front of `pending` what it took;
    // after a complete head what follows it (a body, a pipelined request) stays. Once a result
    // other than needMore came, the parser takes nothing more.
    Result parse(QByteArray &pending);

    // After complete: the request.
    const LanShareRequest &request() const { return _request; }
    // After complete: the head announced a body, which is left unread.
    bool bodyFollows() const { return _bodyFollows; }
    // After malformed: why, as the parser says it.
    const QString &error() const { return _error; }

private:
    struct Beast;

    std::unique_ptr<Beast> _beast;
    int _maxHeadBytes;
    // Bytes of the head Beast took so far.
    qint64 _taken = 0;
    std::optional<Result> _result;
    LanShareRequest _request;
    bool _bodyFollows = false;
    QString _error;
};

} // namespace wendro::lan_share
