/*
 * Sorts a caught exception into flags, then lets those flags choose which undo steps run.
 */
#include "start_failure.h"

namespace wendro::core {

namespace {

bool detailIsTrue(const PlatformException &error, const QString &key)
{
    // Only a real boolean counts: a text or a number under the key reads as false.
    const channel::ChannelValue value = error.details().value(key);
    return value.isBool() && value.toBool();
}

} // namespace

StartFailure StartFailure::read(std::exception_ptr error)
{
    StartFailure failure;
    failure.error = error;
    // Rethrowing a null exception_ptr is undefined behaviour, so a null error returns early with
    // every flag false.
    if (!error)
        return failure;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException &platform) {
        failure.platform = platform;
    } catch (...) {
    }
    if (failure.platform) {
        failure.retryable = detailIsTrue(*failure.platform, QStringLiteral("retryable"));
        failure.tokenConsumed = detailIsTrue(*failure.platform, QStringLiteral("tokenConsumed"));
        failure.offerRejected = detailIsTrue(*failure.platform, QStringLiteral("offerRejected"));
    }
    return failure;
}

QCoro::Task<void> cleanUpFailedStart(StartFailure failure, FailedStartCleanup steps)
{
    if (failure.releasesToken() && steps.releaseToken)
        co_await steps.releaseToken();
    if (failure.discardsHistory() && steps.discardHistory)
        co_await steps.discardHistory();
    else if (steps.finishHistory)
        steps.finishHistory();
    // A resumable task without a keepResumable step is left alone, not abandoned. When retryable
    // and offerRejected are both true the task is not resumable, so it is abandoned.
    if (failure.keepsResumable()) {
        if (steps.keepResumable)
            steps.keepResumable();
    } else if (steps.abandonResumable) {
        co_await steps.abandonResumable();
    }
}

} // namespace wendro::core
