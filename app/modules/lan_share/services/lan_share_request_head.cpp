#include "modules/lan_share/services/lan_share_request_head.h"

#include <cstdint>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace wendro::lan_share {

namespace http = boost::beast::http;

namespace {

std::optional<QByteArray> headerValue(const http::request<http::empty_body> &request, http::field field)
{
    const auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    const auto value = it->value();
    return QByteArray(value.data(), static_cast<qsizetype>(value.size()));
}

} // namespace

struct LanShareHeadParser::Beast {
    http::request_parser<http::empty_body> parser;
};

LanShareHeadParser::LanShareHeadParser(int maxHeadBytes) : _beast(std::make_unique<Beast>()), _maxHeadBytes(maxHeadBytes)
{
    _beast->parser.header_limit(static_cast<std::uint32_t>(maxHeadBytes));
    // Bodies are never read, so their announced size is no reason to refuse the head. (No limit
    // is the largest one: this Beast compares a length with an empty limit as larger.)
    _beast->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

LanShareHeadParser::~LanShareHeadParser() = default;

LanShareHeadParser::Result LanShareHeadParser::parse(QByteArray &pending)
{
    if (_result)
        return *_result;
    if (pending.isEmpty())
        return Result::needMore;
    boost::beast::error_code ec;
    auto &parser = _beast->parser;
    const std::size_t used = parser.put(boost::asio::buffer(pending.constData(), static_cast<std::size_t>(pending.size())), ec);
    pending.remove(0, static_cast<qsizetype>(used));
    _taken += static_cast<qint64>(used);
    // Beast holds its limit against the request line and against the fields apart, so the head
    // as a whole is measured here: all of it that was taken, and all that waits (a head that
    // needs more has nothing else after it).
    if (ec == http::error::need_more) {
        if (_taken + pending.size() > _maxHeadBytes)
            ec = http::error::header_limit;
        else
            return Result::needMore;
    }
    if (ec == http::error::header_limit || (!ec && parser.is_header_done() && _taken > _maxHeadBytes))
        return *(_result = Result::oversized);
    if (ec || !parser.is_header_done()) {
        _error = QString::fromStdString(ec.message());
        return *(_result = Result::malformed);
    }
    const auto &head = parser.get();
    const auto method = head.method_string();
    _request.method = QByteArray(method.data(), static_cast<qsizetype>(method.size()));
    const auto target = head.target();
    _request.target = QByteArray(target.data(), static_cast<qsizetype>(target.size()));
    _request.version = head.version();
    _request.range = headerValue(head, http::field::range);
    _request.ifRange = headerValue(head, http::field::if_range);
    _request.userAgent = headerValue(head, http::field::user_agent);
    // A body is never read, so the connection cannot carry a further request after one.
    _request.keepAlive = head.keep_alive() && parser.is_done();
    _bodyFollows = !parser.is_done();
    return *(_result = Result::complete);
}

} // namespace wendro::lan_share
