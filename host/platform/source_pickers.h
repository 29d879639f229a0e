#pragma once

// The two pickers of wend.transfer/file_picker: one file, or one folder scanned on a serial
// worker. What the user picked becomes a source; the panel is the one shared slot's.
#include "channel/method_channel.h"
#include "host/platform/folder_scan.h"
#include "host/platform/platform_token.h"
#include "host/platform/scoped_url_handle.h"
#include "host/platform/stable_platform_error.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace wendro::host {

class FilePanelSlot;
class SourceHandles;

class SourcePickers : public QObject {
    Q_OBJECT

public:
    // `sources`, `panels` and `random` must outlive this object.
    SourcePickers(SourceHandles &sources, FilePanelSlot &panels, const PlatformToken::RandomSource &random,
                  QObject *parent = nullptr);
    // Closes, then waits for a running scan until its next entry; its answer is dropped.
    ~SourcePickers() override;

    void pickSingleFile(channel::MethodResult result);
    void pickFolder(std::int64_t maxBytes, channel::MethodResult result);

    // A running scan stops at its next entry, and a pick that ends from now on answers nothing.
    void close();

private:
    void finishFolderPick(QString token, ScopedURLHandlePtr handle, QSet<QString> files, FolderIdentity root,
                          channel::ChannelMap map, std::int64_t submittedMs, channel::MethodResult result);
    void failFolderPick(std::optional<StablePlatformError> error, channel::MethodResult result);

    SourceHandles &_sources;
    FilePanelSlot &_panels;
    const PlatformToken::RandomSource &_random;
    QThreadPool _folderScanQueue;
    // Requested by close: a running scan stops at its next entry.
    std::stop_source _folderScanStop;
    bool _isClosed = false;
};

} // namespace wendro::host
