#pragma once

// A NativeTransferPlatform for tests that care about a few methods only: each method a test
// does not override fails loudly, so an unexpected call never passes unnoticed.
#include "core/errors.h"
#include "modules/peer_transfer/services/native_transfer_platform.h"

namespace wendro::test {

class StubNativeTransferPlatform : public peer_transfer::NativeTransferPlatform {
public:
    using PlatformOperationDto = peer_transfer::PlatformOperationDto;
    using PlatformOperationResultDto = peer_transfer::PlatformOperationResultDto;
    using ReceiveDestination = peer_transfer::ReceiveDestination;
    using TransferFile = peer_transfer::TransferFile;

    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto) override { unexpected("dispatch"); }
    QCoro::Task<void> startPresencePlatform() override { unexpected("startPresencePlatform"); }
    QCoro::Task<void> stopPresencePlatform() override { unexpected("stopPresencePlatform"); }
    QCoro::Task<void> setKeepScreenAwake(bool) override { unexpected("setKeepScreenAwake"); }
    QCoro::Task<void> requestIncomingTransferAttention() override { unexpected("requestIncomingTransferAttention"); }
    QCoro::Task<void> cancelIncomingTransferAttention() override { unexpected("cancelIncomingTransferAttention"); }
    QCoro::Task<std::optional<ReceiveDestination>> loadDefaultDestination() override
    {
        unexpected("loadDefaultDestination");
    }
    QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory() override
    {
        unexpected("pickDestinationDirectory");
    }
    QCoro::Task<void> clearDefaultDestination() override { unexpected("clearDefaultDestination"); }
    QCoro::Task<TransferFile> registerTemporarySource(QString, std::int64_t, QString, QString) override
    {
        unexpected("registerTemporarySource");
    }
    QCoro::Task<void> retainSourceForResume(TransferFile, QString) override { unexpected("retainSourceForResume"); }
    QCoro::Task<TransferFile> restoreSourceForResume(QString) override { unexpected("restoreSourceForResume"); }
    QCoro::Task<void> discardResumableTransfer(QString, bool) override { unexpected("discardResumableTransfer"); }
    QCoro::Task<void> finalizeReceivedMedia(QString, QString, bool, QString) override
    {
        unexpected("finalizeReceivedMedia");
    }

protected:
    [[noreturn]] static void unexpected(const char *method)
    {
        throw core::StateError(QStringLiteral("unexpected platform call: %1").arg(QLatin1StringView(method)));
    }
};

} // namespace wendro::test
