#pragma once

#include "host_settings.h"
#include "receive_service.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::host {

// Shows the user a folder chooser without blocking and reports its outcome once.
class DestinationFolderPresenter {
public:
    struct Choice {
        bool confirmed = false;
        QString path; // the chosen folder; may be empty when the chooser gave none
    };

    virtual ~DestinationFolderPresenter() = default;
    virtual void chooseDestinationFolder(std::function<void(Choice)> done) = 0;
};

// The one slot shared by every chooser of the host: only one may show at a time.
struct PickerSlot {
    bool isOpen = false;
};

// A receive folder behind a destination token.
struct DestinationHandle {
    QString folderPath; // canonical
    bool isAvailable = true;

    void stopAccessing() { isAvailable = false; }
};

struct DestinationAnswer {
    QString displayName;
    QString destinationToken;
    QString commitProfile;
};

struct DestinationPickOutcome {
    enum class Kind { Picked, Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    DestinationAnswer answer;  // when picked
    QString errorCode;         // when failed
    QString errorMessage;
};

// The default receive folder, kept in the host settings as its canonical path and the name it
// had when picked, and the destination tokens handed out for receive folders.
class ReceiveDestinations {
public:
    static constexpr auto kBookmarkKey = "DEFAULT_DESTINATION_BOOKMARK";
    static constexpr auto kNameKey = "DEFAULT_DESTINATION_NAME";

    ReceiveDestinations(HostSettings &settings, ReceiveService &receives, ReceiveService::TokenSource newToken,
                        DestinationFolderPresenter &presenter, std::shared_ptr<PickerSlot> pickerSlot);
    ~ReceiveDestinations();

    // A new token for the saved default folder, or none when no default is saved. Throws
    // ReceiveError file_access_lost when the saved folder cannot be used.
    std::optional<DestinationAnswer> loadDefaultDestination();

    // Asks the presenter for a folder; `reply` runs once, possibly later. A picked folder
    // becomes the default.
    void pickDestinationDirectory(std::function<void(DestinationPickOutcome)> reply);

    // Forgets the saved default and releases every token handed out for it.
    void clearDefaultDestination();

    // "destination_released" or "already_released". Receives into the folder are let go of;
    // nothing received is deleted.
    QString releaseDestination(const QString &token);

    // Registers a folder that is not the default (for the self-test fixtures).
    QString registerDestination(const QString &folderPath);

    // Releases every token (shutdown).
    void releaseAll();

    // The receive folder of a registered, available token.
    std::optional<QString> destinationFolder(const QString &token) const;

    const QHash<QString, std::shared_ptr<DestinationHandle>> &destinationHandles() const { return _destinationHandles; }
    const QSet<QString> &defaultDestinationTokens() const { return _defaultDestinationTokens; }

private:
    void persistDefaultDestination(const QString &bookmark, const QString &displayName);
    void clearPersistedDefaultDestination();
    DestinationPickOutcome completePick(const DestinationFolderPresenter::Choice &choice);

    HostSettings &_settings;
    ReceiveService &_receives;
    ReceiveService::TokenSource _newToken;
    DestinationFolderPresenter &_presenter;
    std::shared_ptr<PickerSlot> _pickerSlot;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QHash<QString, std::shared_ptr<DestinationHandle>> _destinationHandles;
    QSet<QString> _defaultDestinationTokens;
};

} // namespace wendro::host
