#include "method_channel_native_transfer_platform.h"

#include "core/channel_call.h"
#include "core/errors.h"
#include "infrastructure/transfer/native_source_metadata.h"
#include "infrastructure/transfer/transfer_services_log.h"

namespace wendro::peer_transfer {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;

namespace {

ChannelValue optionalText(const std::optional<QString> &v) { return v ? ChannelValue(*v) : ChannelValue(); }

ChannelList textList(const QStringList &list)
{
    ChannelList out;
    out.reserve(list.size());
    for (const QString &s : list)
        out.append(s);
    return out;
}

// Text or nothing; another kind of value breaks the contract.
std::optional<QString> readOptionalText(const ChannelMap &m, const QString &key)
{
    const ChannelValue &v = m[key];
    if (v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw core::TypeError(QStringLiteral("%1 must be a text, not %2")
                                  .arg(key, QString::fromLatin1(ChannelValue::typeName(v.type()))));
    return v.toString();
}

QString valueText(const ChannelValue &v) { return v.isString() ? v.toString() : v.debugString(); }

bool isTrue(const ChannelValue &v) { return v.isBool() && v.toBool(); }

} // namespace

MethodChannelNativeTransferPlatform::MethodChannelNativeTransferPlatform(channel::BinaryMessenger &messenger)
    : _channel(QString::fromLatin1(kChannelName), messenger)
{
}

ChannelMap MethodChannelNativeTransferPlatform::operationArguments(const PlatformOperationDto &op)
{
    ChannelValue size;
    if (op.sizeHigh.has_value() != op.sizeLow.has_value())
        throw core::FormatException(QStringLiteral("incomplete platform size metadata"));
    if (op.sizeHigh) {
        if (*op.sizeHigh > 2147483647u)
            throw core::FormatException(QStringLiteral("platform size exceeds the application's integer range"));
        size = static_cast<std::int64_t>((static_cast<std::uint64_t>(*op.sizeHigh) << 32) | *op.sizeLow);
    }
    ChannelMap m;
    m.insert(QStringLiteral("kind"), platformOperationKindText(op.kind));
    m.insert(QStringLiteral("token"), optionalText(op.token));
    m.insert(QStringLiteral("bytes"), op.bytes);
    m.insert(QStringLiteral("fileId"), optionalText(op.fileId));
    m.insert(QStringLiteral("fileName"), optionalText(op.fileName));
    m.insert(QStringLiteral("relativePath"), optionalText(op.relativePath));
    m.insert(QStringLiteral("directories"), textList(op.directories));
    m.insert(QStringLiteral("sizeBytes"), size);
    m.insert(QStringLiteral("path"), optionalText(op.path));
    m.insert(QStringLiteral("commitToken"), optionalText(op.commitToken));
    m.insert(QStringLiteral("commitProfile"),
             op.commitProfile ? ChannelValue(commitProfileText(*op.commitProfile)) : ChannelValue());
    m.insert(QStringLiteral("sourceBlake3"), op.sourceBlake3);
    m.insert(QStringLiteral("targetBlake3"), op.targetBlake3);
    m.insert(QStringLiteral("transferId"), optionalText(op.transferId));
    m.insert(QStringLiteral("resumeRequested"), op.resumeRequested.value_or(false));
    m.insert(QStringLiteral("preservePartial"), op.preservePartial.value_or(false));
    return m;
}

PlatformOperationResultDto MethodChannelNativeTransferPlatform::readOperationResult(const ChannelValue &answer)
{
    if (!answer.isMap())
        throw core::TypeError(QStringLiteral("platform operation answer must be a map, not %1")
                                  .arg(QString::fromLatin1(ChannelValue::typeName(answer.type()))));
    const ChannelMap &m = answer.toMap();
    PlatformOperationResultDto r;

    const ChannelValue &code = m[QStringLiteral("errorCode")];
    if (!code.isNull()) {
        const auto stable = code.isString() ? stableErrorCodeFromText(code.toString()) : std::nullopt;
        if (!stable)
            throw core::FormatException(QStringLiteral("unsupported stable error: ") + valueText(code));
        r.errorCode = *stable;
    }
    r.retryable = isTrue(m[QStringLiteral("retryable")]);
    r.message = readOptionalText(m, QStringLiteral("message"));

    const ChannelValue &bytes = m[QStringLiteral("bytes")];
    if (bytes.isBytes()) {
        r.bytes = bytes.toBytes();
    } else if (bytes.isList()) {
        const ChannelList &items = bytes.toList();
        r.bytes.reserve(items.size());
        for (const ChannelValue &item : items) {
            if (!item.isInt())
                throw core::FormatException(QStringLiteral("platform bytes are invalid"));
            r.bytes.append(static_cast<char>(item.toInt() & 0xFF));
        }
    } else if (!bytes.isNull()) {
        throw core::FormatException(QStringLiteral("platform bytes are invalid"));
    }

    r.path = readOptionalText(m, QStringLiteral("path"));

    const ChannelValue &fd = m[QStringLiteral("fileDescriptor")];
    if (!fd.isNull()) {
        if (!fd.isInt() || fd.toInt() < 0 || fd.toInt() > 2147483647)
            throw core::FormatException(QStringLiteral("invalid platform file descriptor"));
        r.fileDescriptor = static_cast<std::int32_t>(fd.toInt());
    }

    r.commitToken = readOptionalText(m, QStringLiteral("commitToken"));

    const ChannelValue &profile = m[QStringLiteral("commitProfile")];
    if (!profile.isNull()) {
        const auto value = profile.isString() ? commitProfileFromText(profile.toString()) : std::nullopt;
        if (!value)
            throw core::FormatException(QStringLiteral("unsupported platform commit profile: ") + valueText(profile));
        r.commitProfile = *value;
    }

    r.providerAuthority = readOptionalText(m, QStringLiteral("providerAuthority"));

    const ChannelValue &identity = m[QStringLiteral("identitySource")];
    if (!identity.isNull()) {
        const auto value = identity.isString() ? identitySourceFromText(identity.toString()) : std::nullopt;
        if (!value)
            throw core::FormatException(QStringLiteral("unsupported identity source: ") + valueText(identity));
        r.identitySource = *value;
    }

    const ChannelValue &handle = m[QStringLiteral("platformHandleType")];
    if (!handle.isNull()) {
        const auto value = handle.isString() ? platformHandleTypeFromText(handle.toString()) : std::nullopt;
        if (!value)
            throw core::FormatException(QStringLiteral("unsupported platform handle type: ") + valueText(handle));
        r.platformHandleType = *value;
    }

    r.tempWriteSucceeded = isTrue(m[QStringLiteral("tempWriteSucceeded")]);
    r.tempFsyncSucceeded = isTrue(m[QStringLiteral("tempFsyncSucceeded")]);
    r.providerCommitSucceeded = isTrue(m[QStringLiteral("providerCommitSucceeded")]);
    r.cleanupResult = readOptionalText(m, QStringLiteral("cleanupResult"));
    return r;
}

void MethodChannelNativeTransferPlatform::throwPlatformError(const ChannelValue &answer)
{
    if (!answer.isMap())
        return;
    const ChannelMap &m = answer.toMap();
    const ChannelValue &code = m[QStringLiteral("errorCode")];
    if (code.isNull())
        return;
    if (!code.isString() || code.toString().isEmpty())
        throw core::FormatException(QStringLiteral("invalid native error metadata"));
    const ChannelValue &message = m[QStringLiteral("message")];
    throw core::PlatformException(code.toString(), message.isString() ? message.toString() : QString(),
                                  ChannelMap{{QStringLiteral("retryable"), isTrue(m[QStringLiteral("retryable")])}});
}

ReceiveDestination MethodChannelNativeTransferPlatform::readDestination(const ChannelValue &answer)
{
    const ChannelValue &name = answer[QStringLiteral("displayName")];
    const ChannelValue &token = answer[QStringLiteral("destinationToken")];
    const ChannelValue &profile = answer[QStringLiteral("commitProfile")];
    if (!name.isString() || name.toString().trimmed().isEmpty() || !token.isString()
        || token.toString().trimmed().isEmpty() || !profile.isString())
        throw core::FormatException(QStringLiteral("invalid native destination metadata"));
    const auto commitProfile = transferCommitProfileFromText(profile.toString());
    if (!commitProfile)
        throw core::FormatException(QStringLiteral("unsupported commit profile: ") + profile.toString());
    return ReceiveDestination{name.toString(), token.toString(), *commitProfile};
}

QCoro::Task<TransferFile> MethodChannelNativeTransferPlatform::readSourceDescription(NativeTransferPlatform *platform,
                                                                                channel::ChannelValue answer)
{
    std::exception_ptr refused;
    TransferFile file;
    try {
        file = transferFileFromNativeMetadata(answer);
    } catch (const core::FormatException &) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await releaseRefusedSource(platform, answer);
        std::rethrow_exception(refused);
    }
    co_return file;
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::releaseRefusedSource(NativeTransferPlatform *platform,
                                                                            ChannelValue answer)
{
    const ChannelValue &token = answer[QStringLiteral("sourceToken")];
    if (!platform || !token.isString() || token.toString().trimmed().isEmpty())
        co_return;
    PlatformOperationDto release = PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, token.toString());
    try {
        const PlatformOperationResultDto result = co_await platform->dispatch(std::move(release));
        if (result.errorCode)
            qCWarning(lcTransferServices).noquote()
                << "[Transfer:App] 释放无效描述的源失败：code=" << stableErrorCodeText(*result.errorCode);
    } catch (const std::exception &e) {
        qCWarning(lcTransferServices).noquote() << "[Transfer:App] 释放无效描述的源失败：" << e.what();
    }
}

QCoro::Task<PlatformOperationResultDto> MethodChannelNativeTransferPlatform::dispatch(PlatformOperationDto operation)
{
    ChannelMap arguments = operationArguments(operation);
    const QString method = QStringLiteral("performOperation");
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
    if (answer.isNull())
        throw core::PlatformException(QStringLiteral("internal"), QStringLiteral("系统文件操作未返回结果"));
    co_return readOperationResult(answer);
}

QList<OpenedFolderFile> MethodChannelNativeTransferPlatform::readOpenedFolderFiles(const ChannelValue &answer)
{
    if (!answer.isMap())
        throw core::TypeError(QStringLiteral("folder files answer must be a map, not %1")
                                  .arg(QString::fromLatin1(ChannelValue::typeName(answer.type()))));
    throwPlatformError(answer);
    const ChannelValue &files = answer[QStringLiteral("files")];
    if (!files.isList())
        throw core::FormatException(QStringLiteral("folder files answer without files"));
    QList<OpenedFolderFile> opened;
    opened.reserve(files.toList().size());
    for (const ChannelValue &file : files.toList()) {
        OpenedFolderFile entry;
        entry.result = readOperationResult(file);
        const ChannelValue &device = file[QStringLiteral("device")];
        const ChannelValue &inode = file[QStringLiteral("inode")];
        const ChannelValue &size = file[QStringLiteral("sizeBytes")];
        const ChannelValue &modified = file[QStringLiteral("modifiedNanoseconds")];
        const ChannelValue &changed = file[QStringLiteral("changedNanoseconds")];
        const ChannelValue &folderDevice = file[QStringLiteral("folderDevice")];
        const ChannelValue &folderInode = file[QStringLiteral("folderInode")];
        if (!entry.result.errorCode && device.isInt() && inode.isInt() && size.isInt() && modified.isInt() &&
            changed.isInt()) {
            entry.checked = CheckedFileStamp{static_cast<std::uint64_t>(device.toInt()),
                                             static_cast<std::uint64_t>(inode.toInt()), size.toInt(), modified.toInt(),
                                             changed.toInt()};
            if (folderDevice.isInt() && folderInode.isInt())
                entry.checked->folder = std::pair{static_cast<std::uint64_t>(folderDevice.toInt()),
                                                  static_cast<std::uint64_t>(folderInode.toInt())};
        }
        const bool failed = entry.result.errorCode.has_value();
        opened.append(std::move(entry));
        if (failed)
            break;
    }
    return opened;
}

QCoro::Task<QList<OpenedFolderFile>> MethodChannelNativeTransferPlatform::openFolderFiles(QString token,
                                                                                       QStringList relativePaths)
{
    ChannelList paths;
    paths.reserve(relativePaths.size());
    for (const QString &path : relativePaths)
        paths.append(path);
    const QString method = QStringLiteral("openFolderFiles");
    ChannelMap arguments{{QStringLiteral("token"), token}, {QStringLiteral("relativePaths"), std::move(paths)}};
    bool implemented = true;
    ChannelValue answer;
    try {
        answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
    } catch (const core::MissingPluginException &) {
        implemented = false;
    }
    if (!implemented) {
        QCoro::Task<QList<OpenedFolderFile>> opening =
            NativeTransferPlatform::openFolderFiles(std::move(token), std::move(relativePaths));
        co_return co_await std::move(opening);
    }
    co_return readOpenedFolderFiles(answer);
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::invokeVoid(QString method, ChannelValue arguments)
{
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, std::move(method), std::move(arguments));
    throwPlatformError(answer);
}

QCoro::Task<std::optional<ReceiveDestination>> MethodChannelNativeTransferPlatform::invokeDestination(QString method)
{
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, std::move(method));
    if (answer.isNull())
        co_return std::nullopt;
    throwPlatformError(answer);
    co_return readDestination(answer);
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::startPresencePlatform()
{
    return invokeVoid(QStringLiteral("startPresencePlatform"));
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::stopPresencePlatform()
{
    return invokeVoid(QStringLiteral("stopPresencePlatform"));
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::setKeepScreenAwake(bool enabled)
{
    return invokeVoid(QStringLiteral("setKeepScreenAwake"), ChannelMap{{QStringLiteral("enabled"), enabled}});
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::requestIncomingTransferAttention()
{
    return invokeVoid(QStringLiteral("requestIncomingTransferAttention"));
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::cancelIncomingTransferAttention()
{
    return invokeVoid(QStringLiteral("cancelIncomingTransferAttention"));
}

QCoro::Task<std::optional<ReceiveDestination>> MethodChannelNativeTransferPlatform::loadDefaultDestination()
{
    return invokeDestination(QStringLiteral("loadDefaultDestination"));
}

QCoro::Task<std::optional<ReceiveDestination>> MethodChannelNativeTransferPlatform::pickDestinationDirectory()
{
    return invokeDestination(QStringLiteral("pickDestinationDirectory"));
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::clearDefaultDestination()
{
    return invokeVoid(QStringLiteral("clearDefaultDestination"));
}

QCoro::Task<TransferFile> MethodChannelNativeTransferPlatform::registerTemporarySource(QString displayName,
                                                                                       std::int64_t sizeBytes,
                                                                                       QString mediaType, QString path)
{
    const QString method = QStringLiteral("registerTemporarySource");
    ChannelMap arguments{{QStringLiteral("path"), path},
                         {QStringLiteral("displayName"), displayName},
                         {QStringLiteral("sizeBytes"), static_cast<long long>(sizeBytes)},
                         {QStringLiteral("mediaType"), mediaType}};
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
    if (answer.isNull())
        throw core::PlatformException(QStringLiteral("internal"), QStringLiteral("临时文件注册未返回结果"));
    throwPlatformError(answer);
    std::exception_ptr refused;
    TransferFile file;
    try {
        file = transferFileFromNativeMetadata(answer);
        if (file.sizeBytes != sizeBytes || file.displayName != displayName)
            throw core::FormatException(QStringLiteral("temporary source metadata is inconsistent"));
    } catch (const core::FormatException &) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await releaseRefusedSource(this, answer);
        std::rethrow_exception(refused);
    }
    co_return file;
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::retainSourceForResume(TransferFile file, QString transferId)
{
    return invokeVoid(QStringLiteral("retainSourceForResume"),
                      ChannelMap{{QStringLiteral("transferId"), transferId},
                                 {QStringLiteral("sourceToken"), file.sourceToken},
                                 {QStringLiteral("displayName"), file.displayName},
                                 {QStringLiteral("isFolder"), file.kind == TransferSourceKind::folder}});
}

QCoro::Task<TransferFile> MethodChannelNativeTransferPlatform::restoreSourceForResume(QString transferId)
{
    const QString method = QStringLiteral("restoreSourceForResume");
    ChannelMap arguments{{QStringLiteral("transferId"), transferId}};
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
    if (answer.isNull())
        throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("未找到可恢复的源文件。"));
    throwPlatformError(answer);
    const bool isFolder = answer[QStringLiteral("directories")].isList() && answer[QStringLiteral("files")].isList();
    std::exception_ptr refused;
    TransferFile file;
    try {
        // g++ 12 evaluates a co_await inside ?: whatever the condition, so this stays an if.
        if (isFolder)
            file = co_await transferFolderFromNativeMetadataAsync(answer);
        else
            file = transferFileFromNativeMetadata(answer);
    } catch (const core::FormatException &) {
        refused = std::current_exception();
    }
    if (refused) {
        co_await releaseRefusedSource(this, answer);
        std::rethrow_exception(refused);
    }
    co_return file.copyWithResume(transferId, true);
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::discardResumableTransfer(QString transferId, bool deletePartial)
{
    return invokeVoid(QStringLiteral("discardResumableTransfer"),
                      ChannelMap{{QStringLiteral("transferId"), transferId},
                                 {QStringLiteral("deletePartial"), deletePartial}});
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::discardStalePartialReceives(QStringList keepTransferIds)
{
    return invokeVoid(QStringLiteral("discardStalePartialReceives"),
                      ChannelMap{{QStringLiteral("keepTransferIds"), textList(keepTransferIds)}});
}

QCoro::Task<void> MethodChannelNativeTransferPlatform::finalizeReceivedMedia(QString fileName, QString mediaType,
                                                                             bool saveToGallery, QString transferId)
{
    return invokeVoid(QStringLiteral("finalizeReceivedMedia"),
                      ChannelMap{{QStringLiteral("transferId"), transferId},
                                 {QStringLiteral("fileName"), fileName},
                                 {QStringLiteral("mediaType"), mediaType},
                                 {QStringLiteral("saveToGallery"), saveToGallery}});
}

} // namespace wendro::peer_transfer
