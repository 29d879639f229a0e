#include "subscription.h"

namespace wendro::core {

namespace {
// Streams live on the UI thread only; a plain counter is enough.
int liveStates = 0;
} // namespace

int liveSubscriptions()
{
    return liveStates;
}

namespace detail {

SubscriptionStateBase::SubscriptionStateBase()
{
    ++liveStates;
}

SubscriptionStateBase::~SubscriptionStateBase()
{
    --liveStates;
}

} // namespace detail

} // namespace wendro::core
