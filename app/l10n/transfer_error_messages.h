#pragma once

#include "l10n/app_localizations.h"

#include <QString>

#include <optional>

namespace wendro::l10n {

// The user-visible text of a transfer error code in the language of appL10n() now. The code is
// compared exactly; a code the table does not list, the empty one included, gives the default.
QString transferErrorMessage(const QString &code);
QString transferErrorMessage(const AppLocalizations &messages, const QString &code);

// The message of `code` followed by the item a refusal concerns and why, for a host refusal that
// names them (its details "item" and "reason": "not_utf8", "fifo", "socket", "device",
// "unknown_kind", "unicode_forms", "unreadable"); the message alone for an empty item. Only an
// unreadable item leads with the code's message; any other reason says that the item cannot be
// sent.
QString transferErrorItemMessage(const AppLocalizations &messages, const QString &code, const QString &item,
                                 const QString &reason);
// What the receiving side of a transfer reads for a failure code: for a changed or invalid offer
// it says what happened to the receive, where the sender's table text advises the sender;
// every other code reads as transferErrorMessage.
QString incomingTransferErrorMessage(const QString &code);
QString incomingTransferErrorMessage(const AppLocalizations &messages, const QString &code);

// What the sending side of a transfer reads for a failure code: for a receive folder that became
// unavailable it says that it is the recipient's, whose table text advises the recipient; every
// other code reads as transferErrorMessage.
QString outgoingTransferErrorMessage(const QString &code);
QString outgoingTransferErrorMessage(const AppLocalizations &messages, const QString &code);

// A copy of a transfer failure (any record with code, retryable and message) whose message is
// transferErrorMessage(code); code and retryable stay as they are.
template<typename Failure>
Failure localizedTransferFailure(Failure failure)
{
    failure.message = transferErrorMessage(failure.code);
    return failure;
}

// The failure text a history row stores: the table's message followed by its notes in brackets
// (the error code, whether it can resume, and the detail with white space collapsed and cut
// after 500 UTF-16 units without splitting a user-perceived character).
QString transferHistoryErrorMessage(const QString &code, const std::optional<QString> &detail = std::nullopt,
                                    std::optional<bool> retryable = std::nullopt);
QString transferHistoryErrorMessage(const AppLocalizations &messages, const QString &code,
                                    const std::optional<QString> &detail, std::optional<bool> retryable);

// Helpers of the history text, exposed for their tests.
namespace history_text {
inline constexpr qsizetype kDetailLimit = 500;

// Every run of white space becomes one blank; leading and trailing white space goes.
QString collapseWhitespace(const QString &text);

// The text itself when at most kDetailLimit units long; otherwise its longest prefix of at most
// kDetailLimit units that ends on a grapheme boundary, followed by "…".
QString truncateDetail(const QString &text);
} // namespace history_text

} // namespace wendro::l10n
