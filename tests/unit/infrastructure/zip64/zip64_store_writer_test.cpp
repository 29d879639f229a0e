/*
 * Writes small archives into temporary directories and checks them byte field by byte field, along
 * with the writer's behaviour when a call is refused or interrupted. The table test drives open,
 * add and finish in that order, then gives the finished file to unzip and to an inspector whose
 * report is compared with the expected entries. The size-change tests abort after the exception
 * and measure what is left on disk. The remaining tests cover a repeated finish, calls in the
 * wrong state, name length limits and a callback that throws. Each test builds its own writer and
 * path, so no test depends on another.
 */
#include "infrastructure/zip64/zip64_store_writer.h"

#include "support/zip_inspect.h"
#include "zip64_test_streams.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <vector>

using namespace wendro;
using lan_share::test::ListStream;
using lan_share::Zip64SourceChangedException;
using lan_share::Zip64StoreWriter;

namespace {

// These tests run with TZ=UTC, so local time is UTC.
qint64 utcMs(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()).toMSecsSinceEpoch();
}

// DOS time packs hours from bit 11, minutes from bit 5 and seconds in steps of two. 13:42:58 gives
// 13 * 2048 + 42 * 32 + 29 = 27997.
int dosTime(int h, int mi, int s) { return h * 2048 + mi * 32 + s / 2; }
// The year field counts from 1980 and sits above four month bits and five day bits. 17 May 2024
// gives 44 * 512 + 5 * 32 + 17 = 22705.
int dosDate(int yearField, int mo, int d) { return yearField * 512 + mo * 32 + d; }

// Holds both the input for the writer and the result expected from it. For a directory, chunks
// stays empty and modifiedMs is not passed on, since addDirectory takes just the name.
struct ArchiveEntry {
    QString name;           // as given to the writer
    bool directory = false;
    std::vector<QByteArray> chunks;
    qint64 modifiedMs = 0;
    QString storedName;     // as it must appear in the archive
    int time = -1;          // expected DOS fields; -1: not checked (directories use "now")
    int date = -1;
};

struct ArchiveCase {
    const char *label;
    std::vector<ArchiveEntry> entries;
};

// Leaves time and date at -1, so the table test compares the stored year alone. The stored name is
// passed separately because the writer is expected to add a missing trailing slash.
ArchiveEntry dir(const QString &name, const QString &stored)
{
    ArchiveEntry e;
    e.name = name;
    e.directory = true;
    e.storedName = stored;
    return e;
}

// A file's name must come back unchanged, so storedName is a copy of name. The DOS fields are
// passed in already packed, which lets a case state a clamped year that differs from the one in
// ms.
ArchiveEntry file(const QString &name, std::vector<QByteArray> chunks, qint64 ms, int time, int date)
{
    ArchiveEntry e;
    e.name = name;
    e.chunks = std::move(chunks);
    e.modifiedMs = ms;
    e.storedName = name;
    e.time = time;
    e.date = date;
    return e;
}

// The date cases fix how the writer clamps: 1975 becomes year field 0 and 2200 becomes 127, while
// month, day and time of day are kept. The odd-second case spells out its packed value, 10 * 2048
// + 15 * 32 + 15 = 20975, where 31 seconds became 15 steps of two.
std::vector<ArchiveCase> archiveCases()
{
    const qint64 ordinary = utcMs(2024, 5, 17, 13, 42, 58);
    return {
        {"EmptyRoot", {dir(QStringLiteral("Root"), QStringLiteral("Root/"))}},
        {"ZeroByteFile",
         {dir(QStringLiteral("Root/"), QStringLiteral("Root/")),
          file(QStringLiteral("Root/empty.bin"), {}, ordinary, dosTime(13, 42, 58), dosDate(44, 5, 17))}},
        {"BeforeAndAfterDosRange",
         {file(QStringLiteral("old.txt"), {"1975"}, utcMs(1975, 6, 15, 8, 30, 20), dosTime(8, 30, 20),
               dosDate(0, 6, 15)),
          file(QStringLiteral("future.txt"), {"2200"}, utcMs(2200, 3, 4, 5, 6, 7), dosTime(5, 6, 7),
               dosDate(127, 3, 4))}},
        {"OddSecondLosesItsLastSecond",
         {file(QStringLiteral("odd.txt"), {"x"}, utcMs(2020, 1, 2, 10, 15, 31), 10 * 2048 + 15 * 32 + 15,
               dosDate(40, 1, 2))}},
        {"Utf8Names",
         {dir(QStringLiteral("发送文件夹"), QStringLiteral("发送文件夹/")),
          file(QStringLiteral("发送文件夹/报告 ü ☃.txt"), {"inhalt ", "und mehr"}, ordinary,
               dosTime(13, 42, 58), dosDate(44, 5, 17))}},
        {"NestedFoldersAndManyChunks",
         {dir(QStringLiteral("R"), QStringLiteral("R/")), dir(QStringLiteral("R/a/"), QStringLiteral("R/a/")),
          dir(QStringLiteral("R/a/b"), QStringLiteral("R/a/b/")),
          file(QStringLiteral("R/a/b/c.dat"), {QByteArray(70000, 'c'), QByteArray(1, '\0'), QByteArray(5, 'z')},
               ordinary, dosTime(13, 42, 58), dosDate(44, 5, 17)),
          file(QStringLiteral("R/top.txt"), {"top"}, ordinary, dosTime(13, 42, 58), dosDate(44, 5, 17))}},
        {"DirectoryWithAndWithoutSlashStoreTheSameName",
         {dir(QStringLiteral("a"), QStringLiteral("a/")), dir(QStringLiteral("a/"), QStringLiteral("a/"))}},
    };
}

class Zip64ArchiveTable : public ::testing::TestWithParam<ArchiveCase> {};

// Runs once per ArchiveCase. It writes the entries while checking the callbacks, then compares the
// report with the case, entry by entry, and ends with the records that close the archive.
TEST_P(Zip64ArchiveTable, IndependentReadersAcceptEveryRecord)
{
    const ArchiveCase &c = GetParam();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("out.zip"));

    Zip64StoreWriter writer(path);
    writer.open();
    // Gets one element per entry, an empty one for a directory, so that contents[i] matches
    // c.entries[i] in the checks further down.
    std::vector<QByteArray> contents;
    for (const ArchiveEntry &e : c.entries) {
        QByteArray content;
        for (const QByteArray &chunk : e.chunks)
            content += chunk;
        contents.push_back(content);
        if (e.directory) {
            writer.addDirectory(e.name);
            continue;
        }
        ListStream stream(e.chunks);
        std::vector<quint64> progress;
        int beforeCalls = 0;
        // The size is announced before any data is read, because it has to go into the local
        // header ahead of the bytes. The first callback counts the calls made before chunks, the
        // last one collects the progress values.
        writer.addFile(e.name, stream, [&] { ++beforeCalls; }, quint64(content.size()), e.modifiedMs,
                       [&](quint64 n) { progress.push_back(n); });
        // One cancel is expected after a normal end as well, not just after a failure.
        EXPECT_EQ(stream.cancelled, 1);
        EXPECT_EQ(beforeCalls, int(e.chunks.size()));
        // Must be an ASSERT, as the loop below indexes progress by chunk number. An entry without
        // chunks expects no progress call.
        ASSERT_EQ(progress.size(), e.chunks.size());
        // Progress is the running total within this entry, not the size of the latest chunk. The
        // chunks "inhalt " and "und mehr" must report 7 and then 15.
        quint64 running = 0;
        for (size_t i = 0; i < e.chunks.size(); ++i) {
            running += quint64(e.chunks[i].size());
            EXPECT_EQ(progress[i], running);
        }
    }
    writer.finish();
    EXPECT_FALSE(writer.isOpen());
    // The writer's own count, on which the recorded offsets rest, must agree with the real file
    // length once everything is written.
    EXPECT_EQ(quint64(QFileInfo(path).size()), writer.offset());

    const auto unzip = test::unzipTest(path);
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out.constData() << unzip.err.constData();

    const QJsonObject report = test::inspectZip(path);
    ASSERT_FALSE(report.contains(QStringLiteral("error"))) << report[QStringLiteral("error")].toString().toStdString();
    EXPECT_TRUE(report[QStringLiteral("testzip")].isNull());
    ASSERT_FALSE(report.contains(QStringLiteral("rawError")))
        << report[QStringLiteral("rawError")].toString().toStdString();

    // Two views of the same archive: infos lists the entries as a ZIP reader presents them, raw
    // holds the fields of the individual records.
    const QJsonArray infos = report[QStringLiteral("infos")].toArray();
    const QJsonObject raw = report[QStringLiteral("raw")].toObject();
    const QJsonArray locals = raw[QStringLiteral("locals")].toArray();
    const QJsonArray central = raw[QStringLiteral("central")].toArray();
    const qsizetype n = qsizetype(c.entries.size());
    // These three stop the test on a mismatch, so the loop below can use one index for all the
    // arrays.
    ASSERT_EQ(infos.size(), n);
    ASSERT_EQ(locals.size(), n);
    ASSERT_EQ(central.size(), n);

    const int thisYearField = QDateTime::currentDateTimeUtc().date().year() - 1980;
    for (qsizetype i = 0; i < n; ++i) {
        SCOPED_TRACE(c.entries[size_t(i)].storedName.toStdString());
        const ArchiveEntry &e = c.entries[size_t(i)];
        const qint64 size = contents[size_t(i)].size();
        const QJsonObject info = infos[i].toObject();
        const QJsonObject local = locals[i].toObject();
        const QJsonObject cd = central[i].toObject();

        EXPECT_EQ(info[QStringLiteral("name")].toString(), e.storedName);
        EXPECT_EQ(info[QStringLiteral("size")].toInteger(), size);
        EXPECT_EQ(info[QStringLiteral("compressType")].toInt(), 0);
        EXPECT_EQ(info[QStringLiteral("isDir")].toBool(), e.directory);

        // Local header and its ZIP64 block.
        EXPECT_EQ(local[QStringLiteral("name")].toString(), e.storedName);
        EXPECT_EQ(local[QStringLiteral("version")].toInt(), 45);
        // Bit 0x0008 says that the CRC follows the data in a descriptor, and bit 0x0800 marks the
        // name as UTF-8. This is why the CRC in the local header is expected to be 0.
        EXPECT_EQ(local[QStringLiteral("flags")].toInt(), 0x0808);
        EXPECT_EQ(local[QStringLiteral("method")].toInt(), 0);
        EXPECT_EQ(local[QStringLiteral("crc")].toInteger(), 0);
        // The 32-bit sizes hold the marker value even for tiny entries, which sends readers to the
        // ZIP64 block for the real ones.
        EXPECT_EQ(local[QStringLiteral("csize32")].toInteger(), 0xFFFFFFFFLL);
        EXPECT_EQ(local[QStringLiteral("usize32")].toInteger(), 0xFFFFFFFFLL);
        EXPECT_EQ(local[QStringLiteral("extraId")].toInt(), 1);
        // Two 8-byte sizes. With the block's own 4-byte head this makes the 20 bytes that the
        // length sums in the later tests count.
        EXPECT_EQ(local[QStringLiteral("extraSize")].toInt(), 16);
        EXPECT_EQ(local[QStringLiteral("usize64")].toInteger(), size);
        // Entries are stored without compression, so both sizes equal the content length.
        EXPECT_EQ(local[QStringLiteral("csize64")].toInteger(), size);
        // Data descriptor.
        const qint64 dataCrc = local[QStringLiteral("dataCrc")].toInteger();
        // The CRC-32 of no bytes is 0. This covers directories and the empty file.
        if (size == 0) {
            EXPECT_EQ(dataCrc, 0);
        }
        EXPECT_EQ(local[QStringLiteral("descriptorSignature")].toInteger(), 0x08074B50);
        EXPECT_EQ(local[QStringLiteral("descriptorCrc")].toInteger(), dataCrc);
        EXPECT_EQ(local[QStringLiteral("descriptorCsize")].toInteger(), size);
        EXPECT_EQ(local[QStringLiteral("descriptorUsize")].toInteger(), size);

        // Central directory header.
        EXPECT_EQ(cd[QStringLiteral("name")].toString(), e.storedName);
        // The high byte 3 names Unix as the host system, which gives the upper half of the
        // external attributes its meaning as a file mode. The low byte is 45, the same as the
        // version.
        EXPECT_EQ(cd[QStringLiteral("madeBy")].toInt(), 0x032D);
        EXPECT_EQ(cd[QStringLiteral("version")].toInt(), 45);
        EXPECT_EQ(cd[QStringLiteral("flags")].toInt(), 0x0808);
        EXPECT_EQ(cd[QStringLiteral("method")].toInt(), 0);
        EXPECT_EQ(cd[QStringLiteral("crc")].toInteger(), dataCrc);
        EXPECT_EQ(info[QStringLiteral("crc")].toInteger(), dataCrc);
        EXPECT_EQ(cd[QStringLiteral("csize32")].toInteger(), 0xFFFFFFFFLL);
        EXPECT_EQ(cd[QStringLiteral("usize32")].toInteger(), 0xFFFFFFFFLL);
        EXPECT_EQ(cd[QStringLiteral("commentLength")].toInt(), 0);
        EXPECT_EQ(cd[QStringLiteral("disk")].toInt(), 0);
        EXPECT_EQ(cd[QStringLiteral("internalAttributes")].toInt(), 0);
        // The upper 16 bits are the Unix mode: 0x41ED is a directory with 0755, 0x81A4 a regular
        // file with 0644. The low 0x10 is the DOS directory bit.
        EXPECT_EQ(cd[QStringLiteral("externalAttributes")].toInteger(), e.directory ? 0x41ED0010LL : 0x81A40000LL);
        EXPECT_EQ(cd[QStringLiteral("offset32")].toInteger(), 0xFFFFFFFFLL);
        EXPECT_EQ(cd[QStringLiteral("extraId")].toInt(), 1);
        // Three 8-byte values here, since the central block also carries the local header's
        // offset.
        EXPECT_EQ(cd[QStringLiteral("extraSize")].toInt(), 24);
        EXPECT_EQ(cd[QStringLiteral("usize64")].toInteger(), size);
        EXPECT_EQ(cd[QStringLiteral("csize64")].toInteger(), size);
        EXPECT_EQ(cd[QStringLiteral("offset64")].toInteger(), local[QStringLiteral("offset")].toInteger());
        EXPECT_EQ(info[QStringLiteral("headerOffset")].toInteger(), local[QStringLiteral("offset")].toInteger());

        // Timestamps: local and central agree; files carry the expected DOS fields.
        EXPECT_EQ(cd[QStringLiteral("time")].toInt(), local[QStringLiteral("time")].toInt());
        EXPECT_EQ(cd[QStringLiteral("date")].toInt(), local[QStringLiteral("date")].toInt());
        if (e.time >= 0) {
            EXPECT_EQ(local[QStringLiteral("time")].toInt(), e.time);
            EXPECT_EQ(local[QStringLiteral("date")].toInt(), e.date);
        } else {
            // Shifting by 9 drops the day and month bits: 22705 >> 9 is 44, that is 2024.
            EXPECT_EQ(local[QStringLiteral("date")].toInt() >> 9, thisYearField);
        }
    }

    const QJsonObject z64 = raw[QStringLiteral("zip64End")].toObject();
    EXPECT_EQ(z64[QStringLiteral("signature")].toInteger(), 0x06064B50);
    // This length leaves out the signature and the length field itself, 12 bytes together: 56 - 12
    // = 44.
    EXPECT_EQ(z64[QStringLiteral("rest")].toInteger(), 44);
    EXPECT_EQ(z64[QStringLiteral("madeBy")].toInt(), 45);
    EXPECT_EQ(z64[QStringLiteral("version")].toInt(), 45);
    EXPECT_EQ(z64[QStringLiteral("disk")].toInt(), 0);
    EXPECT_EQ(z64[QStringLiteral("cdDisk")].toInt(), 0);
    EXPECT_EQ(z64[QStringLiteral("entriesOnDisk")].toInteger(), n);
    EXPECT_EQ(z64[QStringLiteral("entries")].toInteger(), n);
    // The recorded size and offset of the central directory are held against the values the
    // inspector found in the file.
    EXPECT_EQ(z64[QStringLiteral("cdSize")].toInteger(), z64[QStringLiteral("cdSizeSeen")].toInteger());
    EXPECT_EQ(z64[QStringLiteral("cdOffset")].toInteger(), z64[QStringLiteral("cdOffsetSeen")].toInteger());

    const QJsonObject locator = raw[QStringLiteral("locator")].toObject();
    EXPECT_EQ(locator[QStringLiteral("signature")].toInteger(), 0x07064B50);
    EXPECT_EQ(locator[QStringLiteral("disk")].toInt(), 0);
    EXPECT_EQ(locator[QStringLiteral("zip64EndOffset")].toInteger(), z64[QStringLiteral("offset")].toInteger());
    EXPECT_EQ(locator[QStringLiteral("disks")].toInt(), 1);

    const QJsonObject end = raw[QStringLiteral("end")].toObject();
    EXPECT_EQ(end[QStringLiteral("signature")].toInteger(), 0x06054B50);
    EXPECT_EQ(end[QStringLiteral("disk")].toInt(), 0);
    EXPECT_EQ(end[QStringLiteral("cdDisk")].toInt(), 0);
    // The classic end record carries marker values whatever the real count is, so a reader has to
    // follow the locator to the ZIP64 end record.
    EXPECT_EQ(end[QStringLiteral("entriesOnDisk")].toInt(), 0xFFFF);
    EXPECT_EQ(end[QStringLiteral("entries")].toInt(), 0xFFFF);
    EXPECT_EQ(end[QStringLiteral("cdSize")].toInteger(), 0xFFFFFFFFLL);
    EXPECT_EQ(end[QStringLiteral("cdOffset")].toInteger(), 0xFFFFFFFFLL);
    EXPECT_EQ(end[QStringLiteral("commentLength")].toInt(), 0);
    EXPECT_EQ(raw[QStringLiteral("trailingBytes")].toInt(), 0);
}

// The label becomes part of the test name, so labels must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Archives, Zip64ArchiveTable, ::testing::ValuesIn(archiveCases()),
                         [](const auto &info) { return std::string(info.param.label); });

// A stream that yields a different size than announced: how much reached the file.
struct SizeChangeCase {
    const char *label;
    quint64 announced;
    std::vector<QByteArray> chunks;
    // Counts the content alone; the test adds the length of the local header.
    qint64 dataBytesOnDisk;
    bool descriptorWritten;
};

class Zip64SizeChange : public ::testing::TestWithParam<SizeChangeCase> {};

// Expects addFile to throw, the stream to be cancelled once and the file to end right after the
// last accepted chunk. A descriptor would add 24 bytes and break the size comparison.
TEST_P(Zip64SizeChange, FailsWithoutWritingTheExcessOrTheDescriptor)
{
    const SizeChangeCase &c = GetParam();
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("out.zip"));
    Zip64StoreWriter writer(path);
    writer.open();
    ListStream stream(c.chunks);
    int progressCalls = 0;
    bool thrown = false;
    try {
        writer.addFile(QStringLiteral("f.txt"), stream, {}, c.announced, 0, [&](quint64) { ++progressCalls; });
    } catch (const Zip64SourceChangedException &e) {
        thrown = true;
        EXPECT_EQ(e.expectedSize(), c.announced);
        EXPECT_EQ(e.entryName(), QStringLiteral("f.txt"));
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(stream.cancelled, 1);
    writer.abort();
    // Fixed part, the five bytes of "f.txt" and the ZIP64 block.
    const qint64 header = 30 + 5 + 20;
    EXPECT_EQ(QFileInfo(path).size(), header + c.dataBytesOnDisk);
    EXPECT_FALSE(c.descriptorWritten);
}

// A chunk that would pass the announced size is refused whole, not cut. With 3 announced, "ab" is
// written, but "cd" would make 4, so 2 bytes remain; "abcd" leaves 0. With 5 announced, both
// chunks are written and the shortfall shows when the stream ends at 4.
INSTANTIATE_TEST_SUITE_P(Streams, Zip64SizeChange,
                         ::testing::Values(SizeChangeCase{"OneByteMore", 3, {"ab", "cd"}, 2, false},
                                           SizeChangeCase{"OneByteMoreInFirstChunk", 3, {"abcd"}, 0, false},
                                           SizeChangeCase{"OneByteLess", 5, {"ab", "cd"}, 4, false}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Zip64StoreWriter, FinishTwiceWritesTheEndRecordsOnce)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("out.zip"));
    Zip64StoreWriter writer(path);
    writer.open();
    writer.addDirectory(QStringLiteral("R"));
    writer.finish();
    const qint64 size = QFileInfo(path).size();
    // One directory: local 30+2+20, descriptor 24, central 46+2+28, then 56 + 20 + 22.
    EXPECT_EQ(size, 52 + 24 + 76 + 56 + 20 + 22);
    // The second call must be a quiet no-op: it neither throws nor appends another set of end
    // records.
    writer.finish();
    EXPECT_EQ(QFileInfo(path).size(), size);
    EXPECT_TRUE(writer.isFinished());
    EXPECT_EQ(test::unzipTest(path).exitCode, 0);
}

// Walks one writer through its states: before open, open, finished. The same "not open" message is
// expected before open, after finish and after abort.
TEST(Zip64StoreWriter, StateAndNameErrors)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("out.zip"));
    const QString notOpen = QStringLiteral("ZIP64 输出流未打开");
    const QString badName = QStringLiteral("压缩包路径长度无效");
    // ADD_FAILURE records the failure without throwing, so it does not land in the catch below. An
    // exception of another type leaves the lambda and fails the test.
    auto expectState = [&](const std::function<void()> &fn) {
        try {
            fn();
            ADD_FAILURE() << "no state error";
        } catch (const core::StateError &e) {
            EXPECT_EQ(e.message(), notOpen);
        }
    };
    auto expectFormat = [&](const std::function<void()> &fn) {
        try {
            fn();
            ADD_FAILURE() << "no format error";
        } catch (const core::FormatException &e) {
            EXPECT_EQ(e.message(), badName);
        }
    };

    Zip64StoreWriter writer(path);
    EXPECT_FALSE(QFileInfo::exists(path)) << "the constructor opens nothing";
    expectState([&] { writer.addDirectory(QStringLiteral("a")); });
    EXPECT_EQ(writer.offset(), 0u);

    writer.open();
    // Neither the group nor others may read the archive while it is being written.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    ListStream empty({});
    // Name lengths live in a 16-bit field, so 65535 bytes is the longest possible name. Empty and
    // 65536 are the values just outside the allowed range.
    expectFormat([&] { writer.addFile(QString(), empty, {}, 0, 0, {}); });
    expectFormat([&] { writer.addFile(QString(65536, QLatin1Char('n')), empty, {}, 0, 0, {}); });
    EXPECT_EQ(writer.offset(), 0u) << "nothing is written for a refused name";
    // The directory slash makes 65535 into 65536 bytes.
    expectFormat([&] { writer.addDirectory(QString(65535, QLatin1Char('d'))); });
    EXPECT_EQ(writer.offset(), 0u);
    // The longest allowed name is accepted, which also shows that the refused calls left the
    // writer open and usable.
    writer.addFile(QString(65535, QLatin1Char('n')), empty, {}, 0, 0, {});
    writer.finish();
    expectState([&] { writer.addDirectory(QStringLiteral("late")); });
    // unzip stops at its own shorter name limit; zipfile reads the longest name the format allows.
    const QJsonObject report = test::inspectZip(path);
    EXPECT_TRUE(report[QStringLiteral("testzip")].isNull());
    ASSERT_EQ(report[QStringLiteral("infos")].toArray().size(), 1);
    EXPECT_EQ(report[QStringLiteral("infos")][0][QStringLiteral("name")].toString().size(), 65535);
    EXPECT_FALSE(report.contains(QStringLiteral("rawError")));

    Zip64StoreWriter aborted(tmp.filePath(QStringLiteral("aborted.zip")));
    aborted.open();
    aborted.addDirectory(QStringLiteral("x"));
    aborted.abort();
    // A repeated abort must do no harm, and the partial file stays on disk. Finishing afterwards
    // is a state error, unlike a second finish on a finished archive.
    aborted.abort();
    EXPECT_TRUE(QFileInfo::exists(aborted.outputPath())) << "deleting is the caller's task";
    expectState([&] { aborted.finish(); });
}

// An exception from the callback must reach the caller of addFile with its type intact.
TEST(Zip64StoreWriter, BeforeChunkFailureStopsTheEntryAndCancelsTheStream)
{
    QTemporaryDir tmp;
    Zip64StoreWriter writer(tmp.filePath(QStringLiteral("out.zip")));
    writer.open();
    ListStream stream({"aa", "bb", "cc"});
    int calls = 0;
    EXPECT_THROW(writer.addFile(QStringLiteral("f"), stream,
                                [&] {
                                    // The callback runs before its chunk is written, so throwing
                                    // on the second call lets "aa" through and holds back "bb" and
                                    // "cc".
                                    if (++calls == 2)
                                        throw core::StateError(QStringLiteral("stop"));
                                },
                                6, 0, {}),
                 core::StateError);
    EXPECT_EQ(stream.cancelled, 1);
    // Local header with a one-byte name, ZIP64 block and the two bytes of "aa": 53 in total, with
    // no descriptor after them.
    EXPECT_EQ(writer.offset(), quint64(30 + 1 + 20 + 2));
}

} // namespace
