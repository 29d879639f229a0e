#include "modules/lan_share/services/platform_lan_share_source_repository.h"

#include "core/errors.h"
#include "modules/lan_share/services/file_lan_share_readable_source.h"
#include "modules/lan_share/services/native_lan_share_readable_source.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// Calls that take objects by value are made in a statement of their own and their task awaited
// after, and results are kept in a local before co_return: g++ 12 destroys such values twice when
// they sit inside a co_await expression.

namespace wendro::lan_share {

using peer_transfer::PlatformHandleTypeDto;
using peer_transfer::PlatformOperationDto;
using peer_transfer::PlatformOperationKindDto;
using peer_transfer::PlatformOperationResultDto;
using peer_transfer::TransferFile;
using peer_transfer::TransferSourceKind;

namespace {

constexpr std::int64_t kHashChunkBytes = 1048576;
// How often the UI thread looks at a worker's hashing: progress and the cancel check.
constexpr std::chrono::milliseconds kHashPollInterval{20};

[[noreturn]] void throwSizeChanged()
{
    throw core::PlatformException(QStringLiteral("size_mismatch"), QStringLiteral("源文件大小已发生变化"));
}

core::PlatformException hostFailure(const PlatformOperationResultDto &result, const char *fallback)
{
    return core::PlatformException(
        peer_transfer::stableErrorCodeText(*result.errorCode),
        result.message && !result.message->isEmpty() ? *result.message : QString::fromUtf8(fallback),
        channel::ChannelMap{{QStringLiteral("retryable"), result.retryable}});
}

// One SHA-256 computation fed chunk by chunk.
class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new())
    {
        if (!_context || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1)
            throw core::StateError(QStringLiteral("SHA-256 is not available"));
    }
    ~Sha256() { EVP_MD_CTX_free(_context); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const char *data, std::size_t size) { EVP_DigestUpdate(_context, data, size); }
    QString finalHex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(_context, digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
    }

private:
    EVP_MD_CTX *_context;
};

// The hashing of a local file on a worker: the UI thread reads `total` and sets `cancelled`.
struct FileHashRun {
    enum class Outcome { done, cancelled, tooLong, readFailed };
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancelled{false};
    Outcome outcome = Outcome::done;
    int error = 0;
    QString digest;

    void work(int fd, std::int64_t expectedSize)
    {
        Sha256 sha;
        QByteArray buffer(int(kHashChunkBytes), Qt::Uninitialized);
        std::int64_t offset = 0;
        for (;;) {
            if (cancelled.load(std::memory_order_relaxed)) {
                outcome = Outcome::cancelled;
                return;
            }
            const ssize_t n = ::pread(fd, buffer.data(), std::size_t(buffer.size()), off_t(offset));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                outcome = Outcome::readFailed;
                error = errno;
                return;
            }
            if (n == 0)
                break;
            offset += n;
            total.store(offset, std::memory_order_relaxed);
            if (offset > expectedSize) {
                outcome = Outcome::tooLong;
                return;
            }
            sha.update(buffer.constData(), std::size_t(n));
        }
        digest = sha.finalHex();
    }
};

double fractionOf(std::int64_t total, std::int64_t expectedSize)
{
    return expectedSize == 0 ? 1.0 : double(total) / double(expectedSize);
}

QCoro::Task<QString> hashOnWorker(std::shared_ptr<LanShareReadableSource> source, int fd, std::int64_t expectedSize,
                                  LanShareSourceRepository::CancelCheck isCancelled, std::function<void(double)> onProgress)
{
    auto run = std::make_shared<FileHashRun>();
    // The source keeps the descriptor open until the worker is done with it.
    QFuture<void> worker = QtConcurrent::run([run, source, fd, expectedSize] { run->work(fd, expectedSize); });
    std::int64_t reported = 0;
    bool cancelSeen = false;
    while (!worker.isFinished()) {
        co_await QCoro::sleepFor(kHashPollInterval);
        if (!cancelSeen && isCancelled && isCancelled()) {
            cancelSeen = true;
            run->cancelled.store(true);
        }
        const std::int64_t total = std::min(run->total.load(), expectedSize);
        if (!cancelSeen && total != reported && onProgress) {
            reported = total;
            onProgress(fractionOf(total, expectedSize));
        }
    }
    if (cancelSeen || run->outcome == FileHashRun::Outcome::cancelled)
        throw LanSharePreparationCancelled();
    if (run->outcome == FileHashRun::Outcome::readFailed)
        throw std::system_error(run->error, std::generic_category(), "read");
    if (run->outcome == FileHashRun::Outcome::tooLong || run->total.load() != expectedSize)
        throwSizeChanged();
    if (run->total.load() > 0 && reported != run->total.load() && onProgress)
        onProgress(fractionOf(run->total.load(), expectedSize));
    co_return run->digest;
}

QCoro::Task<QString> hashAsStream(std::shared_ptr<LanShareReadableSource> source, std::int64_t expectedSize,
                                  LanShareSourceRepository::CancelCheck isCancelled, std::function<void(double)> onProgress)
{
    Sha256 sha;
    std::int64_t total = 0;
    // Leaving the loop by an exception destroys the generator, which stops reading the source.
    QCoro::AsyncGenerator<QByteArray> chunks = source->openRead();
    auto it = co_await chunks.begin();
    for (; it != chunks.end(); co_await ++it) {
        const QByteArray &chunk = *it;
        if (isCancelled && isCancelled())
            throw LanSharePreparationCancelled();
        total += chunk.size();
        if (total > expectedSize)
            throwSizeChanged();
        sha.update(chunk.constData(), std::size_t(chunk.size()));
        if (onProgress)
            onProgress(fractionOf(total, expectedSize));
    }
    if (total != expectedSize)
        throwSizeChanged();
    co_return sha.finalHex();
}

} // namespace

PlatformLanShareSourceRepository::PlatformLanShareSourceRepository(
    std::shared_ptr<peer_transfer::NativeTransferPlatform> platform, std::shared_ptr<LanShareNativeSourceReader> sourceReader,
    std::shared_ptr<peer_transfer::FolderZip64Builder> builder, Messages messages)
    : _platform(std::move(platform)), _sourceReader(std::move(sourceReader)), _builder(std::move(builder)),
      _messages(std::move(messages))
{
}

QCoro::Task<QString> PlatformLanShareSourceRepository::hashSource(std::shared_ptr<LanShareReadableSource> source,
                                                                  std::int64_t expectedSize, CancelCheck isCancelled,
                                                                  std::function<void(double)> onProgress)
{
    const int fd = source->fileDescriptor();
    QCoro::Task<QString> hashing = fd >= 0
        ? hashOnWorker(std::move(source), fd, expectedSize, std::move(isCancelled), std::move(onProgress))
        : hashAsStream(std::move(source), expectedSize, std::move(isCancelled), std::move(onProgress));
    QString digest = co_await std::move(hashing);
    co_return digest;
}

QString PlatformLanShareSourceRepository::safeDownloadName(const QString &displayName) const
{
    QString name = displayName;
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    return name.isEmpty() ? _messages().lanShareSharedFileName() : name;
}

QCoro::Task<std::shared_ptr<LanShareReadableSource>> PlatformLanShareSourceRepository::resolveSource(TransferFile file,
                                                                                                     std::int64_t expectedSize)
{
    QCoro::Task<PlatformOperationResultDto> opening =
        _platform->dispatch(PlatformOperationDto::withToken(PlatformOperationKindDto::openSource, file.sourceToken));
    const PlatformOperationResultDto opened = co_await std::move(opening);
    if (opened.errorCode)
        throw hostFailure(opened, "源文件访问权限已失效");
    if (opened.platformHandleType == PlatformHandleTypeDto::androidSafPfd) {
        if (!opened.fileDescriptor)
            throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("Android 未返回可读取的文件描述符"));
        co_return std::make_shared<NativeLanShareReadableSource>(_sourceReader, file.sourceToken, expectedSize);
    }
    if (!opened.path || opened.path->trimmed().isEmpty())
        throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("系统未返回可读取的文件句柄"));
    co_return std::make_shared<FileLanShareReadableSource>(*opened.path);
}

QCoro::Task<PreparedLanShareSource> PlatformLanShareSourceRepository::prepare(TransferFile file, CancelCheck isCancelled,
                                                                              Progress onProgress)
{
    const bool folder = file.kind == TransferSourceKind::folder;
    QCoro::Task<PreparedLanShareSource> preparing = folder
        ? prepareFolder(std::move(file), std::move(isCancelled), std::move(onProgress))
        : prepareFile(std::move(file), std::move(isCancelled), std::move(onProgress));
    PreparedLanShareSource prepared = co_await std::move(preparing);
    co_return prepared;
}

QCoro::Task<PreparedLanShareSource> PlatformLanShareSourceRepository::prepareFile(TransferFile file, CancelCheck isCancelled,
                                                                                  Progress onProgress)
{
    auto report = [&](double fraction, const QString &text) {
        if (onProgress)
            onProgress(fraction, text);
    };
    report(0.0, _messages().lanSharePrepReadingFile());
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> opening = resolveSource(file, file.sizeBytes);
    std::shared_ptr<LanShareReadableSource> source = co_await std::move(opening);
    // Measured before any byte is hashed: a file changed afterwards no longer matches, and the
    // server refuses to serve it.
    const std::optional<LanShareFileIdentity> identity = source->fileIdentity();
    std::function<void(double)> hashProgress = [&](double fraction) { report(fraction, _messages().lanSharePrepVerifyingFile()); };
    QCoro::Task<QString> hashing = hashSource(source, file.sizeBytes, isCancelled, hashProgress);
    const QString digest = co_await std::move(hashing);
    if (isCancelled && isCancelled())
        throw LanSharePreparationCancelled();
    PreparedLanShareSource prepared;
    prepared.source = file;
    prepared.downloadName = safeDownloadName(file.displayName);
    prepared.sizeBytes = file.sizeBytes;
    prepared.sha256 = digest;
    prepared.isFolder = false;
    prepared.fileIdentity = identity;
    co_return prepared;
}

QCoro::Task<PreparedLanShareSource> PlatformLanShareSourceRepository::prepareFolder(TransferFile folder, CancelCheck isCancelled,
                                                                                    Progress onProgress)
{
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto report = [&](double fraction, const QString &text) {
        if (onProgress)
            onProgress(fraction, text);
    };
    if (cancelled())
        throw LanSharePreparationCancelled();
    peer_transfer::FolderZip64Artifact artifact;
    try {
        peer_transfer::FolderZip64Builder::CancelCheck buildCancelled = cancelled;
        peer_transfer::FolderZip64Builder::Progress buildProgress = [&](double fraction, const QString &text) {
            report(fraction * 0.85, text);
        };
        QCoro::Task<peer_transfer::FolderZip64Artifact> building = _builder->build(folder, buildCancelled, buildProgress);
        artifact = co_await std::move(building);
    } catch (const peer_transfer::FolderZip64Cancelled &) {
        // The builder removed its partial file.
        throw LanSharePreparationCancelled();
    }
    std::exception_ptr failure;
    PreparedLanShareSource prepared;
    try {
        if (cancelled())
            throw LanSharePreparationCancelled();
        auto source = std::make_shared<FileLanShareReadableSource>(artifact.path);
        const LanShareFileIdentity identity = *source->fileIdentity();
        CancelCheck hashCancelled = cancelled;
        std::function<void(double)> hashProgress = [&](double fraction) {
            report(0.85 + fraction * 0.15, _messages().lanSharePrepVerifyingFolder());
        };
        QCoro::Task<QString> hashing = hashSource(source, artifact.sizeBytes, hashCancelled, hashProgress);
        const QString digest = co_await std::move(hashing);
        if (cancelled())
            throw LanSharePreparationCancelled();
        report(1.0, _messages().lanSharePrepFolderReady());
        prepared.source = folder;
        prepared.downloadName = artifact.downloadName;
        prepared.sizeBytes = artifact.sizeBytes;
        prepared.sha256 = digest;
        prepared.isFolder = true;
        prepared.archivePath = artifact.path;
        prepared.fileIdentity = identity;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _builder->dispose(artifact);
        std::rethrow_exception(failure);
    }
    co_return prepared;
}

QCoro::Task<std::shared_ptr<LanShareReadableSource>>
PlatformLanShareSourceRepository::resolveDownloadSource(PreparedLanShareSource prepared)
{
    if (prepared.archivePath) {
        if (!QFileInfo::exists(*prepared.archivePath))
            throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("临时压缩包已不存在"));
        co_return std::make_shared<FileLanShareReadableSource>(*prepared.archivePath);
    }
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> opening = resolveSource(prepared.source, prepared.sizeBytes);
    std::shared_ptr<LanShareReadableSource> source = co_await std::move(opening);
    co_return source;
}

QCoro::Task<void> PlatformLanShareSourceRepository::disposePrepared(PreparedLanShareSource prepared, bool releaseSource)
{
    if (prepared.archivePath) {
        // Through the builder that made it, which unlinks on a worker (freeing a few gigabytes
        // takes seconds on some disks), awaited, so the file is gone on return.
        peer_transfer::FolderZip64Artifact artifact;
        artifact.path = *prepared.archivePath;
        QCoro::Task<void> disposing = _builder->dispose(artifact);
        co_await std::move(disposing);
    }
    if (releaseSource) {
        QCoro::Task<void> releasing = releaseSourceToken(prepared.source);
        co_await std::move(releasing);
    }
}

QCoro::Task<void> PlatformLanShareSourceRepository::releaseSourceToken(TransferFile file)
{
    const QString token = file.sourceToken;
    if (_releasedTokens.contains(token))
        co_return;
    _releasedTokens.insert(token);
    std::exception_ptr failure;
    try {
        QCoro::Task<PlatformOperationResultDto> releasing =
            _platform->dispatch(PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, token));
        const PlatformOperationResultDto result = co_await std::move(releasing);
        if (result.errorCode)
            throw hostFailure(result, "无法释放源文件访问权限");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _releasedTokens.remove(token);
        std::rethrow_exception(failure);
    }
}

} // namespace wendro::lan_share
