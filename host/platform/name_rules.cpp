#include "host/platform/name_rules.h"

#include "host/platform/stable_platform_error.h"
#include "host/receive/receive_error.h"
#include "host/receive/receive_names.h"

namespace wendro::host {

namespace {

// The rules live with the receive code; here their refusals become host errors.
template<typename Rule>
QString checked(Rule rule, const QString &value)
{
    try {
        return rule(value);
    } catch (const ReceiveError &error) {
        throw StablePlatformError(error.code(), error.message());
    }
}

} // namespace

QString NameRules::safeFileName(const QString &name)
{
    return checked(&host::safeFileName, name);
}

QString NameRules::safeRelativePath(const QString &path)
{
    return checked(&host::safeRelativePath, path);
}

QString NameRules::safeFileID(const QString &id)
{
    return checked(&host::safeFileID, id);
}

} // namespace wendro::host
