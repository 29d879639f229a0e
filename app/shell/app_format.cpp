#include "app_format.h"

#include "format_byte_size.h"

namespace wendro::shell {

QString AppFormat::byteSize(qint64 bytes) const
{
    return formatByteSize(bytes);
}

} // namespace wendro::shell
