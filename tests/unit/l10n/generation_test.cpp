// The message generator: it refuses faulty tables (which fails the build), and what it generated
// from the real tables says exactly what the tables say, read here independently as JSON.
#include "qstring_printer.h"
#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"
#include "l10n/native_strings.h"
#include "support/async_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendro::l10n {
namespace {

// Runs the Python generator as a child process on faulty tables and on the real ones, then holds
// the compiled messages against the real tables. The expected keys, arguments and texts are read
// straight from the JSON, not taken from the generator. The fixture joins a locale controller to
// an L10n bridge and reaches messages by name through Qt's meta-object: those without arguments as
// properties, the others as invokable methods. Plural forms, host strings and one status text are
// checked by direct calls against literal texts.
QString sourceDir()
{
    return QStringLiteral(WENDRO_L10N_SOURCE_DIR);
}

QString tablesDir()
{
    return sourceDir() + QStringLiteral("/app/l10n/tables");
}

struct GeneratorRun {
    int exitCode = -1;
    QString errors;
};

GeneratorRun runGenerator(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{sourceDir() + QStringLiteral("/app/l10n/generate_l10n.py")} + arguments);
    // Blocks for up to 60 seconds without an event loop, and also gives false when the interpreter
    // cannot be started. EXPECT is used because a fatal ASSERT cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(process.waitForFinished(60000));
    // A crash is reported as -1, which matches neither the 0 of an accepted table nor the 1 of a
    // refused one, so it cannot pass for a refusal.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError())};
}

// ---- faulty tables ------------------------------------------------------------------------------

struct FaultCase {
    // Becomes part of the test's name, so it must be unique and hold only characters that
    // googletest accepts there, such as letters and digits.
    const char *name;
    const char *messages; // the JSON of the "messages" list
    // A part of the error output is enough; the rest of the message may change without breaking
    // the case.
    const char *expectedError;
};

// Found by googletest through argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

class GeneratorRefusesFaultyTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GeneratorRefusesFaultyTable, FailsAndSaysWhy)
{
    const FaultCase &fault = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile table(dir.filePath(QStringLiteral("area.json")));
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    // The case supplies only the list, and the surrounding object is added here, so each fault
    // lies in the messages and not in the table's frame.
    table.write(QByteArray(R"({"area": "test", "messages": )") + fault.messages + "}");
    // Closing flushes the buffered bytes to disk; the child process reads the file under its path
    // and would otherwise find it incomplete.
    table.close();
    // Only the path is made, not the directory, because the last expectation takes its existence
    // as a sign that something was generated.
    const QString out = dir.filePath(QStringLiteral("out"));

    const GeneratorRun run = runGenerator({QStringLiteral("--tables"), dir.path(), QStringLiteral("--out"), out});

    // The exit code alone proves little, since Python also ends with 1 on an uncaught exception.
    // The text expected next shows that the intended rule refused the table.
    EXPECT_EQ(run.exitCode, 1) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QString::fromUtf8(fault.expectedError))) << run.errors.toStdString();
    EXPECT_FALSE(QDir(out).exists()) << "nothing may be generated from a faulty table";
}

// Placeholders are compared with the declared arguments for each language. In
// PlaceholderOnlyInOneLanguage the English "Hello" has none, so the empty list is reported against
// ['name']. In PlaceholdersDifferBetweenLanguages the Chinese text agrees with done and total,
// while the English one brings in count. The lambda at the end names each test after its case
// instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Tables, GeneratorRefusesFaultyTable,
    ::testing::Values(
        FaultCase{"MissingEnglish", R"([{"key": "homeTitle", "zh": "首页"}])", "the 'en' text is missing"},
        FaultCase{"MissingChinese", R"([{"key": "homeTitle", "en": "Home"}])", "the 'zh' text is missing"},
        FaultCase{"EmptyText", R"([{"key": "homeTitle", "zh": "首页", "en": ""}])", "the 'en' text is empty"},
        FaultCase{"BlankText", R"([{"key": "homeTitle", "zh": "  ", "en": "Home"}])", "the 'zh' text is empty"},
        FaultCase{"PlaceholderOnlyInOneLanguage",
                  R"([{"key": "a", "args": [{"name": "name", "type": "String"}], "zh": "{name} 好", "en": "Hello"}])",
                  "placeholders [] differ from the arguments ['name']"},
        FaultCase{"PlaceholdersDifferBetweenLanguages",
                  R"([{"key": "a", "args": [{"name": "done", "type": "int"}, {"name": "total", "type": "int"}],
                       "zh": "{done}/{total}", "en": "{done}/{count}"}])",
                  "placeholders ['count', 'done'] differ"},
        FaultCase{"UndeclaredPlaceholder", R"([{"key": "a", "zh": "{x}", "en": "{x}"}])", "placeholders ['x'] differ"},
        FaultCase{"UnknownArgumentType",
                  R"([{"key": "a", "args": [{"name": "n", "type": "double"}], "zh": "{n}", "en": "{n}"}])",
                  "unknown type 'double'"},
        FaultCase{"PluralWithoutOther",
                  R"([{"key": "a", "args": [{"name": "n", "type": "int"}], "zh": "{n}", "en": "{n, plural, one {1 file}}"}])",
                  "lacks the 'other' form"},
        FaultCase{"PluralOnText",
                  R"([{"key": "a", "args": [{"name": "n", "type": "String"}], "zh": "{n}",
                       "en": "{n, plural, other {# files}}"}])",
                  "which is not an int"},
        FaultCase{"UnbalancedBrace", R"([{"key": "a", "zh": "{oops", "en": "oops"}])", "unmatched '{'"},
        FaultCase{"DuplicateKey", R"([{"key": "a", "zh": "甲", "en": "A"}, {"key": "a", "zh": "乙", "en": "B"}])",
                  "key 'a' already defined"},
        FaultCase{"KeyNotLowerCamel", R"([{"key": "Home_title", "zh": "首页", "en": "Home"}])", "bad key"},
        FaultCase{"KeyClashesWithBridge", R"([{"key": "languageCode", "zh": "中", "en": "en"}])",
                  "clashes with a reserved name"},
        FaultCase{"CodeSharedByTwoMessages",
                  R"([{"key": "a", "codes": ["io"], "zh": "甲", "en": "A"}, {"key": "b", "codes": ["io"], "zh": "乙", "en": "B"}])",
                  "code 'io' already mapped"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST(GeneratorTest, AcceptsTheRealTables)
{
    const GeneratorRun run = runGenerator({QStringLiteral("--tables"), tablesDir(), QStringLiteral("--check")});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
}

// ---- generated code against the tables ----------------------------------------------------------

struct TableMessage {
    QString key;
    // Runs parallel to argTypes: the same index in both lists describes the same argument, in the
    // order of the table.
    QStringList argNames;
    QStringList argTypes;
    QString zh;
    QString en;
};

// Flattens the app's tables into one list, files in name order and messages in file order.
// Failures are recorded with EXPECT and reading goes on, so a caller may get a shorter list from a
// test that has already failed.
QList<TableMessage> readAppTables()
{
    QList<TableMessage> messages;
    const QStringList files = QDir(tablesDir()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // A wrong directory would give an empty list, and the loops over the messages would then pass
    // without checking anything.
    EXPECT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        QFile file(QDir(tablesDir()).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        // Tables flagged as host are left out, as their keys are not expected on the bridge. A
        // table without the flag reads as false and is kept.
        if (table.value(QStringLiteral("host")).toBool())
            continue;
        const QJsonArray list = table.value(QStringLiteral("messages")).toArray();
        EXPECT_FALSE(list.isEmpty()) << name.toStdString();
        for (const QJsonValue &entry : list) {
            const QJsonObject m = entry.toObject();
            TableMessage message{m.value(QStringLiteral("key")).toString(), {}, {},
                                 m.value(QStringLiteral("zh")).toString(), m.value(QStringLiteral("en")).toString()};
            // A message without "args" gives an empty array here, so both lists stay empty. The
            // tests take an empty argNames to mean that the message is a property and not a
            // method.
            for (const QJsonValue &arg : m.value(QStringLiteral("args")).toArray()) {
                message.argNames.append(arg[QStringLiteral("name")].toString());
                message.argTypes.append(arg[QStringLiteral("type")].toString());
            }
            messages.append(message);
        }
    }
    return messages;
}

// Keeps the system language at English whatever the machine is set to, so the language under test
// depends only on the preference chosen with use().
class FixedLanguages final : public SystemLanguageSource {
public:
    QStringList uiLanguages() const override { return {QStringLiteral("en-US")}; }
};

class GeneratedMessagesTest : public ::testing::Test {
protected:
    // The controller is never initialized with a store, so choosing a preference in these tests
    // touches no file.
    GeneratedMessagesTest() : controller(std::make_shared<FixedLanguages>()), bridge(controller) {}

    // Waits until the change is complete, so the next read from the bridge is already in the
    // chosen language.
    void use(AppLocalePreference preference) { test::await(controller.setPreference(preference)); }

    // Calls the bridge's invokable for a message with arguments.
    QString invoke(const TableMessage &message, const QVariantList &values)
    {
        const QMetaObject *meta = bridge.metaObject();
        // Starting at methodOffset skips the methods inherited from QObject, so a message key can
        // only match one of the bridge's own.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            QMetaMethod method = meta->method(i);
            if (QString::fromLatin1(method.name()) != message.key)
                continue;
            QString result;
            // Room for four arguments, which is the most a message may have here. Unused entries
            // stay default-constructed, and Qt takes an argument without a name as the end of the
            // list.
            QGenericArgument args[4];
            for (int a = 0; a < values.size(); ++a)
                args[a] = QGenericArgument(values[a].typeName(), values[a].constData());
            EXPECT_TRUE(method.invoke(&bridge, Qt::DirectConnection, Q_RETURN_ARG(QString, result), args[0], args[1],
                                      args[2], args[3]));
            return result;
        }
        ADD_FAILURE() << "no invokable " << message.key.toStdString();
        return {};
    }

    // Declared before the bridge, which is built from it, so it is constructed first and destroyed
    // last.
    AppLocaleController controller;
    L10n bridge;
};

// Compares in both directions: each key must be found with the right kind, names and types, and
// the final set comparison fails on a bridge member that no table defines.
TEST_F(GeneratedMessagesTest, EveryTableKeyIsOneMemberOfTheBridge)
{
    const QList<TableMessage> messages = readAppTables();
    const QMetaObject *meta = bridge.metaObject();
    QSet<QString> members;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        members.insert(QString::fromLatin1(meta->property(i).name()));
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        // Signals such as languageChanged are listed among the methods too, and would otherwise be
        // counted as messages without a table entry.
        if (meta->method(i).methodType() == QMetaMethod::Method)
            members.insert(QString::fromLatin1(meta->method(i).name()));
    }
    // The bridge's own property, not a message. The generator refuses it as a key, so removing it
    // here cannot hide a table entry.
    members.remove(QStringLiteral("languageCode"));

    QSet<QString> keys;
    for (const TableMessage &message : messages) {
        keys.insert(message.key);
        if (message.argNames.isEmpty()) {
            const int index = meta->indexOfProperty(message.key.toLatin1().constData());
            ASSERT_GE(index, 0) << message.key.toStdString();
            // Bindings in QML are evaluated again only on the notify signal. With another signal,
            // or none, a page would keep its old text after a change of language.
            EXPECT_EQ(meta->property(index).notifySignal().name(), QByteArray("languageChanged"));
            continue;
        }
        bool found = false;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            QMetaMethod method = meta->method(i);
            if (QString::fromLatin1(method.name()) != message.key)
                continue;
            found = true;
            QStringList names;
            QStringList types;
            for (const QByteArray &name : method.parameterNames())
                names.append(QString::fromLatin1(name));
            // Everything that is not a QString counts as "int", the only other type expected from
            // the tables. On the C++ side it is 64 bits wide, as the values passed to invoke show.
            for (int p = 0; p < method.parameterCount(); ++p)
                types.append(method.parameterMetaType(p) == QMetaType::fromType<QString>() ? QStringLiteral("String")
                                                                                            : QStringLiteral("int"));
            EXPECT_EQ(names, message.argNames) << message.key.toStdString();
            EXPECT_EQ(types, message.argTypes) << message.key.toStdString();
        }
        EXPECT_TRUE(found) << message.key.toStdString();
    }
    EXPECT_EQ(members, keys);
    // A floor against tables that were read only in part; it is a lower bound, so adding messages
    // needs no change here.
    EXPECT_GT(keys.size(), 150);
}

TEST_F(GeneratedMessagesTest, TextsWithoutArgumentsAreTheTablesTextsInBothLanguages)
{
    const QList<TableMessage> messages = readAppTables();
    for (auto [preference, chinese] : {std::pair{AppLocalePreference::simplifiedChinese, true},
                                       std::pair{AppLocalePreference::english, false}}) {
        use(preference);
        for (const TableMessage &message : messages) {
            if (!message.argNames.isEmpty())
                continue;
            // An unknown property gives an invalid QVariant and so an empty string, which makes a
            // missing message fail here instead of crashing.
            const QString text = bridge.property(message.key.toLatin1().constData()).toString();
            EXPECT_EQ(text, chinese ? message.zh : message.en) << message.key.toStdString();
            // Equality alone would accept a text that is blank in the table and on the bridge
            // alike.
            EXPECT_FALSE(text.trimmed().isEmpty()) << message.key.toStdString();
        }
    }
}

TEST_F(GeneratedMessagesTest, PlaceholdersAreReplacedByTheArguments)
{
    // Every message with plain placeholders, filled with distinct values and compared with the
    // table's text in which each "{name}" was replaced by hand.
    static const QRegularExpression plural(QStringLiteral(", *plural"));
    const QList<TableMessage> messages = readAppTables();
    int checked = 0;
    for (auto [preference, chinese] : {std::pair{AppLocalePreference::simplifiedChinese, true},
                                       std::pair{AppLocalePreference::english, false}}) {
        use(preference);
        for (const TableMessage &message : messages) {
            // A plural form depends on the number, so replacing "{name}" by hand cannot give its
            // expected text. The message is skipped in both languages even if only one of them
            // uses a plural.
            if (message.argNames.isEmpty() || message.en.contains(plural) || message.zh.contains(plural))
                continue;
            QVariantList values;
            QString expected = chinese ? message.zh : message.en;
            for (int a = 0; a < message.argNames.size(); ++a) {
                const bool isText = message.argTypes[a] == u"String";
                // The text value holds characters that a careless formatter would interpret: for
                // argument 0 it is "值0{}%%2", with braces and a leftover place marker that must
                // survive unchanged. Numbers start at 41 and step by 1000, so argument 1 must
                // appear as 1041, without a grouping separator.
                const QString shown = isText ? QStringLiteral("值%1{}%%2").arg(a) : QString::number(41 + a * 1000);
                values.append(isText ? QVariant(shown) : QVariant::fromValue<qint64>(41 + a * 1000));
                // Values filled in earlier are searched again here, but their "{}" holds no name
                // and so never matches a later placeholder.
                expected.replace(QLatin1Char('{') + message.argNames[a] + QLatin1Char('}'), shown);
            }
            EXPECT_EQ(invoke(message, values), expected) << message.key.toStdString();
            ++checked;
        }
    }
    // Guards against a filter that skips nearly everything. Each message counts once per language,
    // so more than 10 means at least six messages.
    EXPECT_GT(checked, 10);
}

struct CountCase {
    qint64 files;
    qint64 folders;
    const char *en;
    const char *zh;
};

void PrintTo(const CountCase &c, std::ostream *out)
{
    *out << c.files << "," << c.folders;
}

class FileAndSubfolderCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(FileAndSubfolderCount, UsesEnglishPluralFormsAndOneChineseForm)
{
    const CountCase &c = GetParam();
    EXPECT_EQ(AppLocalizationsEn().fileAndSubfolderCount(c.files, c.folders), QString::fromUtf8(c.en));
    EXPECT_EQ(AppLocalizationsZh().fileAndSubfolderCount(c.files, c.folders), QString::fromUtf8(c.zh));
}

// Each count picks its form on its own, so "1 file" can stand beside "0 subfolders". In English
// only exactly 1 is singular: 0, -1, 11 and 21 all take the plural, although 21 ends in 1. The
// seven-digit case pins that no grouping separators are added.
INSTANTIATE_TEST_SUITE_P(Counts, FileAndSubfolderCount,
                         ::testing::Values(CountCase{1, 1, "1 file · 1 subfolder", "1 个文件 · 1 个子文件夹"},
                                           CountCase{0, 2, "0 files · 2 subfolders", "0 个文件 · 2 个子文件夹"},
                                           CountCase{2, 1, "2 files · 1 subfolder", "2 个文件 · 1 个子文件夹"},
                                           CountCase{1, 0, "1 file · 0 subfolders", "1 个文件 · 0 个子文件夹"},
                                           CountCase{-1, 11, "-1 files · 11 subfolders", "-1 个文件 · 11 个子文件夹"},
                                           CountCase{1234567, 21, "1234567 files · 21 subfolders",
                                                     "1234567 个文件 · 21 个子文件夹"}));

TEST(NativeStringsTest, HostTextsByLanguageWithTheKeyAsFallback)
{
    EXPECT_EQ(nativeLocalizedString(u"activity.transfer", u"zh-Hans"), QStringLiteral("正在传输文件"));
    EXPECT_EQ(nativeLocalizedString(u"activity.transfer", u"en"), QStringLiteral("A file transfer is running"));
    // A language without texts of its own falls back to English, while an unknown key, as in the
    // last check, comes back as it was given.
    EXPECT_EQ(nativeLocalizedString(u"activity.presence", u"fr"),
              QStringLiteral("Staying discoverable on the local network"));
    EXPECT_EQ(nativeLocalizedString(u"activity.unknown", u"zh-Hans"), QStringLiteral("activity.unknown"));
}

} // namespace
} // namespace wendro::l10n

// Texts that people read in a status line, each as the product's copy writes it in both languages.
TEST(StatusTextsTest, AGroupWithoutMembersSaysSoInBothLanguages)
{
    EXPECT_EQ(wendro::l10n::appLocalizationsFor(QStringLiteral("zh")).quickTextGroupNoMembers(), QStringLiteral("该设备组暂无成员"));
    EXPECT_EQ(wendro::l10n::appLocalizationsFor(QStringLiteral("en")).quickTextGroupNoMembers(),
              QStringLiteral("This device group has no members"));
}
