/*
 * Ends access to an item once, by an explicit stop or by the destructor, and hands an owned item
 * to the remover.
 */
#include "host/platform/scoped_url_handle.h"

#include "host/platform/file_remover.h"

namespace wendro::host {

ScopedURLHandle::ScopedURLHandle(QString url, std::optional<QString> cleanupURL, bool securityScoped,
                                 bool retainedForResume, std::shared_ptr<FileRemover> remover)
    : _url(std::move(url)), _cleanupURL(std::move(cleanupURL)), _securityScoped(securityScoped),
      _retainedForResume(retainedForResume), _remover(std::move(remover))
{
    Q_ASSERT(!_cleanupURL || _remover);
}

ScopedURLHandle::~ScopedURLHandle()
{
    stopAccessing();
}

QFuture<void> ScopedURLHandle::stopAccessing()
{
    // The exchange lets one caller through even when two threads stop the handle together, so the
    // owned item is handed over at most once.
    if (!_isAvailable.exchange(false))
        return QtFuture::makeReadyFuture();
    // A regular file only: a path that names a folder is never removed.
    if (_cleanupURL && !_retainedForResume && _remover)
        return _remover->removeRegularFile(*_cleanupURL);
    return QtFuture::makeReadyFuture();
}

} // namespace wendro::host
