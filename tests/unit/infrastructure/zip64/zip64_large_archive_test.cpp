// One archive over 4 GiB, so that every ZIP64 field really matters: sizes, offsets and counts
// that do not fit the classic 32-bit fields. The entry's bytes are generated, never read from a
// file, and the archive is the only thing written to disk.
#include "infrastructure/zip64/zip64_store_writer.h"

#include "support/zip_inspect.h"
#include "zip64_test_streams.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

using namespace wendro;
using lan_share::test::ListStream;
using lan_share::test::PatternStream;
using lan_share::Zip64StoreWriter;

namespace {

// Bytes free for an unprivileged writer in the file system that holds `path`.
quint64 freeBytes(const QString &path)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return 0;
    return quint64(fs.f_bavail) * quint64(fs.f_frsize);
}

// Python's zipfile reads every byte back and checks the CRC-32 of each entry, the 4 GiB one
// through its ZIP64 sizes. Info-ZIP's unzip tests the entries around it: it finds the last one
// through the ZIP64 end record and its ZIP64 header offset, past 4 GiB. (unzip -t over the large
// entry too would add its own CRC pass at about 180 MB/s, some 25 s, for nothing zipfile does not
// already check.)
TEST(Zip64StoreWriter, ArchiveOverFourGiBPassesUnzip)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const quint64 size = (quint64(4) << 30) + 12345;
    const quint64 needed = size + (quint64(64) << 20);
    const quint64 available = freeBytes(tmp.path());
    if (available < needed)
        GTEST_SKIP() << "the archive needs " << needed / (1 << 20) << " MiB free in " << tmp.path().toStdString()
                     << ", which has " << available / (1 << 20) << " MiB";

    const QString path = tmp.filePath(QStringLiteral("big.zip"));
    const qint64 modified = QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    Zip64StoreWriter writer(path);
    writer.open();
    writer.addDirectory(QStringLiteral("big"));
    PatternStream stream(size, 1 << 20);
    writer.addFile(QStringLiteral("big/huge.bin"), stream, {}, size, modified, {});
    ListStream small({"after the big one"});
    writer.addFile(QStringLiteral("big/small.txt"), small, {}, 17, modified, {});
    writer.finish();
    const auto unzip = test::unzipTest(path, {QStringLiteral("big/"), QStringLiteral("big/small.txt")});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out.constData() << unzip.err.constData();
    const QJsonObject report = test::inspectZip(path, false);
    EXPECT_TRUE(report[QStringLiteral("testzip")].isNull());
    const QJsonArray infos = report[QStringLiteral("infos")].toArray();
    ASSERT_EQ(infos.size(), 3);
    EXPECT_EQ(quint64(infos[1].toObject()[QStringLiteral("size")].toInteger()), size);
    EXPECT_GT(quint64(infos[2].toObject()[QStringLiteral("headerOffset")].toInteger()), size);
}

} // namespace
