#pragma once

// The engine's log on standard error: one line per event with its level. WEND_LOG_LEVEL
// (debug, info, warning, error) sets the lowest level written; info by default.
//
// Refusals of outside input (a beacon, a connection, a handshake, a frame, an offer) are logged
// through logRefusal: one line saying why, at most one per kind and source address (per kind and
// reason when the source is not known) every few seconds, with the number of refusals left out
// since the last line — a flood of bad packets or connections cannot flood the log.
#include <string>

namespace wend {

enum class LogLevel { debug, info, warning, error };

void logAt(LogLevel level, const std::string &line);
inline void logInfo(const std::string &line) { logAt(LogLevel::info, line); }

// `what`: beacon, connection, handshake, frame or offer; `from`: the peer's address when known.
void logRefusal(const char *what, const std::string &why, const std::string &from = {});

} // namespace wend
