#pragma once

// The host's handle behind a source or destination token: the item (a file-system path), an
// optional item the host owns and deletes when the handle stops (on the remover's worker), and
// whether it is still available. Shared by reference between the tables and work in progress;
// stopped exactly once, at the latest when the last reference goes away.
//
// Linux has no security-scoped access: `securityScoped` is kept so that every creator records
// what it would have started, and stopping such a handle ends nothing else.
#include <QFuture>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace wendro::host {

class FileRemover;

class ScopedURLHandle {
public:
    // A handle with a `cleanupURL` needs the `remover` that deletes it.
    ScopedURLHandle(QString url, std::optional<QString> cleanupURL, bool securityScoped, bool retainedForResume,
                    std::shared_ptr<FileRemover> remover = nullptr);
    ~ScopedURLHandle();

    ScopedURLHandle(const ScopedURLHandle &) = delete;
    ScopedURLHandle &operator=(const ScopedURLHandle &) = delete;

    static std::shared_ptr<ScopedURLHandle> make(QString url, std::optional<QString> cleanupURL = std::nullopt,
                                                 bool securityScoped = false, bool retainedForResume = false,
                                                 std::shared_ptr<FileRemover> remover = nullptr)
    {
        return std::make_shared<ScopedURLHandle>(std::move(url), std::move(cleanupURL), securityScoped,
                                                 retainedForResume, std::move(remover));
    }

    // The file or folder behind the token, as an absolute path.
    const QString &url() const { return _url; }
    // The owned item, deleted when the handle stops unless retained for resume.
    const std::optional<QString> &cleanupURL() const { return _cleanupURL; }
    bool isAvailable() const { return _isAvailable.load(); }
    bool securityScoped() const { return _securityScoped; }
    bool retainedForResume() const { return _retainedForResume; }
    void setRetainedForResume(bool retained) { _retainedForResume = retained; }

    // Ends the handle; a second call does nothing. Hands the owned item to the remover unless
    // retained; a failure to remove it is ignored. Never fails. The future is finished once
    // the item is gone (at once when there is nothing to remove).
    QFuture<void> stopAccessing();

private:
    QString _url;
    std::optional<QString> _cleanupURL;
    std::atomic<bool> _isAvailable{true};
    bool _securityScoped;
    bool _retainedForResume;
    std::shared_ptr<FileRemover> _remover;
};

using ScopedURLHandlePtr = std::shared_ptr<ScopedURLHandle>;

} // namespace wendro::host
