#pragma once

// Running a piece of a test as an unprivileged user. Root ignores permission bits, and CI runs
// as root, so a case about an unreadable or unwritable path runs its body in a child process
// that has given root up first.
#include <QByteArray>

#include <functional>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace wendro::test {

struct Account {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

// The account of that name in the user database, if there is one.
inline std::optional<Account> accountNamed(const char *name)
{
    passwd entry {};
    passwd *found = nullptr;
    char strings[4096];
    if (::getpwnam_r(name, &entry, strings, sizeof strings, &found) != 0 || !found)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid};
}

// Exit codes of the child that are not the body's.
inline constexpr int kPrivilegesKept = 100;
inline constexpr int kChildDied = 101;
inline constexpr int kOutputLost = 102;

// Runs `body` in a child process and gives its exit code, the body's result. Where this process
// is root, the child first becomes `user` (no supplementary groups, then the group, then the
// user) and makes sure root cannot come back; kPrivilegesKept when that fails. What the body
// appends to `output` (when given) is handed back through a pipe.
inline int runUnprivileged(const std::function<int(QByteArray &output)> &body, QByteArray *output = nullptr,
                           Account user = {})
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return kOutputLost;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::getuid() == 0 || ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 || ::setuid(0) == 0
                || ::geteuid() == 0)
                ::_exit(kPrivilegesKept);
        }
        QByteArray written;
        const int code = body(written);
        for (qsizetype done = 0; done < written.size();) {
            const ssize_t n = ::write(fds[1], written.constData() + done, size_t(written.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(kOutputLost);
            done += n;
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return kChildDied;
    }
    QByteArray read;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            read.append(buffer, n);
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = read;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildDied;
}

// The same for a body with nothing to hand back.
inline int runUnprivileged(const std::function<int()> &body, Account user = {})
{
    return runUnprivileged([&body](QByteArray &) { return body(); }, nullptr, user);
}

} // namespace wendro::test
