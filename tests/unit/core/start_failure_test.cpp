#include "core/errors.h"
#include "core/start_failure.h"

#include "support/async_test.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::core;

namespace {

TEST(StartFailure, OnlyABooleanTrueDetailCounts)
{
    auto with = [](channel::ChannelValue value) {
        return std::make_exception_ptr(core::PlatformException(
            QStringLiteral("io"), QString(),
            channel::ChannelMap{{QStringLiteral("retryable"), value}, {QStringLiteral("tokenConsumed"), value}}));
    };
    EXPECT_TRUE(StartFailure::read(with(channel::ChannelValue(true))).retryable);
    EXPECT_TRUE(StartFailure::read(with(channel::ChannelValue(true))).tokenConsumed);
    EXPECT_FALSE(StartFailure::read(with(channel::ChannelValue(false))).retryable);
    EXPECT_FALSE(StartFailure::read(with(channel::ChannelValue(qint64(1)))).retryable);
    EXPECT_FALSE(StartFailure::read(with(channel::ChannelValue(QStringLiteral("true")))).tokenConsumed);
    EXPECT_FALSE(StartFailure::read(std::make_exception_ptr(core::FormatException(QStringLiteral("bad")))).retryable);
}

TEST(StartFailure, ReadsCodeAndOfferRejected)
{
    const StartFailure platform = StartFailure::read(std::make_exception_ptr(core::PlatformException(
        QStringLiteral("peer_rejected"), QString(),
        channel::ChannelMap{{QStringLiteral("offerRejected"), channel::ChannelValue(true)}})));
    EXPECT_TRUE(platform.isPlatform());
    EXPECT_EQ(platform.code(), QStringLiteral("peer_rejected"));
    EXPECT_TRUE(platform.offerRejected);
    EXPECT_FALSE(platform.retryable);

    const StartFailure other = StartFailure::read(std::make_exception_ptr(core::StateError(QStringLiteral("x"))));
    EXPECT_FALSE(other.isPlatform());
    EXPECT_TRUE(other.code().isEmpty());
    EXPECT_FALSE(other.offerRejected);
}

struct CleanupCase {
    const char *name;
    channel::ChannelMap details;
    QStringList steps;
};

class FailedStartCleanupTable : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(FailedStartCleanupTable, RunsTheStepsTheFailureCallsFor)
{
    const CleanupCase &row = GetParam();
    QStringList ran;
    FailedStartCleanup steps;
    steps.releaseToken = [&ran]() -> QCoro::Task<void> {
        ran << QStringLiteral("release");
        co_return;
    };
    steps.discardHistory = [&ran]() -> QCoro::Task<void> {
        ran << QStringLiteral("discard");
        co_return;
    };
    steps.finishHistory = [&ran] { ran << QStringLiteral("finish"); };
    steps.keepResumable = [&ran] { ran << QStringLiteral("keep"); };
    steps.abandonResumable = [&ran]() -> QCoro::Task<void> {
        ran << QStringLiteral("abandon");
        co_return;
    };
    const StartFailure failure = StartFailure::read(
        std::make_exception_ptr(core::PlatformException(QStringLiteral("io"), QString(), row.details)));
    test::await(cleanUpFailedStart(failure, std::move(steps)));
    EXPECT_EQ(ran, row.steps) << row.name;
}

channel::ChannelMap flags(bool retryable, bool consumed, bool rejected)
{
    return {{QStringLiteral("retryable"), channel::ChannelValue(retryable)},
            {QStringLiteral("tokenConsumed"), channel::ChannelValue(consumed)},
            {QStringLiteral("offerRejected"), channel::ChannelValue(rejected)}};
}

QStringList list(std::initializer_list<const char *> names)
{
    QStringList out;
    for (const char *name : names)
        out << QString::fromLatin1(name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedStartCleanupTable,
    ::testing::Values(CleanupCase{"plain", flags(false, false, false), list({"release", "finish", "abandon"})},
                      CleanupCase{"retryable", flags(true, false, false), list({"release", "finish", "keep"})},
                      CleanupCase{"consumed", flags(false, true, false), list({"finish", "abandon"})},
                      CleanupCase{"consumed retryable", flags(true, true, false), list({"finish", "keep"})},
                      CleanupCase{"rejected", flags(false, false, true), list({"release", "discard", "abandon"})},
                      CleanupCase{"rejected retryable", flags(true, false, true),
                                  list({"release", "discard", "abandon"})},
                      CleanupCase{"no details", {}, list({"release", "finish", "abandon"})}));

TEST(FailedStartCleanup, WithoutADiscardStepADeclinedOfferIsFinished)
{
    QStringList ran;
    FailedStartCleanup steps;
    steps.finishHistory = [&ran] { ran << QStringLiteral("finish"); };
    const StartFailure failure = StartFailure::read(
        std::make_exception_ptr(core::PlatformException(QStringLiteral("io"), QString(), flags(true, false, true))));
    test::await(cleanUpFailedStart(failure, std::move(steps)));
    EXPECT_EQ(ran, QStringList{QStringLiteral("finish")});
}

} // namespace
