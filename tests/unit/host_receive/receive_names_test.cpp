/*
 * Table-driven checks of the rules for names that a receive may use: which file names, relative
 * paths and file IDs are accepted, how a number is added to a name, how paths are ordered and
 * which on-disk names count as partial data. Most tables pair inputs with expected results, and a
 * parameterised test runs once per row. Accepted names and paths must come back unchanged, while a
 * file ID comes back in lower case. Refusals are read through failureOf, which turns a thrown
 * ReceiveError into its code and message. The tests create no files and share only constants, so
 * they can run in any order.
 */
#include "host/platform/name_rules.h"
#include "host/receive/receive_names.h"

#include "receive_fixture.h"

#include <gtest/gtest.h>

namespace wendro::host {
namespace {

using test::failureOf;

// One row of the file name table. It needs no message, because every refused name is expected to
// give the same code and text.
struct NameCase {
    QString name;
    bool accepted;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// NameCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NameCase &c, std::ostream *out)
{
    // Control characters are spelled out so the case name stays on one line.
    *out << '"';
    for (const QChar ch : c.name) {
        // A newline prints as \xa and a tab as \x9. std::dec puts the stream back to decimal for
        // whatever is printed next.
        if (ch.unicode() < 0x20)
            *out << "\\x" << std::hex << int(ch.unicode()) << std::dec;
        else
            *out << QString(ch).toStdString();
    }
    *out << '"';
}

class SafeFileNameTest : public ::testing::TestWithParam<NameCase> {};

// An accepted name is compared with the input itself, so "  spaced name.txt " has to keep its two
// leading spaces and its trailing one.
TEST_P(SafeFileNameTest, AcceptsOrRefusesUntrimmed)
{
    const QString name = GetParam().name;
    if (GetParam().accepted) {
        EXPECT_EQ(NameRules::safeFileName(name), name);
    } else {
        // failureOf gives two empty strings when nothing was thrown, so a name that is accepted by
        // mistake fails this comparison as well.
        EXPECT_EQ(failureOf([&] { NameRules::safeFileName(name); }),
                  std::make_pair(std::string("invalid_input"), std::string("The destination file name is invalid.")));
    }
}

// Spaces around other characters are kept, but a name of nothing except white space is refused.
// Three dots are an ordinary name, while one and two dots mean the folder itself and its parent.
// The last row passes the length 3 because the name holds a NUL, where a conversion without a
// length would stop.
INSTANTIATE_TEST_SUITE_P(Table, SafeFileNameTest,
                         ::testing::Values(NameCase{QStringLiteral("report.pdf"), true},
                                           NameCase{QStringLiteral("  spaced name.txt "), true},
                                           NameCase{QStringLiteral(".env"), true}, NameCase{QStringLiteral("..."), true},
                                           NameCase{QString::fromUtf8("报告.pdf"), true}, NameCase{QString(), false},
                                           NameCase{QStringLiteral("   "), false}, NameCase{QStringLiteral("\n\t"), false},
                                           NameCase{QStringLiteral("."), false}, NameCase{QStringLiteral(".."), false},
                                           NameCase{QStringLiteral("a/b"), false}, NameCase{QStringLiteral("a\\b"), false},
                                           NameCase{QString::fromUtf16(u"a\0b", 3), false}));

// The message is stored in each row because a path is refused with one of two texts, depending on
// whether its overall shape or one of its pieces is wrong.
struct PathCase {
    const char *path;
    const char *message; // nullptr when accepted
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << '"' << c.path << '"';
}

class SafeRelativePathTest : public ::testing::TestWithParam<PathCase> {};

// An accepted path comes back as given, including the spaces in " a /b". A refused one has to
// throw invalid_input with the text of its row.
TEST_P(SafeRelativePathTest, ChecksEveryPiece)
{
    const QString path = QString::fromUtf8(GetParam().path);
    if (!GetParam().message) {
        EXPECT_EQ(NameRules::safeRelativePath(path), path);
    } else {
        EXPECT_EQ(failureOf([&] { NameRules::safeRelativePath(path); }),
                  std::make_pair(std::string("invalid_input"), std::string(GetParam().message)));
    }
}

// Expected when the path as a whole is wrong: empty, with a slash at either end, or with a
// backslash anywhere.
constexpr const char *kBadPath = "文件夹相对路径无效。";
// Expected when a piece between slashes fails the rule for a lone file name, such as the empty
// piece in "a//b" or the ".." in "a/..".
constexpr const char *kBadName = "The destination file name is invalid.";

// The rows "/a" and "a/" also fix the order of the checks: split at the slash they would have an
// empty piece, yet the expected text is kBadPath and not kBadName.
INSTANTIATE_TEST_SUITE_P(Table, SafeRelativePathTest,
                         ::testing::Values(PathCase{"a/b.txt", nullptr}, PathCase{"a", nullptr},
                                           PathCase{" a /b", nullptr}, PathCase{"", kBadPath},
                                           PathCase{"/a", kBadPath}, PathCase{"a/", kBadPath},
                                           PathCase{"a\\b", kBadPath}, PathCase{"a//b", kBadName},
                                           PathCase{"./a", kBadName}, PathCase{"a/..", kBadName},
                                           PathCase{"a/ /b", kBadName}));

TEST(SafeFileIdTest, LowerCasesThirtyTwoHexDigits)
{
    // Folding to one spelling matters because the on-disk names built from an ID are recognised
    // only in lower case.
    EXPECT_EQ(NameRules::safeFileID(QStringLiteral("0123456789ABCDEFabcdef0123456789")),
              QStringLiteral("0123456789abcdefabcdef0123456789"));
    // In turn: empty, 31 digits, 33 digits, a "g" as the last digit, a newline as the last
    // character, and a path. The path is exactly 32 characters long, so a check of the length
    // alone would let it through.
    for (const QString &bad : {QString(), QStringLiteral("0123456789abcdef0123456789abcde"),
                               QStringLiteral("0123456789abcdef0123456789abcdef0"),
                               QStringLiteral("0123456789abcdef0123456789abcdeg"),
                               QStringLiteral("0123456789abcdef0123456789abcde\n"),
                               QStringLiteral("../../../../../../../../etc/pass")}) {
        EXPECT_EQ(failureOf([&] { NameRules::safeFileID(bad); }),
                  std::make_pair(std::string("invalid_input"), std::string("The file ID is invalid.")))
            << bad.toStdString();
    }
}

// Holds both results for one name and number, since files and folders put the number in different
// places.
struct FreeNameCase {
    const char *name;
    qint64 n;
    const char *file;
    const char *folder;
};

void PrintTo(const FreeNameCase &c, std::ostream *out)
{
    *out << c.name << " #" << c.n;
}

class FreeNameTest : public ::testing::TestWithParam<FreeNameCase> {};

TEST_P(FreeNameTest, NumbersBeforeTheLastDotForFilesAndAtTheEndForFolders)
{
    const QString name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(numberedFileName(name, GetParam().n).toStdString(), GetParam().file);
    EXPECT_EQ(numberedFolderName(name, GetParam().n).toStdString(), GetParam().folder);
}

// Number 0 leaves the name as it is. A dot at the very start does not begin an extension, so
// ".env" becomes ".env (1)", while ".config.json" is split at its second dot. A dot at the end
// does split the name: "trailing." with 3 becomes "trailing (3).".
INSTANTIATE_TEST_SUITE_P(Table, FreeNameTest,
                         ::testing::Values(FreeNameCase{"report.pdf", 0, "report.pdf", "report.pdf"},
                                           FreeNameCase{"report.pdf", 1, "report (1).pdf", "report.pdf (1)"},
                                           FreeNameCase{"report.pdf", 2, "report (2).pdf", "report.pdf (2)"},
                                           FreeNameCase{"archive.tar.gz", 1, "archive.tar (1).gz", "archive.tar.gz (1)"},
                                           FreeNameCase{".env", 1, ".env (1)", ".env (1)"},
                                           FreeNameCase{".config.json", 1, ".config (1).json", ".config.json (1)"},
                                           FreeNameCase{"README", 1, "README (1)", "README (1)"},
                                           FreeNameCase{"my.album", 1, "my (1).album", "my.album (1)"},
                                           FreeNameCase{"trailing.", 3, "trailing (3).", "trailing. (3)"},
                                           FreeNameCase{"x", 9999, "x (9999)", "x (9999)"}));

TEST(NumberableNameTest, AcceptsEveryNameALinuxFileSystemHolds)
{
    // The limit is tried from both sides: a name of exactly kMaxNameBytes passes and one byte more
    // is refused.
    const QString longest(kMaxNameBytes, QLatin1Char('a'));
    EXPECT_NO_THROW(checkNumberableName(longest));
    EXPECT_EQ(failureOf([&] { checkNumberableName(longest + QLatin1Char('a')); }).first, "invalid_input");
    // Counted in bytes: 85 three-byte characters are 255 bytes, 86 are 258.
    EXPECT_NO_THROW(checkNumberableName(QString(85, QChar(u'文'))));
    // As a count of characters 86 is far below the limit, so this fails if the length is ever
    // taken in UTF-16 units.
    EXPECT_EQ(failureOf([&] { checkNumberableName(QString(86, QChar(u'文'))); }).first, "invalid_input");
}

struct LongNameCase {
    const char *label;
    QString name;
    qint64 n;
    QString file;   // expected numbered file name
    QString folder; // expected numbered folder name
};

void PrintTo(const LongNameCase &c, std::ostream *out)
{
    *out << c.label;
}

class LongNameTest : public ::testing::TestWithParam<LongNameCase> {};

// Beyond the exact results, two rules are checked for every row: the numbered name stays within
// kMaxNameBytes, and it survives a trip through UTF-8. A character cut in half would leave a lone
// surrogate, which toUtf8 replaces, so the two strings would differ.
TEST_P(LongNameTest, NumberShortensTheStemAndKeepsTheExtension)
{
    const LongNameCase &c = GetParam();
    const QString file = numberedFileName(c.name, c.n);
    const QString folder = numberedFolderName(c.name, c.n);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(folder, c.folder);
    EXPECT_LE(file.toUtf8().size(), kMaxNameBytes);
    EXPECT_LE(folder.toUtf8().size(), kMaxNameBytes);
    // Whole characters only: the names are valid UTF-16 (and so valid UTF-8).
    EXPECT_EQ(QString::fromUtf8(file.toUtf8()), file);
    EXPECT_EQ(QString::fromUtf8(folder.toUtf8()), folder);
}

const QString a251(251, QLatin1Char('a'));
const QString wen84(84, QChar(u'文')); // 252 bytes
const QString emoji(QStringLiteral("\U0001F600"));

// A folder name has no extension to protect, so it is cut from its end. In chinese_stem, 253 bytes
// plus the four of " (1)" are two too many, which costs the folder the "xt" of ".txt" and the file
// one whole character. In surrogate_pairs, 251 bytes remain for the folder name, so ".md" and one
// entire emoji go. In extension_without_room the extension nearly fills the name, so the file is
// cut and numbered like a folder.
INSTANTIATE_TEST_SUITE_P(
    Table, LongNameTest,
    ::testing::Values(
        // 251 + ".pdf" = 255 bytes: " (1)" takes four bytes of the stem.
        LongNameCase{"ascii_255", a251 + QStringLiteral(".pdf"), 1, QString(247, QLatin1Char('a')) + QStringLiteral(" (1).pdf"),
                     a251 + QStringLiteral(" (1)")},
        LongNameCase{"ascii_255_large_number", a251 + QStringLiteral(".pdf"), 9999,
                     QString(244, QLatin1Char('a')) + QStringLiteral(" (9999).pdf"), QString(248, QLatin1Char('a')) + QStringLiteral(" (9999)")},
        LongNameCase{"short_name_untouched", QStringLiteral("report.pdf"), 12, QStringLiteral("report (12).pdf"),
                     QStringLiteral("report.pdf (12)")},
        // 83 three-byte characters and ".txt" are 253 bytes; characters go whole.
        LongNameCase{"chinese_stem", wen84.left(83) + QStringLiteral(".txt"), 1, wen84.left(82) + QStringLiteral(" (1).txt"),
                     wen84.left(83) + QStringLiteral(".t (1)")},
        // 63 four-byte characters (two UTF-16 units each) and ".md" are 255 bytes.
        LongNameCase{"surrogate_pairs", emoji.repeated(63) + QStringLiteral(".md"), 1, emoji.repeated(62) + QStringLiteral(" (1).md"),
                     emoji.repeated(62) + QStringLiteral(" (1)")},
        LongNameCase{"extension_without_room", QStringLiteral("a.") + QString(252, QLatin1Char('e')), 1,
                     (QStringLiteral("a.") + QString(252, QLatin1Char('e'))).left(251) + QStringLiteral(" (1)"),
                     (QStringLiteral("a.") + QString(252, QLatin1Char('e'))).left(251) + QStringLiteral(" (1)")}),
    [](const auto &info) { return std::string(info.param.label); });

// The order is strict and goes by code point: "B" (66) comes before "a" (97), a path comes before
// its own extension, and equal strings are in neither order. U+1F600 starts with the unit 0xD83D
// in UTF-16, below 0xFFFD, so comparing plain QString units would reverse the last pair.
TEST(SortsBeforeTest, ComparesComposedScalarValues)
{
    EXPECT_TRUE(sortsBefore(QStringLiteral("a"), QStringLiteral("a/b")));
    EXPECT_TRUE(sortsBefore(QStringLiteral("B"), QStringLiteral("a")));
    EXPECT_FALSE(sortsBefore(QStringLiteral("a"), QStringLiteral("a")));
    // "é" decomposed equals "é" composed.
    EXPECT_FALSE(sortsBefore(QString::fromUtf8("e\u0301"), QString::fromUtf8("\u00e9")));
    // A character beyond the 16-bit plane sorts after U+FFFD although its UTF-16 form starts lower.
    EXPECT_TRUE(sortsBefore(QString::fromUtf8("\uFFFD"), QString::fromUtf8("\U0001F600")));
}

// The literals pin the form on disk. If it changed, partial data left by an earlier run would no
// longer be recognised.
TEST(OnDiskNamesTest, DependOnTheIdAlone)
{
    EXPECT_EQ(temporaryReceiveName(QStringLiteral("00112233445566778899aabbccddeeff")),
              QStringLiteral(".wend-00112233445566778899aabbccddeeff.part"));
    EXPECT_EQ(stagingFolderName(QStringLiteral("00112233445566778899aabbccddeeff")),
              QStringLiteral(".wend-folder-00112233445566778899aabbccddeeff.part"));
}

TEST(OnDiskNamesTest, AreRecognisedOnlyInTheirExactForm)
{
    // Both readers are run on every candidate, so a temporary file name must give a file ID and no
    // transfer ID, and a staging folder name the reverse. The staging prefix itself starts with
    // ".wend-", so a loose match would take "folder-" and what follows for a file ID.
    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    const struct {
        QString name;
        std::optional<QString> fileId;
        std::optional<QString> transferId;
    } cases[] = {
        {temporaryReceiveName(id), id, std::nullopt},
        {stagingFolderName(id), std::nullopt, id},
        {QStringLiteral(".wend-00112233445566778899AABBCCDDEEFF.part"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-0011223344556677889aabbccddeeff.part"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-00112233445566778899aabbccddeeff0.part"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-0011223344556677889gaabbccddeeff.part"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-.part"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-folder-.part"), std::nullopt, std::nullopt},
        {QStringLiteral("x") + temporaryReceiveName(id), std::nullopt, std::nullopt},
        {temporaryReceiveName(id) + QStringLiteral(".bak"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-folder-") + id + QStringLiteral(".part/"), std::nullopt, std::nullopt},
        {QStringLiteral(".wend-folder-mine.part"), std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fileIdOfTemporaryName(c.name), c.fileId) << c.name.toStdString();
        EXPECT_EQ(transferIdOfStagingName(c.name), c.transferId) << c.name.toStdString();
    }
}

} // namespace
} // namespace wendro::host
