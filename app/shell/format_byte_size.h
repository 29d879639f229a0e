#pragma once

#include <QString>

namespace wendro::shell {

// The decimal size text shown for files, folders, transfers and downloads: below 1000 the count
// and " B"; otherwise the count divided by 1000 while it is 1000 or more and the unit is below TB,
// with one decimal for KB and MB and two for GB and TB. The double's exact value is rounded to
// the nearest, an exact half upwards, and a rounded 1000.0 stays in its unit.
QString formatByteSize(qint64 bytes);

} // namespace wendro::shell
