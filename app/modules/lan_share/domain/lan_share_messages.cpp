#include "modules/lan_share/domain/lan_share_messages.h"

#include "core/errors.h"
#include "infrastructure/network_interfaces/network_interface_loader.h"

#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace wendro::lan_share {

namespace {

using NameRule = std::pair<const char *, const char *>;

// The name of the first rule whose needle the lower-cased user agent contains; empty when none.
QString firstMatchingName(const QString &userAgent, std::span<const NameRule> rules)
{
    const QString lower = userAgent.toLower();
    for (const auto &[needle, name] : rules) {
        if (lower.contains(QLatin1String(needle)))
            return QString::fromLatin1(name);
    }
    return QString();
}

} // namespace

QString lanShareClientLabel(const l10n::AppLocalizations &texts, const QString &userAgent)
{
    static constexpr NameRule rules[] = {{"edg/", "Edge"},       {"firefox/", "Firefox"}, {"chrome/", "Chrome"},
                                         {"crios/", "Chrome"},   {"safari/", "Safari"},   {"curl/", "curl"}};
    const QString name = firstMatchingName(userAgent, rules);
    return name.isEmpty() ? texts.lanShareBrowser() : name;
}

QString lanShareBrowserName(const QString &userAgent)
{
    static constexpr NameRule rules[] = {{"edg/", "Edge"},         {"crios", "Chrome"}, {"chrome/", "Chrome"},
                                         {"firefox/", "Firefox"},  {"fxios", "Firefox"}, {"safari/", "Safari"}};
    return firstMatchingName(userAgent, rules);
}

l10n::AppLocalizations::Text lanShareDownloadStatusMessage(LanShareDownloadStatus status)
{
    using Texts = l10n::AppLocalizations;
    switch (status) {
    case LanShareDownloadStatus::downloading: return &Texts::lanShareDownloading;
    case LanShareDownloadStatus::partial: return &Texts::lanShareStatusPartial;
    case LanShareDownloadStatus::interrupted: return &Texts::lanShareStatusInterrupted;
    case LanShareDownloadStatus::completed: return &Texts::lanShareStatusCompleted;
    case LanShareDownloadStatus::stopped: return &Texts::lanShareSenderStopped;
    }
    return &Texts::lanShareSenderStopped;
}

l10n::AppLocalizations::Text lanShareErrorMessage(std::exception_ptr error)
{
    using Texts = l10n::AppLocalizations;
    try {
        std::rethrow_exception(error);
    } catch (const core::MissingPluginException &) {
        return &Texts::lanShareErrorPickerUnsupported;
    } catch (const core::PlatformException &e) {
        static const std::pair<QLatin1String, Texts::Text> byCode[] = {
            {QLatin1String("file_picker_busy"), &Texts::lanShareErrorPickerBusy},
            {QLatin1String("file_too_large"), &Texts::lanShareErrorTooLarge},
            {QLatin1String("file_access_lost"), &Texts::lanShareErrorAccessLost},
            {QLatin1String("file_unreadable"), &Texts::lanShareErrorAccessLost},
            {QLatin1String("folder_unreadable"), &Texts::lanShareErrorFolderUnreadable},
            {QLatin1String("folder_contains_symlink"), &Texts::lanShareErrorSymlink},
            {QLatin1String("size_mismatch"), &Texts::lanShareErrorSourceChanged},
            {QLatin1String("folder_changed"), &Texts::lanShareErrorFolderChanged},
        };
        for (const auto &[code, text] : byCode) {
            if (e.code() == code)
                return text;
        }
        return &Texts::lanShareErrorPlatform;
    } catch (const core::SocketError &) {
        return &Texts::lanShareErrorSocket;
    } catch (const network::InterfaceListingSocketError &) {
        return &Texts::lanShareErrorSocket;
    } catch (const std::filesystem::filesystem_error &) {
        return &Texts::lanShareErrorFileSystem;
    } catch (const std::system_error &) {
        return &Texts::lanShareErrorFileSystem;
    } catch (const core::FormatException &) {
        return &Texts::lanShareErrorFormat;
    } catch (...) {
        return &Texts::lanShareErrorGeneric;
    }
}

} // namespace wendro::lan_share
