// How link sharing names a downloading client, for the history and for the page, and which
// message a download's status and a failed step give, in both languages.
#include "modules/lan_share/domain/lan_share_messages.h"

#include "core/errors.h"
#include "l10n/app_l10n.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <vector>

using namespace wendro;
using namespace wendro::lan_share;

namespace {

const l10n::AppLocalizations &english()
{
    return l10n::appLocalizationsFor(QStringLiteral("en"));
}

const l10n::AppLocalizations &chinese()
{
    return l10n::appLocalizationsFor(QStringLiteral("zh"));
}

QString read(const l10n::AppLocalizations &texts, l10n::AppLocalizations::Text message)
{
    return (texts.*message)();
}

TEST(LanShareMessages, ClientLabels)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0"), QStringLiteral("Edge")},
        {QStringLiteral("Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 CriOS/120.0 Mobile Safari/604.1"), QStringLiteral("Chrome")},
        {QStringLiteral("Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 FxiOS/121.0 Mobile/15E148 Safari/605.1.15"), QStringLiteral("Safari")},
        {QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 FIREFOX/121.0"), QStringLiteral("Firefox")},
        {QStringLiteral("Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"), QStringLiteral("Chrome")},
        {QStringLiteral("curl/7.88.1"), QStringLiteral("curl")},
        {QStringLiteral("Unknown browser"), QStringLiteral("Browser")},
        {QString(), QStringLiteral("Browser")},
    };
    for (const auto &[agent, label] : cases)
        EXPECT_EQ(lanShareClientLabel(english(), agent), label) << agent.toStdString();
    EXPECT_EQ(lanShareClientLabel(chinese(), QString()), QString::fromUtf8("浏览器"));
}

TEST(LanShareMessages, BrowserNamesInTheirOrder)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Edge"},
        {"Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 CriOS/120.0 Mobile/15E148 Safari/604.1", "Chrome"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", "Chrome"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox"},
        {"Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 FxiOS/121.0 Mobile/15E148 Safari/605.1.15", "Firefox"},
        {"Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15", "Safari"},
        {"curl/7.88.1", ""},
        {"Unknown browser", ""},
        {"", ""},
    };
    for (const auto &[agent, name] : cases)
        EXPECT_EQ(lanShareBrowserName(QString::fromLatin1(agent)), QString::fromLatin1(name)) << agent;
}

TEST(LanShareMessages, DownloadStatusMessages)
{
    const std::pair<LanShareDownloadStatus, QString> cases[] = {
        {LanShareDownloadStatus::downloading, QStringLiteral("Downloading")},
        {LanShareDownloadStatus::partial, QStringLiteral("Partially sent")},
        {LanShareDownloadStatus::interrupted, QStringLiteral("The download connection was interrupted")},
        {LanShareDownloadStatus::completed, QStringLiteral("Sending complete")},
        {LanShareDownloadStatus::stopped, QStringLiteral("The sender stopped sharing")},
    };
    for (const auto &[status, text] : cases)
        EXPECT_EQ(read(english(), lanShareDownloadStatusMessage(status)), text) << lanShareDownloadStatusName(status).toStdString();
    EXPECT_EQ(read(chinese(), lanShareDownloadStatusMessage(LanShareDownloadStatus::partial)), QString::fromUtf8("部分内容已发送"));
}

TEST(LanShareMessages, ErrorMessages)
{
    namespace fs = std::filesystem;
    const std::vector<std::pair<std::exception_ptr, QString>> cases = {
        {std::make_exception_ptr(core::MissingPluginException(QStringLiteral("pickMedia"))),
         QStringLiteral("This file selection feature is not supported on this device")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("file_picker_busy"), {})), QStringLiteral("A file picker is already open")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("file_too_large"), {})),
         QStringLiteral("The selected content is too large for this device")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("file_access_lost"), {})),
         QStringLiteral("Access to the source file has expired. Select it again.")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("file_unreadable"), {})),
         QStringLiteral("Access to the source file has expired. Select it again.")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("folder_unreadable"), {})),
         QStringLiteral("The folder contains content that cannot be read")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("folder_contains_symlink"), {})),
         QStringLiteral("The folder contains unsupported symbolic links")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("size_mismatch"), {})),
         QStringLiteral("The file changed during preparation. Select it again.")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("io"), {})), QStringLiteral("The system file operation failed")},
        {std::make_exception_ptr(core::PlatformException(QStringLiteral("folder_changed"), {})),
         QStringLiteral("The folder changed during preparation. Select it again.")},
        {std::make_exception_ptr(core::SocketError(QStringLiteral("bind"))),
         QStringLiteral("Cannot start the local network service. Check the network and system firewall.")},
        {std::make_exception_ptr(fs::filesystem_error("write", std::error_code(ENOSPC, std::generic_category()))),
         QStringLiteral("Cannot read the file or create a temporary file. Check permissions and available space.")},
        {std::make_exception_ptr(core::FormatException(QStringLiteral("bad path"))),
         QStringLiteral("This folder has an unsupported structure and cannot be packaged")},
        {std::make_exception_ptr(core::StateError(QStringLiteral("server disposed"))), QStringLiteral("The operation failed. Try again later.")},
        {std::make_exception_ptr(std::runtime_error("other")), QStringLiteral("The operation failed. Try again later.")},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(read(english(), lanShareErrorMessage(error)), text);
    EXPECT_EQ(read(chinese(), lanShareErrorMessage(cases[7].first)), QString::fromUtf8("文件内容在准备期间发生了变化，请重新选择"));
    EXPECT_EQ(read(chinese(), lanShareErrorMessage(cases[9].first)), QString::fromUtf8("文件夹在准备期间发生了变化，请重新选择"));
}

} // namespace
