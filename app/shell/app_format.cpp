#include "app_format.h"

#include "format_byte_size.h"
#include "middle_cut.h"

namespace wendro::shell {

QString AppFormat::byteSize(qint64 bytes) const
{
    return formatByteSize(bytes);
}

QString AppFormat::middleCut(const QString &name, const QFont &font, qreal width, int lines) const
{
    return shell::middleCut(name, font, width, lines);
}

QString AppFormat::middleCutParts(const QString &text, const QVariantList &parts, const QFont &font, qreal width, int lines) const
{
    QList<qsizetype> places;
    places.reserve(parts.size());
    for (const QVariant &place : parts)
        places.append(place.toLongLong());
    return shell::middleCutParts(text, places, font, width, lines);
}

} // namespace wendro::shell
