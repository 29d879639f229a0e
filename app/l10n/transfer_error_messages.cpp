/*
 * Turns transfer error codes into sentences for the user. The overloads without a messages
 * argument fetch the current language's messages on each call and forward to the overload that
 * does the work. The incoming and outgoing variants catch a few codes first and leave the rest to
 * transferErrorMessage, whose default covers unknown codes. The history text starts from the same
 * lookup and adds notes, after the history_text helpers have tidied and shortened the detail.
 */
#include "l10n/transfer_error_messages.h"

#include "l10n/app_l10n.h"

#include <QHash>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace wendro::l10n {

QString transferErrorMessage(const QString &code)
{
    return transferErrorMessage(appL10n(), code);
}

QString transferErrorMessage(const AppLocalizations &messages, const QString &code)
{
    // The lookup yields a pointer to a member function, not a text, so one table serves every
    // language: the pointer is called on whichever messages object was passed in.
    if (const AppLocalizations::Text text = AppLocalizations::messageForCode(code))
        return (messages.*text)();
    return messages.transferErrorUnknown();
}

QString transferErrorItemMessage(const AppLocalizations &messages, const QString &code, const QString &item,
                                 const QString &reason)
{
    if (item.isEmpty())
        return transferErrorMessage(messages, code);
    // An item that cannot be read is what the code's text says; one that can never be sent (a
    // pipe, a device, a name that is not UTF-8 or that another name equals once composed) is
    // not a matter of permissions, whatever code refused it.
    const QString message = reason == QLatin1String("unreadable") ? transferErrorMessage(messages, code)
                                                                   : messages.transferErrorItemUnsupported();
    using Reason = QString (AppLocalizations::*)() const;
    // Built on the first call and shared afterwards. That works across language changes because
    // the values are member pointers, resolved against messages only at the end.
    static const QHash<QString, Reason> reasons{
        {QStringLiteral("not_utf8"), &AppLocalizations::transferErrorReasonNotUtf8},
        {QStringLiteral("fifo"), &AppLocalizations::transferErrorReasonFifo},
        {QStringLiteral("socket"), &AppLocalizations::transferErrorReasonSocket},
        {QStringLiteral("device"), &AppLocalizations::transferErrorReasonDevice},
        {QStringLiteral("unicode_forms"), &AppLocalizations::transferErrorReasonUnicodeForms},
        {QStringLiteral("unreadable"), &AppLocalizations::transferErrorReasonUnreadable},
    };
    // A reason without an entry, "unknown_kind" among them, gets the unknown-kind text.
    const Reason text = reasons.value(reason, &AppLocalizations::transferErrorReasonUnknownKind);
    // For the reason "fifo" the note joins the unsupported-item message, the item and the fifo
    // text; for "unreadable" it opens with the message of the code instead.
    return messages.transferErrorItemNote(message, item, (messages.*text)());
}

QString incomingTransferErrorMessage(const QString &code)
{
    return incomingTransferErrorMessage(appL10n(), code);
}

QString incomingTransferErrorMessage(const AppLocalizations &messages, const QString &code)
{
    // These codes must be caught before the shared lookup at the end, which would answer with the
    // table's own text for them.
    if (code == QLatin1String("size_mismatch"))
        return messages.transferErrorIncomingSizeMismatch();
    if (code == QLatin1String("invalid_input") || code == QLatin1String("invalid_file_metadata") ||
        code == QLatin1String("invalid_folder_metadata"))
        return messages.transferErrorIncomingInvalidOffer();
    return transferErrorMessage(messages, code);
}

QString outgoingTransferErrorMessage(const QString &code)
{
    return outgoingTransferErrorMessage(appL10n(), code);
}

QString outgoingTransferErrorMessage(const AppLocalizations &messages, const QString &code)
{
    if (code == QLatin1String("receive_destination_unavailable"))
        return messages.transferErrorOutgoingDestinationUnavailable();
    return transferErrorMessage(messages, code);
}

QString transferHistoryErrorMessage(const QString &code, const std::optional<QString> &detail,
                                    std::optional<bool> retryable)
{
    return transferHistoryErrorMessage(appL10n(), code, detail, retryable);
}

QString transferHistoryErrorMessage(const AppLocalizations &messages, const QString &code,
                                    const std::optional<QString> &detail, std::optional<bool> retryable)
{
    const QString message = transferErrorMessage(messages, code);
    QStringList notes;
    // The raw code is noted in every case, so a row whose code fell back to the default message
    // still shows which error it was.
    notes.append(messages.transferErrorHistoryCode(code));
    // No value adds no note, which is different from false: that states that the transfer cannot
    // be retried.
    if (retryable.has_value())
        notes.append(*retryable ? messages.transferErrorHistoryResumable() : messages.transferErrorHistoryNotRetryable());
    if (detail) {
        const QString normalized = history_text::collapseWhitespace(*detail);
        // Compared at full length, because a shortened detail would no longer equal the message it
        // repeats. A detail of nothing but white space has become empty by now and is left out.
        if (!normalized.isEmpty() && normalized != message)
            notes.append(messages.transferErrorHistoryDetails(history_text::truncateDetail(normalized)));
    }
    return messages.transferErrorHistoryText(message, notes.join(messages.transferErrorHistoryNoteSeparator()));
}

namespace history_text {

namespace {
// What regular expressions count as white space: the Unicode separators and the control
// characters tab, line feed, vertical tab, form feed, carriage return and next line
// (QChar::isSpace), plus the byte-order mark U+FEFF.
bool isWhitespace(QChar c)
{
    return c.isSpace() || c.unicode() == 0xFEFF;
}
} // namespace

QString collapseWhitespace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // A blank is remembered here and written only when another character follows, which drops
    // trailing white space; leading white space sets nothing while out is empty. "  a \n b "
    // therefore becomes "a b".
    bool pendingBlank = false;
    for (QChar c : text) {
        if (isWhitespace(c)) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank)
            out.append(u' ');
        pendingBlank = false;
        out.append(c);
    }
    return out;
}

QString truncateDetail(const QString &text)
{
    if (text.size() <= kDetailLimit)
        return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(kDetailLimit);
    // If a surrogate pair fills the units at index 499 and 500, position 500 lies inside it and
    // the cut moves back to 499.
    qsizetype cut = graphemes.isAtBoundary() ? kDetailLimit : graphemes.toPreviousBoundary();
    if (cut <= 0) {
        // One character longer than the limit: cut between code points instead.
        cut = kDetailLimit;
        // Reading at(cut) is within range because the text is longer than the limit. Parting a
        // surrogate pair would leave half a character before the ellipsis.
        if (text.at(cut).isLowSurrogate() && text.at(cut - 1).isHighSurrogate())
            --cut;
    }
    // The ellipsis comes on top of the limit, so the result can be 501 units long.
    return text.first(cut) + u'\u2026';
}

} // namespace history_text

} // namespace wendro::l10n
