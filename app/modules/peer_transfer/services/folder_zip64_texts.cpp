/*
 * Supplies the folder-packing texts in Simplified Chinese or English, picked on each call by the
 * flag given at construction. The system locale is read only in the static check, whose answer a
 * caller has to pass in itself, so a later locale change leaves an existing object's language
 * alone.
 */
#include "folder_zip64_texts.h"

#include <QLocale>

namespace wendro::peer_transfer {

bool BuiltInFolderZip64Texts::systemPrefersChinese() { return QLocale::system().language() == QLocale::Chinese; }

QString BuiltInFolderZip64Texts::peerTransferZip64Creating() const
{
    return _zh ? QStringLiteral("正在创建 ZIP64 文件") : QStringLiteral("Creating ZIP64 file");
}

QString BuiltInFolderZip64Texts::peerTransferZip64WritingFolders(std::int64_t done, std::int64_t total) const
{
    // The parentheses make both languages go through arg(); without them only the English text
    // would be filled in. Each arg() replaces the lowest marker left, so 3 and 10 give "3/10".
    return (_zh ? QStringLiteral("正在写入目录结构 %1/%2") : QStringLiteral("Writing folder structure %1/%2"))
        .arg(done)
        .arg(total);
}

QString BuiltInFolderZip64Texts::peerTransferZip64PackagingFile(std::int64_t index, std::int64_t total) const
{
    // The index is printed as passed, so a caller counting from zero must add one first.
    return (_zh ? QStringLiteral("正在打包第 %1/%2 个文件") : QStringLiteral("Packaging file %1/%2")).arg(index).arg(total);
}

QString BuiltInFolderZip64Texts::peerTransferZip64PackagedFiles(std::int64_t done, std::int64_t total) const
{
    // Counts are not checked or divided: 0 and 0 give "Packaged 0/0 files".
    return (_zh ? QStringLiteral("已打包 %1/%2 个文件") : QStringLiteral("Packaged %1/%2 files")).arg(done).arg(total);
}

QString BuiltInFolderZip64Texts::peerTransferZip64WritingIndex() const
{
    return _zh ? QStringLiteral("正在写入 ZIP64 索引") : QStringLiteral("Writing ZIP64 index");
}

QString BuiltInFolderZip64Texts::peerTransferZip64Ready() const
{
    return _zh ? QStringLiteral("ZIP64 已准备完成") : QStringLiteral("ZIP64 ready");
}

QString BuiltInFolderZip64Texts::peerTransferZip64Preparing() const
{
    return _zh ? QStringLiteral("正在准备发送 ZIP64 文件") : QStringLiteral("Preparing ZIP64 for sending");
}

QString BuiltInFolderZip64Texts::peerTransferZip64ReadyToSend() const
{
    return _zh ? QStringLiteral("ZIP64 已准备发送") : QStringLiteral("ZIP64 ready to send");
}

QString BuiltInFolderZip64Texts::peerTransferSharedFolderName() const
{
    // A name rather than a status line, yet it varies with the language too.
    return _zh ? QStringLiteral("发送文件夹") : QStringLiteral("Shared Folder");
}

} // namespace wendro::peer_transfer
