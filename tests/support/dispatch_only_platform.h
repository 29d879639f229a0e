#pragma once

// A base for fake hosts in tests that only care about platform operations: every other
// method of the platform client does nothing (or answers nothing).
#include "core/errors.h"
#include "infrastructure/transfer/native_transfer_platform.h"

namespace wendro::test {

class DispatchOnlyPlatform : public peer_transfer::NativeTransferPlatform {
public:
    using TransferFile = peer_transfer::TransferFile;
    using ReceiveDestination = peer_transfer::ReceiveDestination;

    QCoro::Task<void> startPresencePlatform() override { co_return; }
    QCoro::Task<void> stopPresencePlatform() override { co_return; }
    QCoro::Task<void> setKeepScreenAwake(bool) override { co_return; }
    QCoro::Task<void> requestIncomingTransferAttention() override { co_return; }
    QCoro::Task<void> cancelIncomingTransferAttention() override { co_return; }
    QCoro::Task<std::optional<ReceiveDestination>> loadDefaultDestination() override { co_return std::nullopt; }
    QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory() override { co_return std::nullopt; }
    QCoro::Task<void> clearDefaultDestination() override { co_return; }
    QCoro::Task<TransferFile> registerTemporarySource(QString, std::int64_t, QString, QString) override
    {
        throw core::StateError(QStringLiteral("not part of this fake"));
        co_return TransferFile{};
    }
    QCoro::Task<void> retainSourceForResume(TransferFile, QString) override { co_return; }
    QCoro::Task<TransferFile> restoreSourceForResume(QString) override
    {
        throw core::StateError(QStringLiteral("not part of this fake"));
        co_return TransferFile{};
    }
    QCoro::Task<void> discardResumableTransfer(QString, bool) override { co_return; }
    QCoro::Task<void> discardStalePartialReceives(QStringList) override { co_return; }
    QCoro::Task<void> finalizeReceivedMedia(QString, QString, bool, QString) override { co_return; }
};

} // namespace wendro::test
