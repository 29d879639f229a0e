#include "core/error_reporter.h"
#include "core/errors.h"

#include "support/async_test.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro::core;

namespace {

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class ErrorReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.filePath(QStringLiteral("reports/error-reports.log"));
        ErrorReporter::instance().configure(path, 400);
        ErrorReporter::instance().setCollectionEnabled(true);
    }
    void TearDown() override { ErrorReporter::instance().setCollectionEnabled(false); }

    QTemporaryDir dir;
    QString path;
};

TEST_F(ErrorReporterTest, UncaughtAsyncFailureIsRecordedAsFatal)
{
    bool ran = false;
    runDetached(
        [](bool *ran) -> QCoro::Task<void> {
            *ran = true;
            throw PlatformException(QStringLiteral("io"), QStringLiteral("disk gone"));
            co_return;
        }(&ran),
        QStringLiteral("startup"));
    EXPECT_TRUE(ran);
    const QString log = readAll(path);
    EXPECT_TRUE(log.contains(QStringLiteral("FATAL reason=startup")));
    EXPECT_TRUE(log.contains(QStringLiteral("PlatformException(io): disk gone")));
}

TEST_F(ErrorReporterTest, LogStaysWithinItsCap)
{
    for (int i = 0; i < 50; ++i)
        ErrorReporter::instance().recordError(QStringLiteral("framework"), QString(60, QLatin1Char('x')), true);
    EXPECT_LE(QFileInfo(path).size(), 400 + 200);
    EXPECT_LE(QFileInfo(path + QStringLiteral(".1")).size(), 400 + 200);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".2")));

    ErrorReporter::instance().recordError(QStringLiteral("huge"), QString(5000, QLatin1Char('y')), true);
    EXPECT_LE(QFileInfo(path).size(), 400 + 400);
}

TEST_F(ErrorReporterTest, NothingIsWrittenWhileCollectionIsOff)
{
    ErrorReporter::instance().setCollectionEnabled(false);
    ErrorReporter::instance().recordError(QStringLiteral("x"), QStringLiteral("y"), true);
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace
