#include "native_source_metadata.h"

#include "core/errors.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <exception>
#include <variant>

namespace wendro::peer_transfer {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;

namespace {

bool isNonBlankText(const ChannelValue &v) { return v.isString() && !v.toString().trimmed().isEmpty(); }
bool isNonNegativeInt(const ChannelValue &v) { return v.isInt() && v.toInt() >= 0; }

[[noreturn]] void fail(const char *message) { throw core::FormatException(QString::fromLatin1(message)); }

} // namespace

TransferFile transferFileFromNativeMetadata(const ChannelValue &metadata)
{
    if (!metadata.isMap())
        fail("invalid native file metadata");
    const ChannelMap &m = metadata.toMap();
    const ChannelValue &name = m[QStringLiteral("displayName")];
    const ChannelValue &token = m[QStringLiteral("sourceToken")];
    const ChannelValue &size = m[QStringLiteral("sizeBytes")];
    const ChannelValue &mediaType = m[QStringLiteral("mediaType")];
    if (!isNonBlankText(name) || !isNonBlankText(token) || !isNonNegativeInt(size)
        || !(mediaType.isNull() || (mediaType.isString() && !mediaType.toString().isEmpty())))
        fail("invalid native file metadata");
    TransferFile file;
    file.displayName = name.toString();
    file.sourceToken = token.toString();
    file.sizeBytes = size.toInt();
    if (mediaType.isString())
        file.mediaType = mediaType.toString();
    file.kind = TransferSourceKind::file;
    return file;
}

TransferFile transferFolderFromNativeMetadata(const ChannelValue &metadata)
{
    if (!metadata.isMap())
        fail("invalid native folder metadata");
    const ChannelMap &m = metadata.toMap();
    const ChannelValue &name = m[QStringLiteral("displayName")];
    const ChannelValue &token = m[QStringLiteral("sourceToken")];
    const ChannelValue &size = m[QStringLiteral("sizeBytes")];
    const ChannelValue &directories = m[QStringLiteral("directories")];
    const ChannelValue &files = m[QStringLiteral("files")];
    if (!isNonBlankText(name) || !isNonBlankText(token) || !isNonNegativeInt(size) || !directories.isList()
        || !files.isList())
        fail("invalid native folder metadata");

    TransferFile folder;
    folder.displayName = name.toString();
    folder.sourceToken = token.toString();
    folder.sizeBytes = size.toInt();
    folder.kind = TransferSourceKind::folder;

    const ChannelList &dirList = directories.toList();
    folder.directories.reserve(dirList.size());
    for (const ChannelValue &d : dirList) {
        if (!d.isString() || d.toString().isEmpty())
            fail("invalid native folder directory");
        folder.directories.append(d.toString());
    }

    const ChannelList &fileList = files.toList();
    folder.files.reserve(fileList.size());
    std::int64_t total = 0;
    bool overflow = false;
    const QString kPath = QStringLiteral("relativePath");
    const QString kSize = QStringLiteral("sizeBytes");
    const QString kModified = QStringLiteral("modifiedUnixMs");
    const QString kMediaType = QStringLiteral("mediaType");
    for (const ChannelValue &f : fileList) {
        if (!f.isMap())
            fail("invalid native folder file");
        const ChannelMap &fm = f.toMap();
        const ChannelValue &path = fm[kPath];
        const ChannelValue &fileSize = fm[kSize];
        const ChannelValue &modified = fm[kModified];
        const ChannelValue &mediaType = fm[kMediaType];
        if (!path.isString() || path.toString().isEmpty() || !isNonNegativeInt(fileSize) || !isNonNegativeInt(modified)
            || !mediaType.isString())
            fail("invalid native folder file metadata");
        overflow = overflow || __builtin_add_overflow(total, fileSize.toInt(), &total);
        folder.files.append(TransferFolderFile{path.toString(), fileSize.toInt(), modified.toInt(), mediaType.toString()});
    }
    if (overflow || total != folder.sizeBytes)
        fail("native folder total size is inconsistent");
    return folder;
}

QCoro::Task<TransferFile> transferFolderFromNativeMetadataAsync(ChannelValue metadata)
{
    const ChannelValue &files = metadata[QStringLiteral("files")];
    if (!files.isList() || files.toList().size() <= kFolderParseOnWorkerAbove)
        co_return transferFolderFromNativeMetadata(metadata);

    // QFuture only carries QException subclasses, so the worker hands back the failure itself.
    using Outcome = std::variant<TransferFile, std::exception_ptr>;
    // Built outside the co_await: g++ 12 mishandles temporaries with captures there.
    auto parse = [metadata]() -> Outcome {
        try {
            return transferFolderFromNativeMetadata(metadata);
        } catch (...) {
            return std::current_exception();
        }
    };
    QFuture<Outcome> parsing = QtConcurrent::run(std::move(parse));
    Outcome outcome = co_await parsing;
    if (auto *error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<TransferFile>(std::move(outcome));
}

} // namespace wendro::peer_transfer
