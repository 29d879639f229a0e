#pragma once

// Feeds the link-share request-head parser as a connection does, for the table test and the
// fuzz target.
#include "modules/lan_share/services/lan_share_request_head.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace wendro::lan_share::test {

// What one parse ended with; `rest` is what stayed unread after a complete head.
struct HeadParse {
    LanShareHeadParser::Result result = LanShareHeadParser::Result::needMore;
    LanShareRequest request;
    bool bodyFollows = false;
    QString error;
    QByteArray rest;

    bool operator==(const HeadParse &) const = default;
};

// Feeds the pieces in order as a connection receives them: each piece is appended to what the
// parser left and parsed again; once the parser answered, the rest arrives unread.
inline HeadParse feedHead(const std::vector<QByteArray> &pieces, int maxHeadBytes)
{
    using Result = LanShareHeadParser::Result;
    LanShareHeadParser parser(maxHeadBytes);
    HeadParse parse;
    QByteArray pending;
    for (const QByteArray &piece : pieces) {
        pending += piece;
        if (parse.result == Result::needMore)
            parse.result = parser.parse(pending);
    }
    if (parse.result == Result::complete) {
        parse.request = parser.request();
        parse.bodyFollows = parser.bodyFollows();
        parse.rest = pending;
    }
    if (parse.result == Result::malformed)
        parse.error = parser.error();
    return parse;
}

} // namespace wendro::lan_share::test
