#include "format_byte_size.h"

#include <cmath>

namespace wendro::shell {

namespace {

// Rounds a finite, non-negative double to `decimals` places, half up, from its exact binary value.
// The value is mantissa * 2^exponent with a 53-bit mantissa; scaled by 10^decimals (at most 100)
// it fits in 128 bits, so the rounding is done on integers and never on a decimal approximation.
QString formatFixedHalfUp(double value, int decimals)
{
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent); // value = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
    exponent -= 53;
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;

    unsigned __int128 scaled = mantissa * scale;
    unsigned __int128 rounded;
    if (exponent >= 0) {
        rounded = scaled << exponent;
    } else {
        const int shift = -exponent;
        if (shift >= 127) {
            rounded = 0;
        } else {
            const unsigned __int128 whole = scaled >> shift;
            const unsigned __int128 remainder = scaled - (whole << shift);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            rounded = remainder >= half ? whole + 1 : whole;
        }
    }

    const auto integerPart = static_cast<quint64>(rounded / scale);
    const auto fractionPart = static_cast<quint64>(rounded % scale);
    QString text = QString::number(integerPart);
    if (decimals > 0)
        text += QLatin1Char('.') + QStringLiteral("%1").arg(fractionPart, decimals, 10, QLatin1Char('0'));
    return text;
}

} // namespace

QString formatByteSize(qint64 bytes)
{
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" B");

    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit <= 1 ? 1 : 2;
    return formatFixedHalfUp(value, decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

} // namespace wendro::shell
