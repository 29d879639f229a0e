/*
 * Holds a copy of one interrupted task for the resume dialog, works out how far it got and passes
 * on the first answer given.
 */
#include "resumable_transfer_prompt.h"

#include <algorithm>

namespace wendro::peer_transfer {

ResumableTransferPrompt::ResumableTransferPrompt(const NearbyPeer &peer, const ResumableTransferTask &task,
                                                 QObject *parent)
    : QObject(parent), _peerName(peer.displayName), _task(task)
{
}

double ResumableTransferPrompt::progress() const
{
    if (_task.sizeBytes <= 0)
        return 0.0;
    // Both counts become doubles before the division, so 50 of 200 bytes gives 0.25 rather than 0,
    // and 250 of 200 is held at 1.0.
    return std::clamp(static_cast<double>(_task.transferredBytes) / static_cast<double>(_task.sizeBytes), 0.0, 1.0);
}

void ResumableTransferPrompt::decide(Decision decision)
{
    if (_decided)
        return;
    // Set before the signal goes out, so a slot that calls decide() again is ignored.
    _decided = true;
    Q_EMIT decided(decision);
}

} // namespace wendro::peer_transfer
