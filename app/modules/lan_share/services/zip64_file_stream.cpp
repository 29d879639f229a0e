#include "zip64_file_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace wendro::lan_share {

Zip64FileChunkStream::Zip64FileChunkStream(const QString &path, QByteArray &buffer) : _path(path), _buffer(&buffer)
{
    if (_buffer->isEmpty())
        _buffer->resize(kChunkSize);
    const QByteArray native = path.toLocal8Bit();
    _fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "open " + path.toStdString());
    }
    ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Zip64FileChunkStream::~Zip64FileChunkStream() { cancel(); }

bool Zip64FileChunkStream::next(QByteArrayView &chunk)
{
    if (_fd < 0)
        return false;
    for (;;) {
        const ssize_t n = ::read(_fd, _buffer->data(), static_cast<size_t>(_buffer->size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            throw std::system_error(error, std::generic_category(), "read " + _path.toStdString());
        }
        if (n == 0)
            return false;
        chunk = QByteArrayView(_buffer->constData(), n);
        return true;
    }
}

void Zip64FileChunkStream::cancel()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

} // namespace wendro::lan_share
