/*
 * Turns an engine call-back request into a PlatformOperationDto and writes the answer back.
 * decodePlatformOperation walks a positional list: the take overload chosen by each field's type
 * checks the item and converts it, or throws with the item's index. The two writers start the
 * answer with an action byte, success or error, followed by the payload.
 */
#include "engine/platform_callback.h"

#include "core/errors.h"
#include "engine/abi/wend_transfer_ffi.h"

#include <limits>

namespace wendro::engine {

namespace {

using channel::ChannelValue;

// The index counts from 0. This never returns, so the take functions may read the value straight
// after their check.
[[noreturn]] void typeError(int index, const char *expected, const ChannelValue &value)
{
    throw core::FormatException(QStringLiteral("type error in platform operation item %1: expected %2 but got %3")
                                    .arg(index)
                                    .arg(QLatin1StringView(expected))
                                    .arg(QLatin1StringView(ChannelValue::typeName(value.type()))));
}

// Null gives an absent text, which stays distinct from an empty one.
void take(int i, const ChannelValue &v, std::optional<QString> &out)
{
    if (v.isNull())
        out.reset();
    else if (v.isString())
        out = v.toString();
    else
        typeError(i, "a text or nothing", v);
}

void take(int i, const ChannelValue &v, QByteArray &out)
{
    if (!v.isBytes())
        typeError(i, "a byte buffer", v);
    out = v.toBytes();
}

void take(int i, const ChannelValue &v, QStringList &out)
{
    if (!v.isList())
        typeError(i, "a list of texts", v);
    out.clear();
    for (const ChannelValue &item : v.toList()) {
        // The index in the error is that of the field, not of the element inside the list.
        if (!item.isString())
            typeError(i, "a list of texts", item);
        out.append(item.toString());
    }
}

void take(int i, const ChannelValue &v, std::optional<std::uint32_t> &out)
{
    if (v.isNull()) {
        out.reset();
        return;
    }
    if (!v.isInt())
        typeError(i, "an integer or nothing", v);
    const std::int64_t n = v.toInt();
    // Checked before the cast, which would wrap: 4294967296 would become 0 and -1 would become
    // 4294967295.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
        throw core::RangeError(QStringLiteral("platform operation item %1 is outside 0..4294967295: %2").arg(i).arg(n));
    out = static_cast<std::uint32_t>(n);
}

void take(int i, const ChannelValue &v, std::optional<bool> &out)
{
    if (v.isNull())
        out.reset();
    else if (v.isBool())
        out = v.toBool();
    else
        typeError(i, "a boolean or nothing", v);
}

template<typename E>
E enumAt(int i, std::int64_t index)
{
    // With a count of 3, indexes 0 to 2 pass; the cast alone would accept a number that has no
    // enumerator.
    if (index < 0 || index >= EnumInfo<E>::count)
        throw core::RangeError(QStringLiteral("platform operation item %1: index %2 is outside the enumeration %3")
                                   .arg(i)
                                   .arg(index)
                                   .arg(QLatin1StringView(EnumInfo<E>::typeName)));
    return static_cast<E>(index);
}

void take(int i, const ChannelValue &v, PlatformOperationKindDto &out)
{
    if (!v.isInt())
        typeError(i, "an integer", v);
    out = enumAt<PlatformOperationKindDto>(i, v.toInt());
}

void take(int i, const ChannelValue &v, std::optional<CommitProfileDto> &out)
{
    if (v.isNull()) {
        out.reset();
        return;
    }
    if (!v.isInt())
        typeError(i, "an integer or nothing", v);
    out = enumAt<CommitProfileDto>(i, v.toInt());
}

} // namespace

PlatformOperationDto decodePlatformOperation(const ChannelValue &record)
{
    if (!record.isList())
        throw core::FormatException(QStringLiteral("type error: a platform operation must be a list, got %1")
                                        .arg(QLatin1StringView(ChannelValue::typeName(record.type()))));
    const channel::ChannelList &items = record.toList();
    constexpr int expected = peer_transfer::kPlatformOperationFieldCount;
    // The count must match exactly: a shorter list would be read past its end below, and a longer
    // one means the two sides disagree about the fields.
    if (items.size() != expected)
        throw core::FormatException(
            QStringLiteral("unexpected arr length: expect %1 but see %2").arg(expected).arg(items.size()));
    PlatformOperationDto op;
    int index = 0;
// Expands to one take per field in the order of the record list, so that order must match the
// engine's; index moves on after each one.
#define WEND_TAKE(K, name) take(index, items.at(index), op.name), ++index;
    WEND_RECORD_PlatformOperationDto(WEND_TAKE)
#undef WEND_TAKE
    return op;
}

void writeCallbackAnswer(BridgeWriter &w, const PlatformOperationResultDto &result)
{
    w.writeLittle<std::uint8_t>(WEND_REPLY_SUCCESS);
    write(w, result);
}

void writeCallbackFailure(BridgeWriter &w, const QString &text)
{
    // A call-back failure travels as plain text, unlike the error reply of a call, which is
    // decoded as a TransferApiError.
    w.writeLittle<std::uint8_t>(WEND_REPLY_ERROR);
    write(w, text);
}

} // namespace wendro::engine
