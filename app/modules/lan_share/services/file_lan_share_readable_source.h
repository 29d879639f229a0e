#pragma once

// A local file as a readable source. The file is opened once, on first use, so that its length,
// its identity and the bytes sent all come from the same open file even if the path is replaced.
#include "modules/lan_share/services/lan_share_readable_source.h"

#include <QString>

namespace wendro::lan_share {

class FileLanShareReadableSource : public LanShareReadableSource {
public:
    static constexpr std::int64_t kChunkBytes = 1048576;

    explicit FileLanShareReadableSource(QString path);
    ~FileLanShareReadableSource() override;
    FileLanShareReadableSource(const FileLanShareReadableSource &) = delete;
    FileLanShareReadableSource &operator=(const FileLanShareReadableSource &) = delete;

    // The identity of the file at the path now; fails with a platform error "file_access_lost"
    // when it cannot be opened.
    static LanShareFileIdentity measure(const QString &path);

    QCoro::Task<std::int64_t> length() override;
    QCoro::AsyncGenerator<QByteArray> openRead(std::int64_t start = 0, std::optional<std::int64_t> end = std::nullopt) override;
    std::optional<LanShareFileIdentity> fileIdentity() override;
    int fileDescriptor() override;

    const QString &path() const { return _path; }

private:
    int ensureOpen();

    QString _path;
    int _fd = -1;
};

} // namespace wendro::lan_share
