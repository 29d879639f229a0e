#pragma once

#include "core/errors.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace wendro::core {

// What a failed start (an offer sent, an offer accepted, a resumed send) says about the things
// it held. A host or engine failure carries its flags in the details map; each counts only when
// it is exactly true. Any other failure has no code and no flag set.
struct StartFailure {
    std::exception_ptr error;
    std::optional<PlatformException> platform;
    bool retryable = false;
    bool tokenConsumed = false;
    bool offerRejected = false;

    static StartFailure read(std::exception_ptr error);

    bool isPlatform() const { return platform.has_value(); }
    QString code() const { return platform ? platform->code() : QString(); }
    // The engine or the host took the token: it is no longer ours to release.
    bool releasesToken() const { return !tokenConsumed; }
    // A declined offer leaves no history row behind.
    bool discardsHistory() const { return offerRejected; }
    // A retryable failure that the receiver did not decline keeps the task for a resume.
    bool keepsResumable() const { return retryable && !offerRejected; }
};

// The steps that undo a failed start, each optional. They run in this order: the token is
// released, the history row discarded or finished, the resumable task kept or abandoned.
struct FailedStartCleanup {
    std::function<QCoro::Task<void>()> releaseToken;
    // Without a discard step a declined offer's row is finished like any other.
    std::function<QCoro::Task<void>()> discardHistory;
    std::function<void()> finishHistory;
    std::function<void()> keepResumable;
    std::function<QCoro::Task<void>()> abandonResumable;
};

// Steps by value: the coroutine keeps them, and what they capture, alive while it waits.
QCoro::Task<void> cleanUpFailedStart(StartFailure failure, FailedStartCleanup steps);

} // namespace wendro::core
