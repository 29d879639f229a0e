/*
 * Turns the loosely typed argument map of a receive call into a typed request. A caller looks the
 * call up by name in a constant table and invokes the reader stored there, which gives the request
 * as one variant. Readers that make or commit something check the commit profile before any other
 * key. A refused argument leaves by exception, so no half-filled request is ever returned.
 */
#include "host/receive/receive_request.h"

#include "host/platform/name_rules.h"
#include "host/platform/platform_arguments.h"
#include "host/receive/receive_error.h"

namespace wendro::host {

using channel::ChannelMap;
using Args = PlatformArguments;

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

void checkProfileOf(const ChannelMap &arguments)
{
    ReceiveRequests::checkCommitProfile(Args::requiredString(arguments, key("commitProfile")));
}

// The readers return different structs, so their addresses have different types. Each
// instantiation converts its struct to the variant, which gives the whole table one function
// pointer type.
template<auto Read>
ReceiveRequest readAs(const ChannelMap &arguments)
{
    return Read(arguments);
}

// The receive calls, in the order in which names are compared.
const ReceiveCall kCalls[] = {
    {"prepareReceive", true, readAs<&ReceiveRequests::prepare>},
    {"commitReceive", true, readAs<&ReceiveRequests::commit>},
    {"beginReceiveFolder", true, readAs<&ReceiveRequests::beginFolder>},
    {"finishReceiveFolder", true, readAs<&ReceiveRequests::finishFolder>},
    {"cleanupReceive", false, readAs<&ReceiveRequests::cleanup>},
    {"cleanupReceiveFolder", false, readAs<&ReceiveRequests::cleanupFolder>},
    {"completeReceiveFolder", false, readAs<&ReceiveRequests::completeFolder>},
    {"releaseDestination", false, readAs<&ReceiveRequests::releaseDestination>},
    {"discardStalePartialReceives", false, readAs<&ReceiveRequests::discardStale>},
};

} // namespace

const ReceiveCall *ReceiveRequests::call(const QString &name)
{
    // The match is exact and case-sensitive: "preparereceive" finds nothing. The pointer returned
    // refers to a static table, so it need not be freed.
    for (const ReceiveCall &call : kCalls) {
        if (name == QLatin1StringView(call.name))
            return &call;
    }
    return nullptr;
}

void ReceiveRequests::checkCommitProfile(const QString &commitProfile)
{
    // Compared whole and with case, so "posix_atomic_v1" is refused too.
    if (commitProfile != QLatin1StringView(kCommitProfile))
        throw ReceiveError(QString::fromLatin1(receive_codes::commitUnsupported),
                           QStringLiteral("Linux requires POSIX_ATOMIC_V1."));
}

PrepareReceiveRequest ReceiveRequests::prepare(const ChannelMap &arguments)
{
    // Comes first so that a caller with an unsupported profile gets that error even when its token
    // or names are also bad.
    checkProfileOf(arguments);
    PrepareReceiveRequest request;
    request.token = Args::requiredString(arguments, key("token"));
    request.resumeRequested = Args::optionalBool(arguments, key("resumeRequested"), false);
    request.fileId = NameRules::safeFileID(Args::requiredString(arguments, key("fileId")));
    request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
    // Passed on without a name check, unlike fileName above.
    request.relativePath = Args::optionalString(arguments, key("relativePath"));
    request.sizeBytes = Args::integralNumber(arguments.value(key("sizeBytes")));
    // Taken as it came, not through safeFileID: a malformed id does not refuse the receive.
    // ReceivePartials::noteReceive ignores ids that are not well formed.
    request.transferId = Args::optionalString(arguments, key("transferId"));
    return request;
}

CommitReceiveRequest ReceiveRequests::commit(const ChannelMap &arguments)
{
    checkProfileOf(arguments);
    CommitReceiveRequest request;
    request.token = Args::requiredString(arguments, key("token"));
    request.commitToken = Args::requiredString(arguments, key("commitToken"));
    request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
    request.relativePath = Args::optionalString(arguments, key("relativePath"));
    return request;
}

CleanupReceiveRequest ReceiveRequests::cleanup(const ChannelMap &arguments)
{
    CleanupReceiveRequest request;
    request.commitToken = Args::requiredString(arguments, key("commitToken"));
    // Without the key the flag is false, so keeping partial data has to be asked for.
    request.preservePartial = Args::optionalBool(arguments, key("preservePartial"), false);
    return request;
}

BeginReceiveFolderRequest ReceiveRequests::beginFolder(const ChannelMap &arguments)
{
    checkProfileOf(arguments);
    BeginReceiveFolderRequest request;
    request.token = Args::requiredString(arguments, key("token"));
    // Required and made safe here, unlike the optional id in prepare.
    request.transferId = NameRules::safeFileID(Args::requiredString(arguments, key("transferId")));
    request.resumeRequested = Args::optionalBool(arguments, key("resumeRequested"), false);
    request.fileName = NameRules::safeFileName(Args::requiredString(arguments, key("fileName")));
    request.directories = Args::requiredStrings(arguments, key("directories"));
    return request;
}

FinishReceiveFolderRequest ReceiveRequests::finishFolder(const ChannelMap &arguments)
{
    checkProfileOf(arguments);
    return {Args::requiredString(arguments, key("token"))};
}

CleanupReceiveFolderRequest ReceiveRequests::cleanupFolder(const ChannelMap &arguments)
{
    CleanupReceiveFolderRequest request;
    request.token = Args::requiredString(arguments, key("token"));
    request.preservePartial = Args::optionalBool(arguments, key("preservePartial"), false);
    return request;
}

CompleteReceiveFolderRequest ReceiveRequests::completeFolder(const ChannelMap &arguments)
{
    return {Args::requiredString(arguments, key("token"))};
}

ReleaseDestinationRequest ReceiveRequests::releaseDestination(const ChannelMap &arguments)
{
    return {Args::requiredString(arguments, key("token"))};
}

DiscardStalePartialReceivesRequest ReceiveRequests::discardStale(const ChannelMap &arguments)
{
    DiscardStalePartialReceivesRequest request;
    // The ids are made lower-case before insertion, so two spellings that differ only in case
    // become one entry. One refused id ends the whole call: a shortened keep set would let the
    // sweep delete partial data that the caller wanted kept.
    for (const QString &id : Args::requiredStrings(arguments, key("keepTransferIds")))
        request.keepTransferIds.insert(NameRules::safeFileID(id));
    return request;
}

} // namespace wendro::host
