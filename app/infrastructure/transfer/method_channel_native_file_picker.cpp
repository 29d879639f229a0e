#include "method_channel_native_file_picker.h"

#include "core/channel_call.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/transfer/native_source_metadata.h"
#include "infrastructure/transfer/transfer_services_log.h"

#include <QElapsedTimer>

namespace wendro::peer_transfer {

using channel::ChannelMap;
using channel::ChannelValue;

namespace {

qsizetype listLength(const ChannelValue &v) { return v.isList() ? v.toList().size() : -1; }

} // namespace

MethodChannelNativeFilePicker::MethodChannelNativeFilePicker(channel::BinaryMessenger &messenger,
                                                             NativeTransferPlatform *platform)
    : _channel(QString::fromLatin1(kChannelName), messenger), _platform(platform)
{
}

QCoro::Task<std::optional<TransferFile>> MethodChannelNativeFilePicker::pickFile(QString method)
{
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, std::move(method));
    if (answer.isNull())
        co_return std::nullopt;
    co_return co_await MethodChannelNativeTransferPlatform::readSourceDescription(_platform, answer);
}

QCoro::Task<std::optional<TransferFile>> MethodChannelNativeFilePicker::pickSingleFile()
{
    return pickFile(QStringLiteral("pickSingleFile"));
}

QCoro::Task<std::optional<TransferFile>> MethodChannelNativeFilePicker::pickMediaFile()
{
    return pickFile(QStringLiteral("pickMedia"));
}

QCoro::Task<std::optional<TransferFile>> MethodChannelNativeFilePicker::pickFolder(std::int64_t maxBytes)
{
    QElapsedTimer total;
    total.start();
    qCInfo(lcTransferServices).noquote().nospace() << "[FolderPicker:App] 开始调用原生文件夹选择器：maxBytes=" << maxBytes;
    const QString method = QStringLiteral("pickFolder");
    ChannelMap arguments{{QStringLiteral("maxBytes"), static_cast<long long>(maxBytes)}};
    ChannelValue answer;
    std::exception_ptr failure;
    TransferFile folder;
    try {
        answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
        if (answer.isNull()) {
            qCInfo(lcTransferServices).noquote().nospace()
                << "[FolderPicker:App] 文件夹选择已取消：总耗时=" << total.elapsed() << "ms";
            co_return std::nullopt;
        }
        const qsizetype files = listLength(answer[QStringLiteral("files")]);
        const qsizetype directories = listLength(answer[QStringLiteral("directories")]);
        qCInfo(lcTransferServices).noquote().nospace()
            << "[FolderPicker:App] 原生元数据已回传：files=" << files << " directories=" << directories
            << " sizeBytes=" << answer[QStringLiteral("sizeBytes")].debugString() << " 回传前总耗时=" << total.elapsed()
            << "ms";
        qCInfo(lcTransferServices).noquote().nospace()
            << "[FolderPicker:App] 开始解析文件夹元数据：mode="
            << (files < kFolderParseOnWorkerAbove + 1 ? "main-thread" : "background-worker");
        QElapsedTimer parse;
        parse.start();
        folder = co_await transferFolderFromNativeMetadataAsync(answer);
        qCInfo(lcTransferServices).noquote().nospace()
            << "[FolderPicker:App] 文件夹元数据解析完成：name=" << folder.displayName << " files=" << folder.fileCount()
            << " directories=" << folder.directoryCount() << " sizeBytes=" << folder.sizeBytes
            << " 解析耗时=" << parse.elapsed() << "ms 总耗时=" << total.elapsed() << "ms";
    } catch (const core::PlatformException &e) {
        qCWarning(lcTransferServices).noquote().nospace()
            << "[FolderPicker:App] 原生文件夹选择失败：code=" << e.code() << " message=" << e.message()
            << " 总耗时=" << total.elapsed() << "ms";
        failure = std::current_exception();
    } catch (const std::exception &e) {
        qCWarning(lcTransferServices).noquote().nospace()
            << "[FolderPicker:App] 文件夹元数据处理失败：" << e.what() << " 总耗时=" << total.elapsed() << "ms";
        failure = std::current_exception();
    }
    if (failure) {
        // A refused description may still name a token the host created for this pick.
        bool isFormat = false;
        try {
            std::rethrow_exception(failure);
        } catch (const core::FormatException &) {
            isFormat = true;
        } catch (...) {
        }
        if (isFormat)
            co_await MethodChannelNativeTransferPlatform::releaseRefusedSource(_platform, answer);
        std::rethrow_exception(failure);
    }
    co_return folder;
}

} // namespace wendro::peer_transfer
