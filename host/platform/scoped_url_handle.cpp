#include "host/platform/scoped_url_handle.h"

#include <QFile>

#include <unistd.h>

namespace wendro::host {

ScopedURLHandle::ScopedURLHandle(QString url, std::optional<QString> cleanupURL, bool securityScoped,
                                 bool retainedForResume)
    : _url(std::move(url)), _cleanupURL(std::move(cleanupURL)), _securityScoped(securityScoped),
      _retainedForResume(retainedForResume)
{
}

ScopedURLHandle::~ScopedURLHandle()
{
    stopAccessing();
}

void ScopedURLHandle::stopAccessing()
{
    if (!_isAvailable.exchange(false))
        return;
    if (_cleanupURL && !_retainedForResume) {
        // unlink only: a path that names a folder is never removed.
        const QByteArray path = QFile::encodeName(*_cleanupURL);
        (void)::unlink(path.constData());
    }
}

} // namespace wendro::host
