#pragma once

// The progress texts of folder packing. The application's message tables will provide them;
// until then BuiltInFolderZip64Texts holds both languages.
#include <QString>

#include <cstdint>

namespace wendro::peer_transfer {

class FolderZip64Texts {
public:
    virtual ~FolderZip64Texts() = default;
    virtual QString peerTransferZip64Creating() const = 0;
    virtual QString peerTransferZip64WritingFolders(std::int64_t done, std::int64_t total) const = 0;
    virtual QString peerTransferZip64PackagingFile(std::int64_t index, std::int64_t total) const = 0;
    virtual QString peerTransferZip64PackagedFiles(std::int64_t done, std::int64_t total) const = 0;
    virtual QString peerTransferZip64WritingIndex() const = 0;
    virtual QString peerTransferZip64Ready() const = 0;
    virtual QString peerTransferZip64Preparing() const = 0;
    virtual QString peerTransferZip64ReadyToSend() const = 0;
    virtual QString peerTransferSharedFolderName() const = 0;
};

class BuiltInFolderZip64Texts : public FolderZip64Texts {
public:
    explicit BuiltInFolderZip64Texts(bool chinese) : _zh(chinese) {}
    // Simplified Chinese for a Chinese system language of any script or region, else English.
    static bool systemPrefersChinese();

    QString peerTransferZip64Creating() const override;
    QString peerTransferZip64WritingFolders(std::int64_t done, std::int64_t total) const override;
    QString peerTransferZip64PackagingFile(std::int64_t index, std::int64_t total) const override;
    QString peerTransferZip64PackagedFiles(std::int64_t done, std::int64_t total) const override;
    QString peerTransferZip64WritingIndex() const override;
    QString peerTransferZip64Ready() const override;
    QString peerTransferZip64Preparing() const override;
    QString peerTransferZip64ReadyToSend() const override;
    QString peerTransferSharedFolderName() const override;

private:
    bool _zh;
};

} // namespace wendro::peer_transfer
