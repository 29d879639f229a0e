// The rows of the history page: their texts in both languages, the day groups against a fixed
// clock, and how a change of the controller's state reaches the list (in place or by reset).
#include "history_test_support.h"

#include "l10n/app_l10n.h"
#include "l10n/date_patterns.h"
#include "modules/history/controllers/history_controller.h"
#include "modules/history/controllers/history_records_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace wendro;
using namespace wendro::history;
using wendro::test::await;
using wendro::test::spinUntil;

namespace {

const l10n::AppLocalizations &zh() { return l10n::appLocalizationsFor(QStringLiteral("zh")); }
const l10n::AppLocalizations &en() { return l10n::appLocalizationsFor(QStringLiteral("en")); }

TransferHistoryRecord base()
{
    TransferHistoryRecord r;
    r.id = QStringLiteral("row");
    r.kind = TransferHistoryKind::peerToPeer;
    r.direction = TransferHistoryDirection::send;
    r.result = TransferHistoryResult::success;
    r.fileName = QStringLiteral("photo.jpg");
    r.totalBytes = 1000;
    r.transferredBytes = 1000;
    r.counterparty = QStringLiteral("Mina");
    r.counterpartyDetail = QStringLiteral("macOS");
    r.startedAt = QDateTime(QDate(2026, 12, 16), QTime(9, 30));
    r.completedAt = QDateTime(QDate(2026, 12, 16), QTime(9, 31));
    return r;
}

struct SubtitleCase {
    const char *name;
    std::function<void(TransferHistoryRecord &)> edit;
    const char *english;
    const char *chinese;
};

class Subtitle : public ::testing::TestWithParam<SubtitleCase> {};

} // namespace

TEST_P(Subtitle, JoinsItsPartsInBothLanguages)
{
    TransferHistoryRecord record = base();
    GetParam().edit(record);
    EXPECT_EQ(HistoryRecordsModel::_recordSubtitle(record, en()), QString::fromUtf8(GetParam().english));
    EXPECT_EQ(HistoryRecordsModel::_recordSubtitle(record, zh()), QString::fromUtf8(GetParam().chinese));
    // The name a narrow row may cut is the other side's name, where it stands in the subtitle.
    const QString named = record.counterparty.value_or(QString());
    // So is the failure text, which ends it.
    for (const l10n::AppLocalizations *messages : {&en(), &zh()}) {
        HistoryRecordsModel::TextSpan span;
        HistoryRecordsModel::TextSpan failure;
        const QString subtitle = HistoryRecordsModel::_recordSubtitle(record, *messages, &span, &failure);
        const std::optional<QString> failureText = record.result == TransferHistoryResult::failure
                                                       ? HistoryRecordsModel::_visibleFailureMessage(record, *messages)
                                                       : std::nullopt;
        if (failureText) {
            EXPECT_EQ(subtitle.mid(failure.start, failure.length), *failureText) << subtitle.toStdString();
            EXPECT_EQ(failure.start + failure.length, subtitle.size()) << subtitle.toStdString();
        } else {
            EXPECT_EQ(failure, HistoryRecordsModel::TextSpan{}) << subtitle.toStdString();
        }
        if (named.isEmpty()) {
            EXPECT_EQ(span, HistoryRecordsModel::TextSpan{}) << subtitle.toStdString();
            continue;
        }
        ASSERT_GE(span.start, 0) << subtitle.toStdString();
        EXPECT_EQ(subtitle.mid(span.start, span.length), named) << subtitle.toStdString();
    }
}

// A name that spells words of its own sentence is still found where the name stands.
TEST(SubtitleName, IsFoundWhereTheNameStandsWhateverItSpells)
{
    struct Case {
        const char *name;
        bool received;
        bool linkShare;
        const char *language;
        qsizetype start;
    };
    for (const Case &c : {Case{"Sent", false, false, "en", 8}, Case{"to", false, false, "en", 8},
                          Case{"Received from", true, false, "en", 14}, Case{"从", true, false, "zh", 2},
                          Case{"接收", true, false, "zh", 2}, Case{"发送到 A", false, false, "zh", 4},
                          Case{"Link Sharing", false, true, "en", 15}, Case{"链接分享", false, true, "zh", 7}}) {
        TransferHistoryRecord record = base();
        record.counterparty = QString::fromUtf8(c.name);
        if (c.received)
            record.direction = TransferHistoryDirection::receive;
        if (c.linkShare)
            record.kind = TransferHistoryKind::localShare;
        HistoryRecordsModel::TextSpan span;
        const QString subtitle =
            HistoryRecordsModel::_recordSubtitle(record, QByteArray(c.language) == "en" ? en() : zh(), &span);
        EXPECT_EQ(span.start, c.start) << subtitle.toStdString();
        EXPECT_EQ(span.length, record.counterparty->size()) << subtitle.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Subtitle,
    ::testing::Values(
        SubtitleCase{"SentFileHidesThePlatform", [](auto &) {}, "Sent to Mina", "发送到 Mina"},
        SubtitleCase{"SentWithoutName", [](auto &r) { r.counterparty.reset(); }, "Sent", "发送"},
        SubtitleCase{"ReceivedWithEmptyName",
                     [](auto &r) {
                         r.direction = TransferHistoryDirection::receive;
                         r.counterparty = QString();
                     },
                     "Received", "接收"},
        SubtitleCase{"ReceivedFolderOfOneFile",
                     [](auto &r) {
                         r.direction = TransferHistoryDirection::receive;
                         r.isFolder = true;
                         r.fileCount = 1;
                     },
                     "Received from Mina · 1 file", "从 Mina 接收 · 1 个文件"},
        SubtitleCase{"FolderWithoutFiles", [](auto &r) { r.isFolder = true; r.fileCount = 0; }, "Sent to Mina · No files",
                     "发送到 Mina · 0 个文件"},
        SubtitleCase{"FolderOfManyFiles", [](auto &r) { r.isFolder = true; r.fileCount = 42; }, "Sent to Mina · 42 files",
                     "发送到 Mina · 42 个文件"},
        SubtitleCase{"FailureWithCode",
                     [](auto &r) {
                         r.result = TransferHistoryResult::failure;
                         r.totalBytes = 10'000'000;
                         r.transferredBytes = 2'500'000;
                         r.failureCode = QStringLiteral("network_changed");
                         r.failureMessage = QStringLiteral("ignored when there is a code");
                     },
                     "Sent to Mina · Transferred 2.5 MB/10.0 MB · The local network connection was interrupted. Make sure both devices "
                     "are still on the same network and try again.",
                     "发送到 Mina · 已传 2.5 MB/10.0 MB · 局域网连接已中断，请确认双方仍在同一网络后重试。"},
        SubtitleCase{"FailureOfNothingShowsNoBytes",
                     [](auto &r) {
                         r.result = TransferHistoryResult::failure;
                         r.totalBytes = 0;
                         r.transferredBytes = 0;
                         r.failureCode = QStringLiteral("peer_cancelled");
                     },
                     "Sent to Mina · The other device canceled the transfer.", "发送到 Mina · 对方已取消传输。"},
        SubtitleCase{"LinkShareWithClientAndDetail",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterparty = QStringLiteral("Safari");
                         r.counterpartyDetail = QStringLiteral("192.168.1.20");
                     },
                     "Link Sharing · Safari · 192.168.1.20", "链接分享 · Safari · 192.168.1.20"},
        SubtitleCase{"LinkShareWithoutClient",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterparty = QString();
                         r.counterpartyDetail.reset();
                     },
                     "Link Sharing", "链接分享"},
        // A link-share row says the state its download ended in, which the error table does not know.
        SubtitleCase{"LinkShareDownloadCut",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.transferredBytes = 400;
                         r.failureCode = QStringLiteral("interrupted");
                         r.failureMessage = QStringLiteral("The connection was interrupted. Reopen the link to resume.");
                     },
                     "Link Sharing · Mina · Transferred 400 B/1.0 KB · The download connection was interrupted",
                     "链接分享 · Mina · 已传 400 B/1.0 KB · 下载连接中断"},
        SubtitleCase{"LinkShareStoppedInTheOtherLanguage",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.transferredBytes = 400;
                         r.failureCode = QStringLiteral("stopped");
                         r.failureMessage = QStringLiteral("发送端已停止分享");
                     },
                     "Link Sharing · Mina · Transferred 400 B/1.0 KB · The sender stopped sharing",
                     "链接分享 · Mina · 已传 400 B/1.0 KB · 发送端已停止分享"},
        // A link that expired is kept as "stopped" with the expiry's text, in the language of
        // that moment: the row reads as an expiry in either language.
        SubtitleCase{"LinkShareExpired",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.transferredBytes = 400;
                         r.failureCode = QStringLiteral("stopped");
                         r.failureMessage = QStringLiteral("Share expired");
                     },
                     "Link Sharing · Mina · Transferred 400 B/1.0 KB · Share expired",
                     "链接分享 · Mina · 已传 400 B/1.0 KB · 分享已过期"},
        SubtitleCase{"LinkShareExpiredInTheOtherLanguage",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.transferredBytes = 400;
                         r.failureCode = QStringLiteral("stopped");
                         r.failureMessage = QStringLiteral(" 分享已过期 ");
                     },
                     "Link Sharing · Mina · Transferred 400 B/1.0 KB · Share expired",
                     "链接分享 · Mina · 已传 400 B/1.0 KB · 分享已过期"},
        SubtitleCase{"LinkSharePartial",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.transferredBytes = 400;
                         r.failureCode = QStringLiteral("partial");
                     },
                     "Link Sharing · Mina · Transferred 400 B/1.0 KB · Partially sent",
                     "链接分享 · Mina · 已传 400 B/1.0 KB · 部分内容已发送"},
        // A code of the error table keeps its text on a link-share row; a device transfer's
        // "stopped" is no download state.
        SubtitleCase{"LinkShareWithATableCode",
                     [](auto &r) {
                         r.kind = TransferHistoryKind::localShare;
                         r.counterpartyDetail.reset();
                         r.result = TransferHistoryResult::failure;
                         r.totalBytes = 0;
                         r.failureCode = QStringLiteral("io");
                     },
                     "Link Sharing · Mina · File access failed. Check storage space and permissions.",
                     "链接分享 · Mina · 文件读写失败，请检查存储空间和访问权限。"},
        SubtitleCase{"DeviceTransferStoppedIsUnknownToTheTable",
                     [](auto &r) {
                         r.result = TransferHistoryResult::failure;
                         r.totalBytes = 0;
                         r.failureCode = QStringLiteral("stopped");
                     },
                     "Sent to Mina · The operation failed. Try again.", "发送到 Mina · 操作失败，请重试。"}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct FailureTextCase {
    const char *name;
    std::optional<const char *> code;
    std::optional<const char *> message;
    std::optional<const char *> visible; // in English
};

class VisibleFailure : public ::testing::TestWithParam<FailureTextCase> {};

} // namespace

// Without a code, the stored text shows without its error-code part, whichever language it was
// stored in.
TEST_P(VisibleFailure, ComesFromTheCodeOrTheStoredText)
{
    TransferHistoryRecord record = base();
    record.result = TransferHistoryResult::failure;
    const auto text = [](std::optional<const char *> value) -> std::optional<QString> {
        if (!value)
            return std::nullopt;
        return QString::fromUtf8(*value);
    };
    record.failureCode = text(GetParam().code);
    record.failureMessage = text(GetParam().message);
    EXPECT_EQ(HistoryRecordsModel::_visibleFailureMessage(record, en()), text(GetParam().visible));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisibleFailure,
    ::testing::Values(
        FailureTextCase{"TrimmedCode", " io ", "whatever", "File access failed. Check storage space and permissions."},
        FailureTextCase{"EnglishCodePart", std::nullopt,
                        "The network changed. Check the connection and try again. (Error code: network_changed; Resumable)",
                        "The network changed. Check the connection and try again."},
        FailureTextCase{"ChineseCodePart", "  ", "网络已变化，请检查连接后重试。（错误码：network_changed；可断点续传）",
                        "网络已变化，请检查连接后重试。"},
        FailureTextCase{"FirstCodePartToTheEnd", std::nullopt, "Lost. (Error code: io; Details: x (Error code: y)) tail",
                        "Lost."},
        FailureTextCase{"NoCodePart", std::nullopt, "  Plain words  ", "Plain words"},
        FailureTextCase{"CodePartNeedsTheSpace", std::nullopt, "Broken(Error code: io)", "Broken(Error code: io)"},
        // Trimmed first, so the part lacks its space and stays.
        FailureTextCase{"OnlyACodePartAfterTrimming", std::nullopt, " (Error code: io)", "(Error code: io)"},
        FailureTextCase{"OnlyAChineseCodePart", std::nullopt, "（错误码：io）", std::nullopt},
        FailureTextCase{"Nothing", std::nullopt, std::nullopt, std::nullopt},
        FailureTextCase{"BlankText", std::nullopt, " \t ", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HistoryTexts, TimeResultDirectionAndTheAccessibleLabel)
{
    EXPECT_EQ(HistoryRecordsModel::_formatTime(QDateTime(QDate(2026, 3, 4), QTime(7, 5, 59))), QStringLiteral("07:05"));
    EXPECT_EQ(HistoryRecordsModel::_formatTime(QDateTime(QDate(2026, 3, 4), QTime(23, 59))), QStringLiteral("23:59"));
    TransferHistoryRecord record = base();
    EXPECT_EQ(HistoryRecordsModel::accessibleLabel(record, en()), QStringLiteral("Successful, Sent, photo.jpg"));
    record.result = TransferHistoryResult::failure;
    record.direction = TransferHistoryDirection::receive;
    EXPECT_EQ(HistoryRecordsModel::accessibleLabel(record, zh()), QStringLiteral("未完成，接收，photo.jpg"));
}

namespace {

struct DateLabelCase {
    const char *name;
    QDate day;
    QDate today;
    // "today", "yesterday", "MMMd" or "yMMMd".
    const char *expected;
};

class DateLabel : public ::testing::TestWithParam<DateLabelCase> {};

} // namespace

TEST_P(DateLabel, NamesTheDayWithThePatternOfItsYear)
{
    const DateLabelCase &c = GetParam();
    for (const auto *messages : {&en(), &zh()}) {
        const QString label = HistoryRecordsModel::_dateLabel(c.day, c.today, *messages);
        const std::string expected = c.expected;
        if (expected == "today") {
            EXPECT_EQ(label, messages->historyToday());
        } else if (expected == "yesterday") {
            EXPECT_EQ(label, messages->historyYesterday());
        } else {
            const QStringView skeleton = expected == "MMMd" ? l10n::DatePatterns::kMonthDay : l10n::DatePatterns::kYearMonthDay;
            EXPECT_EQ(label, l10n::DatePatterns::format(QDateTime(c.day, QTime(12, 0)), skeleton, messages->localeName()));
            EXPECT_EQ(label.contains(QString::number(c.day.year())), expected == "yMMMd") << label.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DateLabel,
    ::testing::Values(DateLabelCase{"Today", QDate(2026, 12, 16), QDate(2026, 12, 16), "today"},
                      DateLabelCase{"Yesterday", QDate(2026, 12, 15), QDate(2026, 12, 16), "yesterday"},
                      DateLabelCase{"ThreeDaysAgo", QDate(2026, 12, 13), QDate(2026, 12, 16), "MMMd"},
                      DateLabelCase{"NewYearsEveIsYesterdayOnNewYearsDay", QDate(2026, 12, 31), QDate(2027, 1, 1), "yesterday"},
                      DateLabelCase{"TwoDaysBeforeNewYearsDay", QDate(2026, 12, 30), QDate(2027, 1, 1), "yMMMd"},
                      DateLabelCase{"FirstDayOfTheYear", QDate(2027, 1, 1), QDate(2027, 3, 1), "MMMd"},
                      DateLabelCase{"LastYearSameMonth", QDate(2025, 12, 16), QDate(2026, 12, 16), "yMMMd"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HistoryTexts, DateLabelsAreTheLocalesOwnForms)
{
    const QDate today(2026, 12, 16);
    EXPECT_EQ(HistoryRecordsModel::_dateLabel(QDate(2026, 3, 5), today, en()), QStringLiteral("Mar 5"));
    EXPECT_EQ(HistoryRecordsModel::_dateLabel(QDate(2026, 3, 5), today, zh()), QStringLiteral("3月5日"));
    EXPECT_EQ(HistoryRecordsModel::_dateLabel(QDate(2025, 3, 5), today, en()), QStringLiteral("Mar 5, 2025"));
    EXPECT_EQ(HistoryRecordsModel::_dateLabel(QDate(2025, 3, 5), today, zh()), QStringLiteral("2025年3月5日"));
}

namespace {

QStringList idsOf(const QList<TransferHistoryRecord> &records)
{
    QStringList ids;
    for (const TransferHistoryRecord &record : records)
        ids.append(record.id);
    return ids;
}

// The model over a real controller and repository, with the clock fixed at 2027-01-01 00:30.
class ModelTest : public test::HistoryFileFixture {
protected:
    std::shared_ptr<SqliteTransferHistoryRepository> repo = open();
    std::unique_ptr<HistoryController> controller = std::make_unique<HistoryController>(repo);
    HistoryRecordsModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QDateTime now = QDateTime(QDate(2027, 1, 1), QTime(0, 30));

    void SetUp() override
    {
        model.setClock([this] { return now; });
        model.setController(controller.get());
    }
    void TearDown() override
    {
        model.setController(nullptr);
        controller.reset();
        test::drainEvents();
        if (repo->changesOpen()) {
            try {
                await(repo->dispose());
            } catch (...) {
            }
        }
    }

    static TransferHistoryRecord at(const QString &id, QDateTime completedAt,
                                    TransferHistoryResult result = TransferHistoryResult::success)
    {
        TransferHistoryRecord r = base();
        r.id = id;
        r.result = result;
        r.completedAt = completedAt;
        r.startedAt = completedAt.addSecs(-60);
        return r;
    }
    void write(const TransferHistoryRecord &record) { await(repo->upsert(record)); }
    void loadAndWait()
    {
        await(controller->reload());
        test::drainEvents();
    }
    void start()
    {
        test::drainEvents();
        controller->onStart();
        ASSERT_TRUE(spinUntil([&] { return !controller->isLoading(); }));
    }
    QVariant role(int row, int role) const { return model.data(model.index(row), role); }
    QStringList column(int r) const
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out.append(role(row, r).toString());
        return out;
    }
};

} // namespace

// Newest first, one group per local day: across midnight and across the year boundary.
TEST_F(ModelTest, GroupsRowsByLocalDay)
{
    write(at(QStringLiteral("after-midnight"), QDateTime(QDate(2027, 1, 1), QTime(0, 1))));
    write(at(QStringLiteral("before-midnight"), QDateTime(QDate(2026, 12, 31), QTime(23, 59))));
    write(at(QStringLiteral("evening"), QDateTime(QDate(2026, 12, 31), QTime(18, 0))));
    write(at(QStringLiteral("two-days"), QDateTime(QDate(2026, 12, 30), QTime(12, 0))));
    write(at(QStringLiteral("new-year"), QDateTime(QDate(2027, 1, 1), QTime(0, 0))));
    start();
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole),
              (QStringList{QStringLiteral("after-midnight"), QStringLiteral("new-year"), QStringLiteral("before-midnight"),
                           QStringLiteral("evening"), QStringLiteral("two-days")}));
    const QString lastYear = l10n::DatePatterns::format(QDateTime(QDate(2026, 12, 30), QTime(12, 0)),
                                                        l10n::DatePatterns::kYearMonthDay, QStringLiteral("en"));
    EXPECT_EQ(column(HistoryRecordsModel::DayLabelRole),
              (QStringList{QStringLiteral("Today"), QStringLiteral("Today"), QStringLiteral("Yesterday"),
                           QStringLiteral("Yesterday"), lastYear}));
    EXPECT_EQ(lastYear, QStringLiteral("Dec 30, 2026"));
    EXPECT_EQ(column(HistoryRecordsModel::FirstInDayRole),
              (QStringList{QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("true"), QStringLiteral("false"),
                           QStringLiteral("true")}));
    EXPECT_EQ(column(HistoryRecordsModel::LastInDayRole),
              (QStringList{QStringLiteral("false"), QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("true"),
                           QStringLiteral("true")}));
    EXPECT_EQ(column(HistoryRecordsModel::TimeTextRole),
              (QStringList{QStringLiteral("00:01"), QStringLiteral("00:00"), QStringLiteral("23:59"), QStringLiteral("18:00"),
                           QStringLiteral("12:00")}));

    // A day later every label moves on, at the next change of the controller's state.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    now = now.addDays(1);
    controller->selectFilter(1);
    EXPECT_EQ(column(HistoryRecordsModel::DayLabelRole).mid(0, 2), (QStringList{QStringLiteral("Yesterday"), QStringLiteral("Yesterday")}));
    EXPECT_FALSE(changed.isEmpty());
}

// A reload that adds one row inserts it; the other rows keep their delegates.
TEST_F(ModelTest, ANewRowIsInsertedWithoutAReset)
{
    for (int i = 0; i < 50; ++i)
        write(at(QStringLiteral("r%1").arg(i), now.addSecs(-3600 - i * 60)));
    start();
    ASSERT_EQ(model.rowCount(), 50);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy count(&model, &HistoryRecordsModel::countChanged);
    // Newer than every row, on their day.
    write(at(QStringLiteral("newest"), now.addSecs(-3000)));
    ASSERT_TRUE(spinUntil([&] { return model.rowCount() == 51; }));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().at(1).toInt(), 0);
    EXPECT_EQ(inserted.first().at(2).toInt(), 0);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(count.count(), 1);
    // The old first row no longer begins its day: only its grouping roles change.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.first().at(1).toModelIndex().row(), 1);
    EXPECT_EQ(changed.first().at(2).value<QList<int>>(),
              (QList<int>{HistoryRecordsModel::FirstInDayRole, HistoryRecordsModel::LastInDayRole}));
    EXPECT_EQ(role(0, HistoryRecordsModel::RecordIdRole).toString(), QStringLiteral("newest"));
}

// A row rewritten under its identifier (a failure that ends as a success later, say) is updated
// in place when it keeps its position, and a row that moves to the top leaves its place and
// arrives there; nothing resets.
TEST_F(ModelTest, ChangedRowsUpdateInPlaceAndMovedRowsLeaveAndArrive)
{
    for (int i = 0; i < 5; ++i)
        write(at(QStringLiteral("r%1").arg(i), now.addSecs(-3600 - i * 60), TransferHistoryResult::failure));
    start();
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    write(at(QStringLiteral("r2"), now.addSecs(-3600 - 2 * 60)));
    ASSERT_TRUE(spinUntil([&] { return role(2, HistoryRecordsModel::IsSuccessRole).toBool(); }));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changed.first().at(1).toModelIndex().row(), 2);

    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    write(at(QStringLiteral("r4"), now.addSecs(-60)));
    ASSERT_TRUE(spinUntil([&] { return role(0, HistoryRecordsModel::RecordIdRole).toString() == QStringLiteral("r4"); }));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().at(1).toInt(), 4);
    EXPECT_EQ(removed.first().at(2).toInt(), 4);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().at(1).toInt(), 0);
    EXPECT_EQ(inserted.first().at(2).toInt(), 0);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole),
              (QStringList{QStringLiteral("r4"), QStringLiteral("r0"), QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}));
}

// A filter on a long list changes the rows between its first and last difference at once; a
// filter or a reload that drops a few rows removes just those. Nothing resets.
TEST_F(ModelTest, FiltersChangeTheRowsInPlace)
{
    for (int i = 0; i < 300; ++i)
        write(at(QStringLiteral("r%1").arg(i), now.addSecs(-i * 60),
                 i % 2 == 0 || i < 4 ? TransferHistoryResult::success : TransferHistoryResult::failure));
    start();
    ASSERT_EQ(model.rowCount(), 300);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    controller->selectFilter(1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.rowCount(), 152);
    // More separate runs than the limit: the five rows on top stay, the rest goes and comes.
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().at(1).toInt(), 5);
    EXPECT_EQ(removed.first().at(2).toInt(), 299);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().at(1).toInt(), 5);
    EXPECT_EQ(inserted.first().at(2).toInt(), 151);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole), idsOf(controller->visibleRecords(false)));

    controller->selectFilter(0);
    EXPECT_EQ(model.rowCount(), 300);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole), idsOf(controller->visibleRecords(false)));
    model.setApplySearch(true);
    removed.clear();
    controller->updateSearchQuery(QStringLiteral("photo"));
    EXPECT_EQ(model.rowCount(), 300);
    EXPECT_EQ(removed.count(), 0);
    write([&] {
        TransferHistoryRecord r = at(QStringLiteral("r1"), now.addSecs(-60));
        r.fileName = QStringLiteral("other.txt");
        return r;
    }());
    ASSERT_TRUE(spinUntil([&] { return model.rowCount() == 299; }));
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.first().at(1).toInt(), 1);
}

// Past the rows worked out at once, the rows are chosen and compared on a worker: a search
// typed key by key waits for the last key and reaches the rows once, in place; a filter chosen
// while a search text waits is worked out with it; the rows always end as the controller's.
TEST_F(ModelTest, ALongHistoryChangesOnAWorkerAndInPlace)
{
    const int count = 6000;
    static_assert(HistoryRecordsModel::kInlineRows < 6000);
    await(repo->loadAll());
    shell(QStringLiteral("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                         "INSERT INTO transfer_history SELECT 'r' || i, 'peerToPeer', 'send', "
                         "CASE WHEN i % 3 = 0 THEN 'failure' ELSE 'success' END, 'file ' || i || '.txt', 10, 10, 0, 1, "
                         "'Desk', 'Windows', %2 - i * 1000 - 500, %2 - i * 1000, NULL, NULL, 0, NULL FROM n; COMMIT;")
              .arg(count)
              .arg(now.toMSecsSinceEpoch()));
    start();
    ASSERT_TRUE(spinUntil([&] { return model.rowCount() == count; }));
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy updated(&model, &HistoryRecordsModel::updated);
    model.setApplySearch(true);

    // "file 12" and what follows it: typed at once, the rows change once, after the last key.
    for (const QString &text : {QStringLiteral("f"), QStringLiteral("file 1"), QStringLiteral("FILE 12")})
        controller->updateSearchQuery(text);
    EXPECT_EQ(model.rowCount(), count);
    EXPECT_TRUE(model.isUpdatePending());
    ASSERT_TRUE(spinUntil([&] { return updated.count() == 1; }));
    EXPECT_FALSE(model.isUpdatePending());
    const QStringList expected = idsOf(controller->visibleRecords(true));
    // 12, 120 to 129 and 1200 to 1299.
    EXPECT_EQ(expected.size(), 111);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole), expected);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(removed.count(), 1);

    // A filter while the next search text waits.
    controller->updateSearchQuery(QStringLiteral("file 1"));
    ASSERT_TRUE(spinUntil([&] { return model.isUpdatePending() && updated.count() == 1; }));
    controller->selectFilter(2);
    ASSERT_TRUE(spinUntil([&] { return !model.isUpdatePending(); }));
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole), idsOf(controller->visibleRecords(true)));
    for (int row = 0; row < model.rowCount(); ++row)
        ASSERT_FALSE(role(row, HistoryRecordsModel::IsSuccessRole).toBool()) << row;

    // And back to every row, grouped as before.
    controller->updateSearchQuery(QString());
    controller->selectFilter(0);
    ASSERT_TRUE(spinUntil([&] { return !model.isUpdatePending() && model.rowCount() == count; }));
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole), idsOf(controller->visibleRecords(false)));
    EXPECT_EQ(reset.count(), 0);
}

// The empty list, and back.
TEST_F(ModelTest, NoRowsAndTheFirstRows)
{
    start();
    EXPECT_EQ(model.rowCount(), 0);
    QSignalSpy count(&model, &HistoryRecordsModel::countChanged);
    write(at(QStringLiteral("one"), now.addSecs(-60)));
    ASSERT_TRUE(spinUntil([&] { return model.count() == 1; }));
    EXPECT_EQ(count.count(), 1);
    EXPECT_TRUE(role(0, HistoryRecordsModel::FirstInDayRole).toBool());
    EXPECT_TRUE(role(0, HistoryRecordsModel::LastInDayRole).toBool());
    EXPECT_EQ(role(0, HistoryRecordsModel::SizeTextRole).toString(), QStringLiteral("1.0 KB"));
    model.setController(nullptr);
    EXPECT_EQ(model.count(), 0);
}

namespace {

// What a row shows of its record and day group, as one text to compare.
QString shownRow(const QString &id, const QString &fileName, bool success, const QString &dayLabel, bool first, bool last)
{
    return QStringLiteral("%1|%2|%3|%4|%5%6")
        .arg(id, fileName, success ? QStringLiteral("ok") : QStringLiteral("failed"), dayLabel,
             first ? QStringLiteral("first") : QString(), last ? QStringLiteral("last") : QString());
}

// The rows the list should show for `records`, newest first: their texts and the day groups
// taken from their completion dates, against the model's day `today`.
QStringList expectedRows(const QList<TransferHistoryRecord> &records, QDate today)
{
    QStringList rows;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QDate day = records[i].completedAt.date();
        const bool first = i == 0 || records[i - 1].completedAt.date() != day;
        const bool last = i + 1 == records.size() || records[i + 1].completedAt.date() != day;
        rows.append(shownRow(records[i].id, records[i].fileName, records[i].result == TransferHistoryResult::success,
                             HistoryRecordsModel::_dateLabel(day, today, en()), first, last));
    }
    return rows;
}

// A row written through the sqlite3 shell, without a change event: the next event's quick look
// reads it along with the row that caused the event.
QString insertRowSql(const TransferHistoryRecord &r)
{
    return QStringLiteral("INSERT OR REPLACE INTO transfer_history VALUES ('%1', 'peerToPeer', 'send', '%2', '%3', 10, 10, 0, 1, "
                          "'Desk', 'Windows', %4, %5, NULL, NULL, 0, NULL);")
        .arg(r.id, r.result == TransferHistoryResult::success ? QStringLiteral("success") : QStringLiteral("failure"),
             r.fileName)
        .arg(r.completedAt.toMSecsSinceEpoch() - 500)
        .arg(r.completedAt.toMSecsSinceEpoch());
}

struct PrependCase {
    const char *name;
    // The held rows: 'r1' completed at `top`, each next one a second earlier.
    int held;
    QDateTime top;
    int filter;
    const char *search;
    // Written by the shell before the row whose write tells of the change, at the given times.
    std::function<QString(const QDateTime &top)> quietly;
    // The row that tells of the change.
    const char *fileName;
    QDateTime arrival;
    TransferHistoryResult result;
    // The new row is on the list before the controller's records hold it.
    bool ahead;
};

// Every list the model settled on while the rows arrived, as expectedRows writes them, and
// whether it showed one of them while the controller's records did not hold it yet.
struct SettledLists {
    std::vector<QStringList> lists;
    bool showedAhead = false;
};

class PrependedRows : public ModelTest, public ::testing::WithParamInterface<PrependCase> {
public:
    using ModelTest::at;

protected:
    void seed(int count, const QDateTime &top)
    {
        await(repo->loadAll());
        shell(QStringLiteral("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                             "INSERT INTO transfer_history SELECT 'r' || i, 'peerToPeer', 'send', "
                             "CASE WHEN i % 3 = 0 THEN 'failure' ELSE 'success' END, 'file ' || i || '.txt', 10, 10, 0, 1, "
                             "'Desk', 'Windows', %2 - (i - 1) * 1000 - 500, %2 - (i - 1) * 1000, NULL, NULL, 0, NULL FROM n; COMMIT;")
                  .arg(count)
                  .arg(top.toMSecsSinceEpoch()));
    }
    QStringList shownRows() const
    {
        QStringList rows;
        for (int row = 0; row < model.rowCount(); ++row)
            rows.append(shownRow(role(row, HistoryRecordsModel::RecordIdRole).toString(),
                                 role(row, HistoryRecordsModel::FileNameRole).toString(),
                                 role(row, HistoryRecordsModel::IsSuccessRole).toBool(),
                                 role(row, HistoryRecordsModel::DayLabelRole).toString(),
                                 role(row, HistoryRecordsModel::FirstInDayRole).toBool(),
                                 role(row, HistoryRecordsModel::LastInDayRole).toBool()));
        return rows;
    }
    // Records every list the model settles on from now on, until the test ends: when a change
    // reached the rows, and when the controller's records changed and nothing is left to do.
    void watch(const QStringList &newIds)
    {
        loading = std::make_unique<QSignalSpy>(controller.get(), &HistoryController::isLoadingChanged);
        watching.push_back(QObject::connect(controller.get(), &HistoryController::recordsChanged, &model, [this] {
            if (!model.isUpdatePending())
                settled.lists.push_back(shownRows());
        }));
        watching.push_back(QObject::connect(&model, &HistoryRecordsModel::updated, &model, [this, newIds] {
            settled.lists.push_back(shownRows());
            const QStringList held = idsOf(controller->records());
            for (const QString &id : newIds) {
                if (column(HistoryRecordsModel::RecordIdRole).contains(id) && !held.contains(id))
                    settled.showedAhead = true;
            }
        }));
    }
    void TearDown() override
    {
        for (const QMetaObject::Connection &connection : watching)
            QObject::disconnect(connection);
        ModelTest::TearDown();
    }
    // Until `loads` loads of every row have ended since watch() (none: the state as it is) and
    // the model shows the controller's state.
    void settle(int loads = 0)
    {
        if (loads > 0)
            ASSERT_TRUE(spinUntil([&] { return loading && loading->count() >= 2 * loads; }, 10000));
        ASSERT_TRUE(spinUntil([&] {
            return !controller->isLoading() && !model.isUpdatePending()
                && column(HistoryRecordsModel::RecordIdRole) == idsOf(controller->visibleRecords(model.applySearch()));
        }, 10000));
        test::drainEvents();
    }

    SettledLists settled;
    std::unique_ptr<QSignalSpy> loading;
    std::vector<QMetaObject::Connection> watching;
};

} // namespace

// New rows that go on top are on the list before the controller's records hold them, exactly
// as the controller's records show them after: only those of the filter and search, with the
// day groups right. Rows that change or move with them wait for the records. Every list the
// model settles on meanwhile is the final one.
TEST_P(PrependedRows, AreShownAheadOfTheRecordsAsTheRecordsShowThem)
{
    const PrependCase &c = GetParam();
    seed(c.held, c.top);
    start();
    model.setApplySearch(true);
    controller->selectFilter(c.filter);
    controller->updateSearchQuery(QString::fromUtf8(c.search));
    settle();
    if (c.quietly)
        shell(c.quietly(c.top));
    watch({QStringLiteral("new")});
    TransferHistoryRecord arrival = at(QStringLiteral("new"), c.arrival, c.result);
    arrival.fileName = QString::fromUtf8(c.fileName);
    write(arrival);
    settle(1);

    const QStringList final = shownRows();
    EXPECT_EQ(final, expectedRows(controller->visibleRecords(true), model.today()));
    EXPECT_EQ(final.size(), model.rowCount());
    EXPECT_EQ(settled.showedAhead, c.ahead);
    ASSERT_FALSE(settled.lists.empty());
    for (std::size_t i = 0; i < settled.lists.size(); ++i)
        EXPECT_EQ(settled.lists[i], final) << "list " << i << " of " << settled.lists.size();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrependedRows,
    ::testing::Values(
        // The clock says 2027-01-01 00:30.
        PrependCase{"OnTheDayOfTheTopRow", 50, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "", nullptr, "a.bin",
                    QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        PrependCase{"OnTheDayOfTheTopRowOfALongHistory", 6000, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "", nullptr,
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        PrependCase{"StartsANewDay", 50, QDateTime(QDate(2026, 12, 31), QTime(23, 0)), 0, "", nullptr, "a.bin",
                    QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        PrependCase{"StartsANewDayOnALongHistory", 6000, QDateTime(QDate(2026, 12, 31), QTime(23, 0)), 0, "", nullptr,
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        // With a failure and a success new, the success filter shows the success alone.
        PrependCase{"UnderAFilter", 6000, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 1, "",
                    [](const QDateTime &top) {
                        return insertRowSql(PrependedRows::at(QStringLiteral("quiet"), top.addSecs(240), TransferHistoryResult::failure));
                    },
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        PrependCase{"AllFilteredOut", 50, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 2, "", nullptr, "a.bin",
                    QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, false},
        // "file 1" finds r1, r10 to r19 and so on; of the two new rows only one has it.
        PrependCase{"UnderASearch", 6000, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "FILE 1",
                    [](const QDateTime &top) {
                        TransferHistoryRecord other = PrependedRows::at(QStringLiteral("quiet"), top.addSecs(240));
                        other.fileName = QStringLiteral("notes.txt");
                        return insertRowSql(other);
                    },
                    "new file 1.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, true},
        // The top row rewritten as a failure along with the new row: both change together.
        PrependCase{"WithTheTopRowRewritten", 6000, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "",
                    [](const QDateTime &) {
                        return QStringLiteral("UPDATE transfer_history SET result = 'failure' WHERE id = 'r1';");
                    },
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, false},
        // An older row finished again, newer than the top, along with the new row: it moves.
        PrependCase{"WithAnOlderRowMovingToTheTop", 6000, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "",
                    [](const QDateTime &top) {
                        return QStringLiteral("UPDATE transfer_history SET completed_at_ms = %1 WHERE id = 'r40';")
                            .arg(top.addSecs(240).toMSecsSinceEpoch());
                    },
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, false},
        PrependCase{"WithAShortHistoryRowMovingToTheTop", 50, QDateTime(QDate(2027, 1, 1), QTime(0, 20)), 0, "",
                    [](const QDateTime &top) {
                        return QStringLiteral("UPDATE transfer_history SET completed_at_ms = %1 WHERE id = 'r40';")
                            .arg(top.addSecs(240).toMSecsSinceEpoch());
                    },
                    "a.bin", QDateTime(QDate(2027, 1, 1), QTime(0, 25)), TransferHistoryResult::success, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A second row that arrives while the first one's records are still being merged and worked
// out: every list the model settles on is the final one without the rows yet to arrive, and
// the model ends as the controller's records.
TEST_F(PrependedRows, ArriveWhileThePreviousOnesAreStillMerged)
{
    const QDateTime top(QDate(2027, 1, 1), QTime(0, 0));
    seed(6000, top);
    start();
    settle();
    const QStringList before = column(HistoryRecordsModel::RecordIdRole);
    const QStringList arriving{QStringLiteral("new-b"), QStringLiteral("new-a")};
    watch(arriving);
    write(at(QStringLiteral("new-a"), top.addSecs(60)));
    ASSERT_TRUE(spinUntil([&] { return role(0, HistoryRecordsModel::RecordIdRole).toString() == QStringLiteral("new-a"); }));
    EXPECT_TRUE(settled.showedAhead);
    write(at(QStringLiteral("new-b"), top.addSecs(120)));
    settle(2);

    const QStringList final = shownRows();
    EXPECT_EQ(final, expectedRows(controller->visibleRecords(false), model.today()));
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole).mid(0, 2), arriving);
    EXPECT_EQ(column(HistoryRecordsModel::RecordIdRole).mid(2), before);
    const QList<TransferHistoryRecord> visible = controller->visibleRecords(false);
    for (std::size_t i = 0; i < settled.lists.size(); ++i) {
        // The list as it should be with only the rows arrived so far.
        QList<TransferHistoryRecord> arrived;
        for (const TransferHistoryRecord &record : visible) {
            if (!arriving.contains(record.id) || settled.lists[i].join(u'\n').contains(record.id + u'|'))
                arrived.append(record);
        }
        EXPECT_EQ(settled.lists[i], expectedRows(arrived, model.today())) << "list " << i << " of " << settled.lists.size();
    }
}
