// The platform channel's envelope: argument readers, method and operation dispatch, result and
// failure maps, tokens and the close sequence.
#include "platform_test_support.h"

#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_result.h"
#include "host/receive/linux_receive_service.h"

#include <QRegularExpression>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

// One row of a reader table. The error is only the start of the expected message, since
// checkReader adds the key name "k" to it.
struct ReaderCase {
    const char *name;
    ChannelValue value; // null means absent
    bool accepted;
    const char16_t *error; // message prefix when refused
};

// A null value leaves the key out altogether, so the "absent" rows test a missing key and not a
// key holding null.
ChannelMap withKey(const ChannelValue &value)
{
    ChannelMap map;
    if (!value.isNull())
        map.insert(QStringLiteral("k"), value);
    return map;
}

// Runs the call and returns the refusal message, or nothing when the call went through. It also
// checks that each refusal is a non-retryable invalid_input. Another exception type is not caught
// here and fails the test.
std::optional<QString> refusal(const std::function<void()> &read)
{
    try {
        read();
    } catch (const StablePlatformError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("invalid_input"));
        EXPECT_FALSE(error.retryable());
        return error.message();
    }
    return std::nullopt;
}

// Runs one row: an accepted value must not throw, and a refused one must throw the row's prefix
// followed by "k", such as "Platform operation field is missing: k".
void checkReader(const ReaderCase &c, const std::function<void(const ChannelMap &)> &read)
{
    SCOPED_TRACE(c.name);
    const std::optional<QString> refused = refusal([&] { read(withKey(c.value)); });
    if (c.accepted) {
        // The text after << is evaluated only when the check fails, and then the optional holds a
        // message, so it is not read while empty.
        EXPECT_FALSE(refused.has_value()) << refused->toStdString();
    } else {
        // Stops this row before the optional is read. It returns from checkReader only, so the
        // caller's loop goes on with the next row.
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused, QString::fromUtf16(c.error) + QStringLiteral("k"));
    }
}

} // namespace

TEST(PlatformArgumentsTest, RequiredStringTable)
{
    // A blank text passes because nothing is trimmed, while an empty one counts as missing. Other
    // types are refused and not converted: the number 1 does not become "1".
    const ReaderCase cases[] = {
        {"text", QStringLiteral("a"), true, nullptr},
        {"blank", QStringLiteral(" "), true, nullptr},
        {"absent", ChannelValue(), false, u"Platform operation field is missing: "},
        {"empty", QString(), false, u"Platform operation field is missing: "},
        {"integer", 1, false, u"Platform operation field is missing: "},
        {"bool", true, false, u"Platform operation field is missing: "},
        {"bytes", QByteArray("a"), false, u"Platform operation field is missing: "},
    };
    for (const ReaderCase &c : cases)
        checkReader(c, [](const ChannelMap &m) { PlatformArguments::requiredString(m, QStringLiteral("k")); });
}

TEST(PlatformArgumentsTest, RequiredBytesTable)
{
    // Unlike strings, empty bytes are a valid value, both as a buffer and as a list. List entries
    // must be numbers from 0 to 255; 256 and -1 are refused instead of being wrapped into a byte.
    const ReaderCase cases[] = {
        {"buffer", QByteArray("\x01\x02", 2), true, nullptr},
        {"empty buffer", QByteArray(), true, nullptr},
        {"byte list", ChannelList{0, 255, 7}, true, nullptr},
        {"empty list", ChannelList{}, true, nullptr},
        {"list with 256", ChannelList{1, 256}, false, u"Platform operation bytes are missing: "},
        {"list with -1", ChannelList{-1}, false, u"Platform operation bytes are missing: "},
        {"list with text", ChannelList{QStringLiteral("a")}, false, u"Platform operation bytes are missing: "},
        {"absent", ChannelValue(), false, u"Platform operation bytes are missing: "},
        {"text", QStringLiteral("ab"), false, u"Platform operation bytes are missing: "},
    };
    for (const ReaderCase &c : cases)
        checkReader(c, [](const ChannelMap &m) { PlatformArguments::requiredBytes(m, QStringLiteral("k")); });

    // The table only shows that lists are accepted, so this checks the conversion too. Values
    // above 127 must keep their bits, and the length of 3 is needed because the first expected
    // byte is zero.
    ChannelMap list{{QStringLiteral("k"), ChannelList{0, 128, 255}}};
    EXPECT_EQ(PlatformArguments::requiredBytes(list, QStringLiteral("k")), QByteArray("\x00\x80\xff", 3));
}

TEST(PlatformArgumentsTest, OptionalStringBoolAndListTables)
{
    // Optional means the key may be left out. A key that is present must still hold non-empty
    // text, so an empty string is an error and not the same as absent.
    const ReaderCase strings[] = {
        {"absent", ChannelValue(), true, nullptr},
        {"text", QStringLiteral("x"), true, nullptr},
        {"empty", QString(), false, u"平台操作字段无效："},
        {"number", 3, false, u"平台操作字段无效："},
    };
    for (const ReaderCase &c : strings)
        checkReader(c, [](const ChannelMap &m) { PlatformArguments::optionalString(m, QStringLiteral("k")); });

    // Only real bools count; the text "true" and the number 1 are refused rather than converted.
    const ReaderCase bools[] = {
        {"absent", ChannelValue(), true, nullptr},
        {"false", false, true, nullptr},
        {"text", QStringLiteral("true"), false, u"平台操作布尔字段无效："},
        {"integer 1", 1, false, u"平台操作布尔字段无效："},
    };
    for (const ReaderCase &c : bools)
        checkReader(c, [](const ChannelMap &m) { PlatformArguments::optionalBool(m, QStringLiteral("k"), true); });
    // The last argument is the value for a missing key. With the default set to true, an explicit
    // false still has to come back as false.
    EXPECT_TRUE(PlatformArguments::optionalBool({}, QStringLiteral("k"), true));
    EXPECT_FALSE(PlatformArguments::optionalBool(withKey(false), QStringLiteral("k"), true));

    // The list itself is required but may be empty. One entry of another type makes the whole list
    // invalid; it is not skipped.
    const ReaderCase lists[] = {
        {"texts", ChannelList{QStringLiteral("a"), QStringLiteral("b")}, true, nullptr},
        {"empty list", ChannelList{}, true, nullptr},
        {"absent", ChannelValue(), false, u"平台操作列表字段缺失："},
        {"mixed", ChannelList{QStringLiteral("a"), 1}, false, u"平台操作列表字段缺失："},
        {"text", QStringLiteral("a"), false, u"平台操作列表字段缺失："},
    };
    for (const ReaderCase &c : lists)
        checkReader(c, [](const ChannelMap &m) { PlatformArguments::requiredStrings(m, QStringLiteral("k")); });
}

TEST(PlatformArgumentsTest, IntegralNumbers)
{
    EXPECT_EQ(PlatformArguments::integralNumber(5), 5);
    // A double is accepted when it has no fraction, so 5.0 reads as 5 while 1.5 below gives no
    // value.
    EXPECT_EQ(PlatformArguments::integralNumber(5.0), 5);
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not
    // fit a signed 64-bit literal.
    EXPECT_EQ(PlatformArguments::integralNumber(-9223372036854775807LL - 1), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(PlatformArguments::integralNumber(1.5));
    // This double is exactly 2^63, one more than the largest 64-bit integer. It has no fraction,
    // so only a range check can refuse it, and converting it without that check would be undefined
    // behaviour.
    EXPECT_FALSE(PlatformArguments::integralNumber(9223372036854775808.0));
    EXPECT_FALSE(PlatformArguments::integralNumber(std::nan("")));
    EXPECT_FALSE(PlatformArguments::integralNumber(QStringLiteral("5")));
    // A bool must not pass as the number 1, even though C++ would convert it without complaint.
    EXPECT_FALSE(PlatformArguments::integralNumber(true));
    EXPECT_FALSE(PlatformArguments::integralNumber(ChannelValue()));
}

TEST(NameRulesTest, Table)
{
    // One table serves three rules, and the rule number picks the function called in the loop.
    // Each rule has its own error text, except that a path also reports the file name error when
    // one of its segments is bad.
    struct Case {
        const char16_t *input;
        int rule; // 0 file name, 1 relative path, 2 id
        const char16_t *error; // null when accepted
    };
    const char16_t *badName = u"The destination file name is invalid.";
    const char16_t *badPath = u"文件夹相对路径无效。";
    // Names are not trimmed, so " a " is kept as it is, and "..." is allowed while "." and ".."
    // are not. A path that is empty, contains a backslash, or starts or ends with a slash gets the
    // path error. "a//b", "./a" and "a/.." fail on a segment and get the file name error. An ID
    // needs exactly 32 hex digits: the last two rows have 31 characters, and 32 with a "g".
    const Case cases[] = {
        {u" a ", 0, nullptr},          {u"...", 0, nullptr},         {u"  ", 0, badName},
        {u"\n", 0, badName},           {u".", 0, badName},           {u"..", 0, badName},
        {u"a/b", 0, badName},          {u"a\\b", 0, badName},        {u"a/b/c.txt", 1, nullptr},
        {u"/a", 1, badPath},           {u"a/", 1, badPath},          {u"a\\b", 1, badPath},
        {u"", 1, badPath},             {u"a//b", 1, badName},        {u"./a", 1, badName},
        {u"a/..", 1, badName},         {u"0123456789abcdefABCDEF0123456789", 2, nullptr},
        {u"0123456789abcdef0123456789abcde", 2, u"The file ID is invalid."},
        {u"0123456789abcdef0123456789abcdeg", 2, u"The file ID is invalid."},
    };
    for (const Case &c : cases) {
        const QString input = QString::fromUtf16(c.input);
        SCOPED_TRACE(input.toStdString());
        // The returned value is checked inside the callback, because refusal passes on only the
        // error. Names and paths come back unchanged, while an ID comes back in lower case.
        const std::optional<QString> refused = refusal([&] {
            if (c.rule == 0)
                EXPECT_EQ(NameRules::safeFileName(input), input);
            else if (c.rule == 1)
                EXPECT_EQ(NameRules::safeRelativePath(input), input);
            else
                EXPECT_EQ(NameRules::safeFileID(input), input.toLower());
        });
        if (c.error)
            EXPECT_EQ(refused, QString::fromUtf16(c.error));
        else
            EXPECT_FALSE(refused.has_value());
    }
    // This case cannot be a table row: fromUtf16 stops at the first zero, so the character has to
    // be appended to the QString.
    EXPECT_TRUE(refusal([] { NameRules::safeFileName(QStringLiteral("a") + QChar(u'\0')); }).has_value());
}

TEST(PlatformTokenTest, FormatAndFailure)
{
    // Each character carries 6 bits, so 32 characters are 192 bits or 24 random bytes. As 24
    // divides by 3, base64 needs no "=" padding, and the pattern allows none.
    const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{32}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString token = PlatformToken::newToken();
        EXPECT_TRUE(shape.match(token).hasMatch()) << token.toStdString();
        seen.insert(token);
    }
    // A set drops duplicates, so 200 entries left means that no token was repeated.
    EXPECT_EQ(seen.size(), 200);

    // Bytes whose standard base64 holds "+" and "/" come out URL-safe.
    auto fixed = [](unsigned char *buffer, int length) {
        // Three bytes of 0xFB split into the 6-bit groups 62, 63, 47 and 59, which are "-", "_",
        // "v" and "7" in the URL-safe alphabet. The 24 bytes hold eight such groups of three,
        // hence the eight repeats expected below.
        std::memset(buffer, 0xFB, static_cast<size_t>(length));
        return true;
    };
    EXPECT_EQ(PlatformToken::newToken(fixed), QStringLiteral("-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7"));

    try {
        // When the random source reports failure the call must throw. Returning a token would mean
        // building it from a buffer that was never filled.
        PlatformToken::newToken([](unsigned char *, int) { return false; });
        FAIL() << "no error";
    } catch (const StablePlatformError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("internal"));
        EXPECT_EQ(error.message(), QStringLiteral("A secure platform token could not be generated."));
    }
}

TEST(PlatformResultTest, FailureMapShape)
{
    const ChannelMap failure = PlatformResult::failure(StablePlatformError::invalidInput(QStringLiteral("m")));
    // The order is part of the check, because keys() is compared as a list. The five fields that a
    // success map also has come first, and the error code and message are added at the end.
    const QStringList keys{QStringLiteral("bytes"), QStringLiteral("retryable"), QStringLiteral("tempWriteSucceeded"),
                           QStringLiteral("tempFsyncSucceeded"), QStringLiteral("providerCommitSucceeded"),
                           QStringLiteral("errorCode"), QStringLiteral("message")};
    EXPECT_EQ(failure.keys(), keys);
    EXPECT_TRUE(failure.value(QStringLiteral("bytes")).isBytes());
    // The field is present and has the bytes type even though there is no data, so a reader need
    // not treat a failure map differently when it reads "bytes".
    EXPECT_TRUE(failure.value(QStringLiteral("bytes")).toBytes().isEmpty());
    for (const char *flag : {"retryable", "tempWriteSucceeded", "tempFsyncSucceeded", "providerCommitSucceeded"}) {
        EXPECT_TRUE(failure.value(QString::fromLatin1(flag)).isBool());
        EXPECT_FALSE(failure.value(QString::fromLatin1(flag)).toBool());
    }
    EXPECT_EQ(errorCode(failure), QStringLiteral("invalid_input"));
    EXPECT_EQ(message(failure), QStringLiteral("m"));
    // A success map has the same first five keys and neither errorCode nor message, which is why
    // the tests can use a missing errorCode as the sign of success.
    EXPECT_EQ(PlatformResult::success().keys(), keys.mid(0, 5));
}

// The receive side as the program builds it: the receive kinds are answered by it.
const PlatformFixture::ReceiveServiceFactory kLinuxReceiveService = [](ReceiveServiceHost &host) {
    return std::make_unique<LinuxReceiveService>(host);
};

TEST(PlatformDispatchTest, MethodsAndEnvelopes)
{
    PlatformFixture f(kLinuxReceiveService);
    // The expected message is set only together with expectCode. Rows with a null code expect a
    // map without errorCode.
    struct Case {
        const char *method;
        ChannelValue arguments;
        const char *expectCode; // null: a normal success map without errorCode
        const char16_t *expectMessage;
    };
    const char16_t *missingArgs = u"Platform operation arguments are missing.";
    // Each row is wrong in one place, so it shows which check answers. Arguments that are not a
    // map fail first, then a missing or empty kind, then an unknown kind, then the fields of the
    // operation itself. Kinds are case-sensitive, so "identitysign" is unknown. The cleanupReceive
    // row includes a commitToken, so that the reader gets as far as the bad bool.
    const Case cases[] = {
        {"setKeepScreenAwake", QStringLiteral("x"), "invalid_input", missingArgs},
        {"registerTemporarySource", ChannelValue(), "invalid_input", missingArgs},
        {"retainSourceForResume", ChannelList{}, "invalid_input", missingArgs},
        {"restoreSourceForResume", 1, "invalid_input", missingArgs},
        {"discardResumableTransfer", ChannelValue(), "invalid_input", missingArgs},
        {"performOperation", ChannelValue(), "invalid_input", missingArgs},
        {"verifySmokeTransferResources", ChannelValue(), "invalid_input", missingArgs},
        {"disposeSmokeTransferResources", ChannelValue(), "invalid_input", missingArgs},
        {"performOperation", ChannelMap{}, "invalid_input", u"Platform operation field is missing: kind"},
        {"performOperation", ChannelMap{{QStringLiteral("kind"), QString()}}, "invalid_input",
         u"Platform operation field is missing: kind"},
        {"performOperation", ChannelMap{{QStringLiteral("kind"), QStringLiteral("finalizeReceivedMedia")}},
         "invalid_input", u"Unsupported platform operation."},
        {"performOperation", ChannelMap{{QStringLiteral("kind"), QStringLiteral("identitysign")}}, "invalid_input",
         u"Unsupported platform operation."},
        {"performOperation", ChannelMap{{QStringLiteral("kind"), QStringLiteral("identitySign")}}, "invalid_input",
         u"Platform operation bytes are missing: bytes"},
        {"performOperation", ChannelMap{{QStringLiteral("kind"), QStringLiteral("releaseSource")}}, "invalid_input",
         u"Platform operation field is missing: token"},
        {"performOperation",
         ChannelMap{{QStringLiteral("kind"), QStringLiteral("cleanupReceive")}, {QStringLiteral("commitToken"), QStringLiteral("t")},
                    {QStringLiteral("preservePartial"), QStringLiteral("yes")}},
         "invalid_input", u"平台操作布尔字段无效：preservePartial"},
        {"performOperation",
         ChannelMap{{QStringLiteral("kind"), QStringLiteral("cleanupReceiveFolder")}, {QStringLiteral("preservePartial"), true}},
         "invalid_input", u"Platform operation field is missing: token"},
        // Methods without arguments ignore whatever the call carries.
        {"stopPresencePlatform", QStringLiteral("ignored"), nullptr, nullptr},
        {"cancelIncomingTransferAttention", 5, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.debugString().toStdString());
        // A refused call is still answered with a map that carries the error fields. That differs
        // from an unknown method, which is tested below and gets a not-implemented reply without a
        // map.
        const ChannelMap map = f.callMap(QString::fromLatin1(c.method), c.arguments);
        if (c.expectCode) {
            EXPECT_EQ(errorCode(map), QString::fromLatin1(c.expectCode));
            EXPECT_EQ(message(map), QString::fromUtf16(c.expectMessage));
            EXPECT_EQ(map.value(QStringLiteral("retryable")), ChannelValue(false));
        } else {
            EXPECT_FALSE(map.contains(QStringLiteral("errorCode")));
        }
    }

    // Method names are matched exactly, so "PerformOperation" is unknown. pickSingleFile belongs
    // to the picker channel and finalizeReceivedMedia is not a method here either; the empty name
    // must not match anything.
    for (const char *unknown : {"pickSingleFile", "finalizeReceivedMedia", "PerformOperation", ""}) {
        const std::optional<ChannelReply> reply = f.call(QString::fromLatin1(unknown), ChannelMap{});
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->isNotImplemented()) << unknown;
    }
}

TEST(PlatformDispatchTest, WithoutReceiveServiceItsRowsAreUnsupported)
{
    // Building the fixture with false leaves out the receive service. An operation kind that needs
    // it then gets the ordinary error map for an unsupported kind, while whole methods that need
    // it are answered as not implemented.
    PlatformFixture f(false);
    const ChannelMap map = f.operation(QStringLiteral("prepareReceive"));
    EXPECT_EQ(message(map), QStringLiteral("Unsupported platform operation."));
    EXPECT_TRUE(f.call(QStringLiteral("loadDefaultDestination"))->isNotImplemented());
    EXPECT_TRUE(f.call(QStringLiteral("discardStalePartialReceives"), ChannelMap{{QStringLiteral("keepTransferIds"), ChannelList{}}})
                    ->isNotImplemented());
}

TEST(PlatformDispatchTest, DiscardingAResumableTransferHandsItsDeleteFlagToTheReceiveSide)
{
    PlatformFixture f;
    // Sent in upper case on purpose: the log line expected below has it in lower case, so the ID
    // must be normalised before it reaches the receive side.
    const QString id = QStringLiteral("ABCDEFABCDEFABCDEFABCDEFABCDEFAB");
    // Only a real true asks for deletion. A missing flag and the text "true" both count as false,
    // so here a wrong type keeps the partial data and does not cause the refusal that optionalBool
    // gives.
    const struct {
        ChannelValue flag;
        const char *logged;
    } cases[] = {{true, "true"}, {false, "false"}, {ChannelValue(), "false"}, {QStringLiteral("true"), "false"}};
    for (const auto &c : cases) {
        // Each round compares the whole log, so entries from the round before must be gone.
        f.log->clear();
        ChannelMap arguments{{QStringLiteral("transferId"), id}};
        if (!c.flag.isNull())
            arguments.insert(QStringLiteral("deletePartial"), c.flag);
        EXPECT_EQ(f.callMap(QStringLiteral("discardResumableTransfer"), arguments).value(QStringLiteral("cleanupResult")),
                  ChannelValue(QStringLiteral("resume_record_cleared")));
        EXPECT_EQ(*f.log, QStringList{QStringLiteral("discardPartialReceive %1 %2").arg(id.toLower(), QString::fromLatin1(c.logged))});
    }
}

TEST(PlatformCloseTest, StepsRunInOrderAndLeaveNothingBehind)
{
    PlatformFixture f;
    // Attention outstanding, presence and screen awake held, a fixture, a temporary source.
    f.window.active = false;
    f.callMap(QStringLiteral("requestIncomingTransferAttention"));
    f.callMap(QStringLiteral("startPresencePlatform"));
    f.callMap(QStringLiteral("setKeepScreenAwake"), ChannelMap{{QStringLiteral("enabled"), true}});
    const ChannelMap smoke = f.callMap(QStringLiteral("createSmokeTransferResources"));
    const QString smokeDestination = smoke.value(QStringLiteral("destinationToken")).toString();
    // Writes three bytes, the same size that the registration below declares in sizeBytes.
    const QString temporary = f.writeFile(QStringLiteral("cache/archive.zip"), 3);
    f.callMap(QStringLiteral("registerTemporarySource"),
              ChannelMap{{QStringLiteral("path"), temporary}, {QStringLiteral("displayName"), QStringLiteral("a.zip")},
                         {QStringLiteral("mediaType"), QStringLiteral("application/zip")}, {QStringLiteral("sizeBytes"), 3}});
    // The destination is put straight into the registry, without a pick, so that close finds one
    // ordinary destination besides the smoke one.
    const QString destinationToken = f.platform->newToken();
    f.platform->destinations().add(destinationToken, ScopedURLHandle::make(f.path(QStringLiteral("tmp"))));
    // Drops what the setup calls logged, so the comparison below sees only what close itself does.
    f.log->clear();

    f.platform->close();

    // The list fixes the order: attention is withdrawn, the two held activities end, and the smoke
    // destination is cleaned up under its own token. Folder receives are then preserved, with
    // sources=0 and smoke=0 expected at that point, and the handles are dropped. The ordinary
    // destination comes last. Moving a step in close changes this log and fails the test.
    const QStringList expected{
        QStringLiteral("cancel alert 1"),
        QStringLiteral("end 1"),
        QStringLiteral("end 2"),
        QStringLiteral("cleanUpReceives ") + smokeDestination,
        QStringLiteral("preserveFolderReceives sources=0 smoke=0"),
        QStringLiteral("dropReceiveHandles"),
        QStringLiteral("cleanUpReceives ") + destinationToken,
    };
    EXPECT_EQ(*f.log, expected);
    EXPECT_TRUE(f.platform->isClosed());
    EXPECT_TRUE(f.platform->sources().isEmpty());
    EXPECT_TRUE(f.platform->destinations().isEmpty());
    // Close deletes the registered temporary file from disk and does not merely forget its token.
    EXPECT_FALSE(QFileInfo::exists(temporary));
    // The smoke folder is named after the cleanup token, while the log above shows the destination
    // token, so both values from the same answer are needed.
    EXPECT_FALSE(QFileInfo::exists(f.path(QStringLiteral("tmp/wend-phase3-product-smoke-")) +
                                   smoke.value(QStringLiteral("cleanupToken")).toString()));

    // A second close does nothing; a request after close draws nothing.
    f.log->clear();
    // The log was emptied just before, so it stays empty only if the second close repeats no step
    // and the later attention request raises no alert.
    f.platform->close();
    f.callMap(QStringLiteral("requestIncomingTransferAttention"));
    EXPECT_TRUE(f.log->isEmpty()) << f.log->join(QLatin1Char('|')).toStdString();
}

#include "host/receive/receive_error.h"

TEST(PlatformResultTest, EveryErrorKindBecomesAFailureMap)
{
    // The error is wrapped in a function because every row throws a different type, and each has
    // to be thrown afresh inside guarded.
    struct Case {
        std::function<void()> raise;
        const char *code;
        const char16_t *message;
    };
    // Errors that carry their own code keep it, such as not_ready and destination_commit_failed.
    // File system, system and standard exceptions become "internal" but keep their text. A thrown
    // int has no text to pass on, so it gets a fixed message.
    const Case cases[] = {
        {[] { throw StablePlatformError(QStringLiteral("not_ready"), QStringLiteral("a")); }, "not_ready", u"a"},
        {[] { throw ReceiveError(QStringLiteral("destination_commit_failed"), QStringLiteral("b")); },
         "destination_commit_failed", u"b"},
        {[] { throw FileSystemError(QStringLiteral("No space left on device")); }, "internal", u"No space left on device"},
        {[] { throw PlatformSystemError(QStringLiteral("d")); }, "internal", u"d"},
        {[] { throw std::runtime_error("e"); }, "internal", u"e"},
        {[] { throw 7; }, "internal", u"An unknown error occurred."},
    };
    for (const Case &c : cases) {
        // The success map would be returned only if raise did not throw. It has no errorCode, so a
        // row that failed to throw would be caught by the checks below.
        const ChannelMap map = PlatformResult::guarded([&]() -> ChannelMap {
            c.raise();
            return PlatformResult::success();
        });
        EXPECT_EQ(errorCode(map), QString::fromLatin1(c.code));
        EXPECT_EQ(message(map), QString::fromUtf16(c.message));
        EXPECT_EQ(map.value(QStringLiteral("retryable")), ChannelValue(false));
    }
}
