/*
 * Checks how a transfer record becomes a row of SQL values and comes back from one. Most tests
 * start from the one known record that sample() builds, encode it with toSqlValues, then check or
 * overwrite single columns by index and decode the row with fromSqlRow or readSqlRow. The literal
 * indexes 0 to 15 tie the tests to the column order, so moving a column means changing them too.
 * The remaining tests pin the exact spelling of enumeration names and the forms of history
 * identifiers.
 */
#include "infrastructure/history_store/transfer_history_record.h"

#include <QRegularExpression>

#include <ctime>

#include <gtest/gtest.h>

using namespace wendro::history;

namespace {

// Leaves counterpartyDetail, failureMessage and savedPath without a value, so that columns 10, 14
// and 15 encode as NULL while every other column carries data. Tests that need another value
// change the returned copy.
TransferHistoryRecord sample()
{
    TransferHistoryRecord r;
    r.id = QStringLiteral("peer:send:abc");
    r.kind = TransferHistoryKind::peerToPeer;
    r.direction = TransferHistoryDirection::receive;
    r.result = TransferHistoryResult::failure;
    r.fileName = QStringLiteral("报告.pdf");
    // Larger than 32 bits can hold (4'294'967'295 at most), so a narrowing anywhere on the way to
    // the column would change the number.
    r.totalBytes = 5'000'000'000;
    r.transferredBytes = 17;
    r.isFolder = true;
    r.fileCount = 3;
    r.counterparty = QStringLiteral("Mina's Mac");
    r.counterpartyDetail = std::nullopt;
    // The odd 123 milliseconds would vanish if times were kept in whole seconds.
    r.startedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
    r.completedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'100'456);
    r.failureCode = QStringLiteral("io");
    r.failureMessage = std::nullopt;
    return r;
}

} // namespace

TEST(TransferHistoryRecordTest, EncodesEveryColumnInOrder)
{
    const TransferHistorySqlValues v = toSqlValues(sample());
    EXPECT_EQ(std::get<QString>(v[0]), QStringLiteral("peer:send:abc"));
    EXPECT_EQ(std::get<QString>(v[1]), QStringLiteral("peerToPeer"));
    EXPECT_EQ(std::get<QString>(v[2]), QStringLiteral("receive"));
    EXPECT_EQ(std::get<QString>(v[3]), QStringLiteral("failure"));
    EXPECT_EQ(std::get<QString>(v[4]), QStringLiteral("报告.pdf"));
    EXPECT_EQ(std::get<std::int64_t>(v[5]), 5'000'000'000);
    EXPECT_EQ(std::get<std::int64_t>(v[6]), 17);
    // A folder is stored as the integer 1, not as a bool or a text.
    EXPECT_EQ(std::get<std::int64_t>(v[7]), 1);
    EXPECT_EQ(std::get<std::int64_t>(v[8]), 3);
    EXPECT_EQ(std::get<QString>(v[9]), QStringLiteral("Mina's Mac"));
    // std::monostate is the variant's NULL: an empty optional must not turn into an empty string.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v[10]));
    EXPECT_EQ(std::get<std::int64_t>(v[11]), 1'700'000'000'123);
    EXPECT_EQ(std::get<std::int64_t>(v[12]), 1'700'000'100'456);
    EXPECT_EQ(std::get<QString>(v[13]), QStringLiteral("io"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v[14]));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v[15]));
    // Spot checks that the list of column names runs parallel to the values: index 12 holds the
    // completion time above, and index 15 the saved path.
    EXPECT_EQ(std::string(kTransferHistoryColumns[12]), "completed_at_ms");
    EXPECT_EQ(std::string(kTransferHistoryColumns[15]), "saved_path");
}

TEST(TransferHistoryRecordTest, RoundTripsAndKeepsTimesBefore1970)
{
    TransferHistoryRecord r = sample();
    r.startedAt = QDateTime::fromMSecsSinceEpoch(-1);
    // One day and one millisecond before the epoch, which is 1969-12-30 23:59:59.999 UTC. Rounding
    // toward zero while splitting this into days and milliseconds would land on the wrong day.
    r.completedAt = QDateTime::fromMSecsSinceEpoch(-86'400'001);
    r.savedPath = QStringLiteral("/home/mina/下载/报告 (1).pdf");
    const TransferHistorySqlValues v = toSqlValues(r);
    EXPECT_EQ(std::get<QString>(v[15]), *r.savedPath);
    EXPECT_EQ(std::get<std::int64_t>(v[11]), -1);
    EXPECT_EQ(std::get<std::int64_t>(v[12]), -86'400'001);
    // Decoding the encoded row must give back an equal record, so a new field needs both
    // directions to handle it.
    const std::optional<TransferHistoryRecord> back = fromSqlRow(v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
}

TEST(TransferHistoryRecordTest, TimesReadAsTheLocalWallClockOfEachInstant)
{
    // A zone with summer time, so that winter and summer instants have different offsets.
    const QByteArray previous = qgetenv("TZ");
    // In this zone 1'700'000'000'123 falls in November at an offset of 3600 seconds, and
    // 1'719'000'000'999 in June at 7200, so one fixed offset cannot satisfy both.
    qputenv("TZ", "Europe/Berlin");
    // The C library keeps the zone it has already read; tzset makes it take up the changed
    // variable.
    tzset();
    for (qint64 ms : {qint64(-86'400'001), qint64(-1), qint64(0), qint64(1'700'000'000'123), qint64(1'719'000'000'999)}) {
        TransferHistorySqlValues row = toSqlValues(sample());
        row[12] = std::int64_t(ms);
        const QDateTime read = fromSqlRow(row)->completedAt;
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
        EXPECT_EQ(read.toMSecsSinceEpoch(), ms);
        EXPECT_EQ(read.date(), local.date()) << ms;
        EXPECT_EQ(read.time(), local.time()) << ms;
        EXPECT_EQ(read.offsetFromUtc(), local.offsetFromUtc()) << ms;
    }
    // The environment belongs to the whole process, so the zone is put back for the tests that run
    // later. qgetenv gives an empty array for an unset variable, which is why empty leads to
    // unsetting.
    if (previous.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", previous);
    tzset();
}

// Names are matched whole, with letter case and spaces counting: "PeerToPeer" and "send " with its
// trailing space find nothing, and neither does a null string.
TEST(TransferHistoryRecordTest, EnumerationNamesAreExact)
{
    EXPECT_EQ(_enumByName<TransferHistoryKind>(QStringLiteral("localShare")), TransferHistoryKind::localShare);
    EXPECT_EQ(_enumByName<TransferHistoryKind>(QStringLiteral("PeerToPeer")), std::nullopt);
    EXPECT_EQ(_enumByName<TransferHistoryDirection>(QStringLiteral("send ")), std::nullopt);
    EXPECT_EQ(_enumByName<TransferHistoryResult>(QStringLiteral("success")), TransferHistoryResult::success);
    EXPECT_EQ(_enumByName<TransferHistoryResult>(QString()), std::nullopt);
}

// One column of an otherwise valid row is replaced by value; usable says whether the row must
// still decode.
struct RowCase {
    const char *name;
    int column;
    SqlValue value;
    bool usable;
};

class FromSqlRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(FromSqlRowTest, AppliesTheUnusableRowRules)
{
    const RowCase &c = GetParam();
    TransferHistorySqlValues row = toSqlValues(sample());
    row[std::size_t(c.column)] = c.value;
    // The copying read has to come first, because readSqlRow may take the texts out of the row and
    // leave nothing to compare with.
    const std::optional<TransferHistoryRecord> copied = fromSqlRow(row);
    EXPECT_EQ(copied.has_value(), c.usable) << c.name;
    // The long read's form takes the texts out of the row and gives the same record; a row it
    // refuses leaves the record it was handed as it was.
    TransferHistoryRecord taken;
    taken.id = QStringLiteral("untouched");
    EXPECT_EQ(readSqlRow(row, taken), c.usable) << c.name;
    if (copied)
        EXPECT_EQ(taken, *copied) << c.name;
    else
        EXPECT_EQ(taken.id, QStringLiteral("untouched")) << c.name;
}

// Identifier, enumeration, size, count and time columns must hold exactly the expected type, with
// no conversion: even 3.0 is refused as a time. The folder flag and the optional texts are
// lenient, so a wrong type there reads as file or absent and the row stays usable.
INSTANTIATE_TEST_SUITE_P(
    Rules, FromSqlRowTest,
    ::testing::Values(
        RowCase{"kind letter case", 1, SqlValue(QStringLiteral("PeerToPeer")), false},
        RowCase{"kind unknown", 1, SqlValue(QStringLiteral("cloud")), false},
        RowCase{"kind integer", 1, SqlValue(std::int64_t(0)), false},
        RowCase{"kind null", 1, SqlValue(), false},
        RowCase{"direction letter case", 2, SqlValue(QStringLiteral("Send")), false},
        RowCase{"direction blob", 2, SqlValue(QByteArray("send")), false},
        RowCase{"result unknown", 3, SqlValue(QStringLiteral("ok")), false},
        RowCase{"id integer", 0, SqlValue(std::int64_t(7)), false},
        RowCase{"id null", 0, SqlValue(), false},
        RowCase{"file name blob", 4, SqlValue(QByteArray("a")), false},
        RowCase{"total bytes text", 5, SqlValue(QStringLiteral("12")), false},
        RowCase{"transferred bytes real", 6, SqlValue(1.5), false},
        RowCase{"file count null", 8, SqlValue(), false},
        RowCase{"started text", 11, SqlValue(QStringLiteral("2024-01-01")), false},
        RowCase{"completed real", 12, SqlValue(3.0), false},
        RowCase{"is folder 2 reads as file", 7, SqlValue(std::int64_t(2)), true},
        RowCase{"is folder text reads as file", 7, SqlValue(QStringLiteral("1")), true},
        RowCase{"counterparty blob reads as absent", 9, SqlValue(QByteArray("x")), true},
        RowCase{"failure message null", 14, SqlValue(), true}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "kind
        // letter case" becomes "kind_letter_case". Two case names that differ only in punctuation
        // would collide.
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Both type and value count: the real number 1.0 and the text "1" do not make a folder.
TEST(TransferHistoryRecordTest, IsFolderOnlyForTheIntegerOne)
{
    TransferHistorySqlValues row = toSqlValues(sample());
    row[7] = std::int64_t(1);
    EXPECT_TRUE(fromSqlRow(row)->isFolder);
    for (SqlValue other : {SqlValue(std::int64_t(0)), SqlValue(std::int64_t(2)), SqlValue(QStringLiteral("1")), SqlValue(1.0)}) {
        row[7] = other;
        EXPECT_FALSE(fromSqlRow(row)->isFolder);
    }
}

TEST(TransferHistoryRecordTest, IdentifierForms)
{
    EXPECT_EQ(peerSendHistoryId(QStringLiteral("0f")), QStringLiteral("peer:send:0f"));
    EXPECT_EQ(peerReceiveHistoryId(QStringLiteral("0f")), QStringLiteral("peer:receive:0f"));
    EXPECT_EQ(incomingOfferHistoryId(QStringLiteral("o1")), QStringLiteral("incoming:o1"));
    EXPECT_EQ(localShareHistoryId(QStringLiteral("s"), QStringLiteral("d")), QStringLiteral("local:s:d"));
    // The fixed 4 is the UUID version digit, and [89ab] holds the variant bits of a random UUID.
    const QRegularExpression uuid4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString a = randomHistoryId();
    EXPECT_TRUE(uuid4.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, randomHistoryId());
}
