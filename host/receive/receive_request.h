#pragma once

// The receive calls of wend.transfer/platform as the receive side takes them. Each call's
// arguments are read here, once, where they come off the channel: every key in the order listed
// with the platform's strict readers (platform_arguments.h) and their messages, the commit
// profile checked, file ids and file and folder names made safe (name_rules.h). Everything after
// this takes the typed request and checks none of that again.
#include "channel/channel_value.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

namespace wendro::host {

// The one commit profile this host answers and accepts.
inline constexpr auto kCommitProfile = "POSIX_ATOMIC_V1";

// prepareReceive: commitProfile, token, resumeRequested, fileId, fileName, relativePath,
// sizeBytes, transferId.
struct PrepareReceiveRequest {
    QString token;
    bool resumeRequested = false;
    // Lower-case, as every receive name made from it.
    QString fileId;
    QString fileName;
    // A folder member's place in its folder ("a/b.txt"); its pieces are checked where the
    // member is placed, after its receive folder.
    std::optional<QString> relativePath;
    // The size the sender offered for this file, when it says.
    std::optional<std::int64_t> sizeBytes;
    // The transfer a single file belongs to, when it says: where its partial data lies is
    // recorded under it (only a well-formed id is).
    std::optional<QString> transferId;
};

// commitReceive: commitProfile, token, commitToken, fileName, relativePath.
struct CommitReceiveRequest {
    QString token;
    QString commitToken;
    QString fileName;
    std::optional<QString> relativePath;
};

// cleanupReceive: commitToken, preservePartial.
struct CleanupReceiveRequest {
    QString commitToken;
    bool preservePartial = false;
};

// beginReceiveFolder: commitProfile, token, transferId, resumeRequested, fileName, directories.
struct BeginReceiveFolderRequest {
    QString token;
    // Lower-case.
    QString transferId;
    bool resumeRequested = false;
    QString fileName;
    // Each is checked as it is made, in its turn.
    QStringList directories;
};

// finishReceiveFolder: commitProfile, token.
struct FinishReceiveFolderRequest {
    QString token;
};

// cleanupReceiveFolder: token, preservePartial.
struct CleanupReceiveFolderRequest {
    QString token;
    bool preservePartial = false;
};

// completeReceiveFolder: token.
struct CompleteReceiveFolderRequest {
    QString token;
};

// releaseDestination: token.
struct ReleaseDestinationRequest {
    QString token;
};

// The method discardStalePartialReceives: keepTransferIds, each made safe (lower-case).
struct DiscardStalePartialReceivesRequest {
    QSet<QString> keepTransferIds;
};

using ReceiveRequest = std::variant<PrepareReceiveRequest, CommitReceiveRequest, CleanupReceiveRequest, BeginReceiveFolderRequest,
                                    FinishReceiveFolderRequest, CleanupReceiveFolderRequest, CompleteReceiveFolderRequest,
                                    ReleaseDestinationRequest, DiscardStalePartialReceivesRequest>;

// One receive call: its name (a kind of performOperation, or the method) and its reader.
struct ReceiveCall {
    const char *name;
    // Whether arguments it refuses are a refused receive operation, logged as one: those of the
    // calls that make or commit something. The cleanup calls' and the release's keys only name
    // what to let go of.
    bool logsRefusedArguments;
    // Throws StablePlatformError with the reader's or the check's message.
    ReceiveRequest (*read)(const channel::ChannelMap &arguments);
};

struct ReceiveRequests {
    // The receive call named `name`; null when it is none.
    static const ReceiveCall *call(const QString &name);

    // Each throws what its arguments refuse, at the first key that refuses.
    static PrepareReceiveRequest prepare(const channel::ChannelMap &arguments);
    static CommitReceiveRequest commit(const channel::ChannelMap &arguments);
    static CleanupReceiveRequest cleanup(const channel::ChannelMap &arguments);
    static BeginReceiveFolderRequest beginFolder(const channel::ChannelMap &arguments);
    static FinishReceiveFolderRequest finishFolder(const channel::ChannelMap &arguments);
    static CleanupReceiveFolderRequest cleanupFolder(const channel::ChannelMap &arguments);
    static CompleteReceiveFolderRequest completeFolder(const channel::ChannelMap &arguments);
    static ReleaseDestinationRequest releaseDestination(const channel::ChannelMap &arguments);
    static DiscardStalePartialReceivesRequest discardStale(const channel::ChannelMap &arguments);

    // Throws destination_commit_unsupported for any profile but POSIX_ATOMIC_V1.
    static void checkCommitProfile(const QString &commitProfile);
};

} // namespace wendro::host
