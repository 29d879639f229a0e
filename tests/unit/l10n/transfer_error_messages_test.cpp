// The error table, the history text rules, and that both follow the language of the moment.
#include "infrastructure/transfer_records/transfer_records.h"
#include "l10n/app_locale_controller.h"
#include "l10n/transfer_error_messages.h"
#include "qstring_printer.h"
#include "support/async_test.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <optional>

namespace wendro::l10n {
namespace {

// Checks how an error code becomes user text, from the plain table through the receiver's and
// sender's variants to the longer history text with its code, retry note and detail. Most checks
// pass one of these two fixed text sets, so they do not depend on the controller's language. The
// calls without a text set read the language of the moment and are tested near the end, with a
// live QML engine and a switch between two calls. Detail shortening is also tested alone, through
// truncateDetail.
const AppLocalizationsEn kEn;
const AppLocalizationsZh kZh;

struct CodeCase {
    const char *code;
    const char *en;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints the
// parameter. The quotes keep an empty code and the trailing blank of "cancelled " visible.
void PrintTo(const CodeCase &c, std::ostream *out)
{
    *out << '"' << c.code << '"';
}

class TransferErrorTable : public ::testing::TestWithParam<CodeCase> {};

// Codes match exactly. "IO", "cancelled " with a trailing blank and the empty string all get the
// general "The operation failed. Try again.", as does the unlisted "timeout". Several codes may
// share a text: integrity_failed, blake3_mismatch and source_hash_conflict read the same.
TEST_P(TransferErrorTable, GivesTheTextOfTheCode)
{
    EXPECT_EQ(transferErrorMessage(kEn, QString::fromUtf8(GetParam().code)), QString::fromUtf8(GetParam().en));
}

// Every listed code, then codes the table does not list.
INSTANTIATE_TEST_SUITE_P(
    Codes, TransferErrorTable,
    ::testing::Values(
        CodeCase{"invalid_input", "The selected content is invalid. Select it again."},
        CodeCase{"invalid_file_metadata", "The selected content is invalid. Select it again."},
        CodeCase{"invalid_folder_metadata", "The selected content is invalid. Select it again."},
        CodeCase{"file_too_large", "The selected content is too large for this device or save location."},
        CodeCase{"archive_failed", "Folder packaging failed. Check available space and try again."},
        CodeCase{"folder_changed", "The folder changed while it was being packed. Select it again before sending."},
        CodeCase{"code_expired", "The connection code expired. Start the transfer again."},
        CodeCase{"code_consumed", "The connection code was already used. Start the transfer again."},
        CodeCase{"code_locked", "Too many connection attempts. Wait, then start the transfer again."},
        CodeCase{"authentication_failed", "Device verification failed. Check the other device and try again."},
        CodeCase{"protocol_mismatch", "The app versions are incompatible. Update both devices to the same version."},
        CodeCase{"peer_out_of_order", "The other device sent its messages out of order, so the transfer was stopped. "
                                      "Try again, and check the other device if it happens again."},
        CodeCase{"size_mismatch", "The file size changed. Select it again before sending."},
        CodeCase{"source_hash_conflict",
                 "Integrity verification failed. Incomplete content was removed; transfer it again."},
        CodeCase{"integrity_failed", "Integrity verification failed. Incomplete content was removed; transfer it again."},
        CodeCase{"blake3_mismatch", "Integrity verification failed. Incomplete content was removed; transfer it again."},
        CodeCase{"network_changed", "The local network connection was interrupted. Make sure both devices are still on "
                                    "the same network and try again."},
        CodeCase{"app_terminated",
                 "Wendro LAN closed unexpectedly during the previous transfer, so it did not finish."},
        CodeCase{"peer_cancelled", "The other device canceled the transfer."},
        CodeCase{"cancelled", "The transfer was canceled and incomplete content was removed."},
        CodeCase{"offer_declined", "The recipient declined the transfer. Nothing was sent."},
        CodeCase{"offer_expired", "The recipient did not answer in time, so the request expired."},
        CodeCase{"incoming_offer_expired", "The offer expired before it was answered. Nothing was received."},
        CodeCase{"not_ready", "The transfer service is not ready. Try again shortly."},
        CodeCase{"disposed", "The transfer service stopped. Reopen this page and try again."},
        CodeCase{"identity_unavailable", "Cannot read the device identity. Check system permissions."},
        CodeCase{"file_access_lost", "File access expired. Select the file again."},
        CodeCase{"file_unreadable", "File access expired. Select the file again."},
        CodeCase{"destination_commit_unsupported",
                 "Folders cannot be saved to the selected location. Choose another location."},
        CodeCase{"destination_commit_failed", "Saving failed. Check the save location for incomplete content."},
        CodeCase{"folder_cleanup_failed",
                 "The transfer was interrupted. Manually remove the incomplete folder from the save location."},
        CodeCase{"file_picker_busy", "A file picker is already open. Finish the current selection first."},
        CodeCase{"folder_picker_busy", "A folder picker is already open. Finish the current selection first."},
        CodeCase{"folder_unreadable", "Cannot read this folder. Check access permissions and try again."},
        CodeCase{"folder_contains_symlink",
                 "The folder contains unsupported symbolic links. Remove them and try again."},
        CodeCase{"peer_discovery_failed", "Cannot browse nearby devices. Check local network permissions."},
        CodeCase{"peer_unavailable", "The receiving device went offline or became busy after preparation. Wait for it "
                                     "to reappear and try again."},
        CodeCase{"receive_destination_unavailable", "The save location is unavailable. Choose it again."},
        CodeCase{"receive_name_unsupported",
                 "The save location's file system cannot hold a name in this content (such as one with : ? * or two "
                 "names that differ only in case). Choose another location, or rename it and try again."},
        CodeCase{"io", "File access failed. Check storage space and permissions."},
        CodeCase{"internal", "The transfer service encountered an error. Try again."},
        CodeCase{"IO", "The operation failed. Try again."}, CodeCase{"", "The operation failed. Try again."},
        CodeCase{"timeout", "The operation failed. Try again."},
        CodeCase{"cancelled ", "The operation failed. Try again."},
        CodeCase{"transferErrorIo", "The operation failed. Try again."}));

TEST(TransferErrorMessageTest, ChineseTexts)
{
    EXPECT_EQ(transferErrorMessage(kZh, QStringLiteral("io")), u"文件读写失败，请检查存储空间和访问权限。");
    EXPECT_EQ(transferErrorMessage(kZh, QStringLiteral("peer_cancelled")), u"对方已取消传输。");
    EXPECT_EQ(transferErrorMessage(kZh, QStringLiteral("peer_out_of_order")),
              u"对方设备未按顺序发送消息，传输已停止。请重试；如再次出现，请检查对方设备。");
    // An unlisted code falls back to a general text in Chinese as well, not to an empty string or
    // the raw code.
    EXPECT_EQ(transferErrorMessage(kZh, QStringLiteral("nope")), u"操作失败，请重试。");
}

// The receiving side reads what happened to its receive for a changed or invalid offer, in its
// own language; every other code reads as the table says.
TEST(TransferErrorMessageTest, TheReceiverReadsWhatHappenedToItsReceive)
{
    // The expected texts are UTF-16 literals, hence fromUtf16 for them and fromLatin1 for the
    // ASCII codes.
    struct Case {
        const char *code;
        const char16_t *en;
        const char16_t *zh;
    };
    const Case changed[] = {
        {"size_mismatch",
         u"The sender's file changed during the transfer. Incomplete content was removed; ask the sender to send it again.",
         u"发送方的文件在传输期间发生了变化，未完成内容已清理，请让对方重新发送。"},
        {"invalid_input", u"The content the other device offered is invalid and was not received.", u"对方发来的内容信息无效，未接收。"},
        {"invalid_file_metadata", u"The content the other device offered is invalid and was not received.",
         u"对方发来的内容信息无效，未接收。"},
        {"invalid_folder_metadata", u"The content the other device offered is invalid and was not received.",
         u"对方发来的内容信息无效，未接收。"},
    };
    for (const Case &c : changed) {
        // Names the code in the failure message, since the assertions in the loop share the same
        // lines for each case.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(incomingTransferErrorMessage(kEn, QString::fromLatin1(c.code)), QString::fromUtf16(c.en));
        EXPECT_EQ(incomingTransferErrorMessage(kZh, QString::fromLatin1(c.code)), QString::fromUtf16(c.zh));
        // Guards the point of the variant: if the table text were ever changed to equal the
        // receiver's text, the two checks above would still pass, but this one would fail.
        EXPECT_NE(incomingTransferErrorMessage(kEn, QString::fromLatin1(c.code)), transferErrorMessage(kEn, QString::fromLatin1(c.code)));
    }
    // The list mixes codes from the table with an empty and an unknown one, so the receiver's
    // variant must also hand the fallback through unchanged.
    for (const char *code : {"source_hash_conflict", "protocol_mismatch", "peer_cancelled", "io", "", "nope"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(incomingTransferErrorMessage(kEn, QString::fromLatin1(code)), transferErrorMessage(kEn, QString::fromLatin1(code)));
        EXPECT_EQ(incomingTransferErrorMessage(kZh, QString::fromLatin1(code)), transferErrorMessage(kZh, QString::fromLatin1(code)));
    }
}

// The sending side reads that a save location that went away is the recipient's; every other
// code reads as the table says, the receiver's own included.
TEST(TransferErrorMessageTest, TheSenderReadsThatTheSaveLocationIsTheRecipients)
{
    const QString code = QStringLiteral("receive_destination_unavailable");
    EXPECT_EQ(outgoingTransferErrorMessage(kEn, code),
              u"The receiving device's save location is unavailable. Ask the recipient to choose it again, then send again.");
    EXPECT_EQ(outgoingTransferErrorMessage(kZh, code), u"接收设备的保存位置不可用，请让对方重新选择保存位置后再发送。");
    // The receiver can act on its own save location, so for it the code keeps the table text, "The
    // save location is unavailable. Choose it again."
    EXPECT_EQ(incomingTransferErrorMessage(kEn, code), transferErrorMessage(kEn, code));
    // size_mismatch is in this list on purpose: it has its own text on the receiving side, while
    // the sender keeps the table's "The file size changed. Select it again before sending."
    for (const char *other : {"receive_name_unsupported", "size_mismatch", "network_changed", "file_access_lost", "", "nope"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(outgoingTransferErrorMessage(kEn, QString::fromLatin1(other)), transferErrorMessage(kEn, QString::fromLatin1(other)));
        EXPECT_EQ(outgoingTransferErrorMessage(kZh, QString::fromLatin1(other)), transferErrorMessage(kZh, QString::fromLatin1(other)));
    }
}

using Failure = peer_transfer::TransferFailure;

// A failure arrives with a raw technical message, here "socket reset by peer". The function
// returns a failure with the same code and retry flag, and the message is looked up from the code,
// so the raw text does not reach the user.
TEST(TransferErrorMessageTest, LocalizedFailureKeepsCodeAndRetryFlagAndReplacesTheRawMessage)
{
    // appL10n without a QML engine: the system language.
    const Failure localized = localizedTransferFailure(
        Failure{QStringLiteral("network_changed"), true, QStringLiteral("socket reset by peer")});
    EXPECT_EQ(localized.code, u"network_changed");
    EXPECT_TRUE(localized.retryable);
    // Both sides read the language of the moment, so the comparison holds on a system of either
    // language.
    EXPECT_EQ(localized.message, transferErrorMessage(QStringLiteral("network_changed")));
    EXPECT_NE(localized.message, u"socket reset by peer");
}

// ---- history texts ------------------------------------------------------------------------------

struct HistoryCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and made of
    // characters GoogleTest accepts there.
    const char *name;
    const char *code;
    // An absent detail and a present but empty one give the same result: no Details part.
    std::optional<QString> detail;
    // Three states. True adds "Resumable", false adds "Cannot retry automatically", and nullopt
    // leaves the part out, so an unknown flag is not shown as a refusal.
    std::optional<bool> retryable;
    const char *en;
    // Null skips the Chinese check, for cases where the English text already shows the rule.
    const char *zh;
};

// Prints the name alone, which keeps the optional fields and long texts out of the test output.
void PrintTo(const HistoryCase &c, std::ostream *out)
{
    *out << c.name;
}

class HistoryText : public ::testing::TestWithParam<HistoryCase> {};

// The text is the table's message followed by a bracket holding code, retry note and detail in
// that order, with absent parts left out. For io, true and " disk\n\tfull " the bracket reads
// "(Error code: io; Resumable; Details: disk full)". The code part stays even when the code is
// empty, giving "(Error code: ; Resumable)".
TEST_P(HistoryText, BuildsTheStoredFailureText)
{
    const HistoryCase &c = GetParam();
    const QString code = QString::fromUtf8(c.code);
    EXPECT_EQ(transferHistoryErrorMessage(kEn, code, c.detail, c.retryable), QString::fromUtf8(c.en));
    if (c.zh) {
        EXPECT_EQ(transferHistoryErrorMessage(kZh, code, c.detail, c.retryable), QString::fromUtf8(c.zh));
    }
}

QString repeated(char c, int n)
{
    return QString(n, QLatin1Char(c));
}

// Exactly as long as the limit, counted in UTF-16 units, so one more unit forces a cut. The string
// one shorter leaves a single free unit, which lets a case place a two-unit character across the
// limit.
const QString kA500 = repeated('a', 500);
const QString kA499 = repeated('a', 499);

// Whitespace in the detail is trimmed and each run becomes one blank before anything else is
// decided. A detail that then equals the table text is dropped as a repetition, in that language
// alone: the padded English sentence for internal disappears from the English result but stays as
// Details in the Chinese one. Blank-only details vanish too. The last case includes U+FEFF, which
// QChar::isSpace does not count as a space, so a collapse built on that test alone would fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryText,
    ::testing::Values(
        HistoryCase{"CodeOnly", "app_terminated", std::nullopt, std::nullopt,
                    "Wendro LAN closed unexpectedly during the previous transfer, so it did not finish. (Error code: "
                    "app_terminated)",
                    "渡格上次意外关闭，传输未完成。（错误码：app_terminated）"},
        HistoryCase{"ResumableWithMultiLineDetail", "io", QStringLiteral(" disk\n\tfull "), true,
                    "File access failed. Check storage space and permissions. (Error code: io; Resumable; Details: "
                    "disk full)",
                    "文件读写失败，请检查存储空间和访问权限。（错误码：io；可断点续传；详情：disk full）"},
        HistoryCase{"NotRetryableDetailEqualToTheTableText", "internal",
                    QStringLiteral("  The transfer service\r\n encountered an error.\u00A0Try again.\n"), false,
                    "The transfer service encountered an error. Try again. (Error code: internal; Cannot retry "
                    "automatically)",
                    "传输服务出现异常，请重试。（错误码：internal；不可自动重试；详情：The transfer service encountered "
                    "an error. Try again.）"},
        HistoryCase{"DetailEqualToTheChineseTextOnlyDropsInChinese", "internal",
                    QStringLiteral("传输服务出现异常，请重试。"), std::nullopt,
                    "The transfer service encountered an error. Try again. (Error code: internal; Details: "
                    "传输服务出现异常，请重试。)",
                    "传输服务出现异常，请重试。（错误码：internal）"},
        HistoryCase{"UnknownCodeWithDetailAndNoRetryFlag", "timeout", QStringLiteral("peer went quiet"), std::nullopt,
                    "The operation failed. Try again. (Error code: timeout; Details: peer went quiet)",
                    "操作失败，请重试。（错误码：timeout；详情：peer went quiet）"},
        HistoryCase{"EmptyCode", "", std::nullopt, true,
                    "The operation failed. Try again. (Error code: ; Resumable)", "操作失败，请重试。（错误码：；可断点续传）"},
        HistoryCase{"WhitespaceOnlyDetail", "io", QStringLiteral(" \t\r\n\u3000\u2028"), false,
                    "File access failed. Check storage space and permissions. (Error code: io; Cannot retry "
                    "automatically)",
                    nullptr},
        HistoryCase{"EmptyDetail", "io", QString(), std::nullopt,
                    "File access failed. Check storage space and permissions. (Error code: io)", nullptr},
        HistoryCase{"OtherWhitespaceCollapses", "io", QStringLiteral("a\u3000\u3000b\u000Bc\u000Cd\u2029e\uFEFFf\u0085g"),
                    std::nullopt,
                    "File access failed. Check storage space and permissions. (Error code: io; Details: a b c d e f g)",
                    nullptr}),
    [](const ::testing::TestParamInfo<HistoryCase> &info) { return std::string(info.param.name); });

// The limit applies to the detail, not to the finished text, so the prefix and the closing bracket
// come on top of the 500 units.
TEST(HistoryTextTest, ADetailOf500UnitsStaysWholeAndOneOf501IsCut)
{
    const QString prefix = QStringLiteral("File access failed. Check storage space and permissions. (Error code: io; Details: ");
    EXPECT_EQ(transferHistoryErrorMessage(kEn, QStringLiteral("io"), kA500, std::nullopt),
              prefix + kA500 + QStringLiteral(")"));
    // The ellipsis is added after the 500 kept units and does not take the place of one, so a
    // shortened detail can be 501 units long.
    EXPECT_EQ(transferHistoryErrorMessage(kEn, QStringLiteral("io"), kA500 + QStringLiteral("b"), std::nullopt),
              prefix + kA500 + QStringLiteral("…)"));
    // Collapsing comes first: 600 units with many blanks can shrink below the limit.
    EXPECT_EQ(transferHistoryErrorMessage(kEn, QStringLiteral("io"), QStringLiteral("x") + repeated(' ', 599) + QStringLiteral("y"),
                                          std::nullopt),
              prefix + QStringLiteral("x y)"));
}

// Detail and expected are QStrings because lengths here are counted in UTF-16 units; an emoji such
// as 😀 counts as two.
struct CutCase {
    const char *name;
    QString detail;
    QString expected;
};

// Prints the name instead of strings of 500 units and more.
void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << c.name;
}

class DetailCut : public ::testing::TestWithParam<CutCase> {};

// The cut never splits a user-perceived character (a grapheme cluster): not a surrogate pair,
// not a letter from its combining marks, not an emoji sequence.
TEST_P(DetailCut, NeverSplitsACharacter)
{
    // Calls the cut directly, without whitespace collapsing or the surrounding text, so the
    // expected value is the bare detail.
    EXPECT_EQ(history_text::truncateDetail(GetParam().detail), GetParam().expected);
}

// When the limit falls inside a character, the cut moves back to where that character starts. With
// 499 letters before 😀, the pair would need units 500 and 501, so it is dropped and 499 letters
// remain; with 498 before it, it ends exactly at 500 and stays. The flag is two surrogate pairs,
// four units, so after 498 letters the limit falls between the pairs and the whole flag goes. A
// single cluster longer than the limit has no earlier boundary to keep, so it is cut at 500 units:
// the e and 499 marks.
INSTANTIATE_TEST_SUITE_P(
    Cuts, DetailCut,
    ::testing::Values(
        CutCase{"Exactly500", kA500, kA500},
        CutCase{"Ascii501", kA500 + QStringLiteral("z"), kA500 + QStringLiteral("…")},
        CutCase{"SurrogatePairAcrossTheLimit", kA499 + QStringLiteral("😀b"), kA499 + QStringLiteral("…")},
        CutCase{"SurrogatePairEndingAtTheLimit", repeated('a', 498) + QStringLiteral("😀b"),
                repeated('a', 498) + QStringLiteral("😀…")},
        CutCase{"CombiningMarkAfterTheLimit", kA499 + QStringLiteral("e\u0301xyz"), kA499 + QStringLiteral("…")},
        CutCase{"FlagAcrossTheLimit", repeated('a', 498) + QStringLiteral("🇨🇳zz"), repeated('a', 498) + QStringLiteral("…")},
        CutCase{"ChineseCharacters", QString(501, QChar(0x6E21)), QString(500, QChar(0x6E21)) + QStringLiteral("…")},
        CutCase{"OneHugeCluster", QStringLiteral("e") + QString(600, QChar(0x0301)),
                QStringLiteral("e") + QString(499, QChar(0x0301)) + QStringLiteral("…")}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// ---- the language of the moment -----------------------------------------------------------------

TEST(TransferErrorLanguageTest, TextsComputedBeforeAndAfterASwitchDiffer)
{
    // This is the process-wide controller, the one the calls without a text set follow.
    auto controller = AppLocaleController::instance();
    QQmlEngine engine;
    // The object reads L10n.homeTitle, so L10n is in use in a live engine during both switches.
    // The LocalizedFailure test above runs without an engine and gets the system language instead.
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Wendro.L10n\nQtObject { property string t: L10n.homeTitle }",
                      QUrl(QStringLiteral("file:///l10n_errors.qml")));
    // Declared after the engine and the component, so it is destroyed before them.
    std::unique_ptr<QObject> page(component.create());
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();

    // Each switch is awaited before the next text is built; otherwise a text could still come out
    // in the previous language.
    test::await(controller->setPreference(AppLocalePreference::simplifiedChinese));
    const QString before = transferHistoryErrorMessage(QStringLiteral("app_terminated"));
    test::await(controller->setPreference(AppLocalePreference::english));
    const QString after = transferHistoryErrorMessage(QStringLiteral("app_terminated"));

    // The result is a finished string, not a binding: before was built in Chinese and keeps that
    // text after the switch to English. A caller that wants the new language has to ask again, as
    // the call for after does.
    EXPECT_EQ(before, u"渡格上次意外关闭，传输未完成。（错误码：app_terminated）");
    EXPECT_EQ(after, u"Wendro LAN closed unexpectedly during the previous transfer, so it did not finish. (Error code: "
                     u"app_terminated)");
    // The plain table lookup follows the switch too, not just the history text.
    EXPECT_EQ(transferErrorMessage(QStringLiteral("io")), u"File access failed. Check storage space and permissions.");
}

} // namespace
} // namespace wendro::l10n
