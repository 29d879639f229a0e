#include "contained_open/contained_open.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace wendro::contained {
namespace {

enum class Way { whole, components };

// What one way of walking should reach: the refusal, its error, and for a member opened the
// type of what it is.
struct Outcome {
    Refusal refusal;
    int error;
    mode_t type;
};

struct WalkCase {
    const char *name;
    const char *relative;
    MemberAccess access;
    Outcome whole;
    Outcome components;
};

constexpr Outcome opened(mode_t type) { return {Refusal::none, 0, type}; }
constexpr Outcome refusedWith(Refusal refusal, int error) { return {refusal, error, 0}; }

// The folder every case walks below:
//   a/b/file        a regular file
//   a/fifo          a fifo, which a blocking open for reading would wait on
//   a/file_link  -> b/file
//   a_link       -> a
//   up           -> ..
class ContainedOpen : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.isValid());
        const std::string root = QFile::encodeName(_root.path()).toStdString();
        ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
        const int file = ::open((root + "/a/b/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "held", 4), 4);
        ::close(file);
        ASSERT_EQ(::mkfifo((root + "/a/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("b/file", (root + "/a/file_link").c_str()), 0);
        ASSERT_EQ(::symlink("a", (root + "/a_link").c_str()), 0);
        ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
        _folder.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(_folder.open());
    }

    QTemporaryDir _root;
    Descriptor _folder;
};

// Runs `walk` on a thread of its own that openat2 is refused to, as by an older kernel or a
// sandbox; the refusal ends with the thread.
template<typename Walk>
void withoutOpenat2(Walk walk)
{
    std::thread thread([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program {};
        program.len = sizeof filter / sizeof filter[0];
        program.filter = filter;
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        walk();
    });
    thread.join();
}

void expectOutcome(const Opened &result, const Outcome &expected)
{
    EXPECT_EQ(result.refusal, expected.refusal);
    EXPECT_EQ(result.error, expected.error);
    EXPECT_EQ(result.fd.open(), expected.refusal == Refusal::none);
    if (!result.fd.open())
        return;
    struct stat info {};
    ASSERT_EQ(::fstat(result.fd.get(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, expected.type);
    EXPECT_TRUE(::fcntl(result.fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_P(ContainedOpen, ReachesOnlyWhatLiesBelowTheFolderWithoutALink)
{
    const WalkCase &walk = GetParam();
    {
        SCOPED_TRACE("openat2");
        expectOutcome(openBeneath(_folder.get(), walk.relative, walk.access), walk.whole);
    }
    SCOPED_TRACE("one component at a time");
    withoutOpenat2([&] { expectOutcome(openBeneath(_folder.get(), walk.relative, walk.access), walk.components); });
}

const WalkCase kWalks[] = {
    {"RegularFile", "a/b/file", MemberAccess::read, opened(S_IFREG), opened(S_IFREG)},
    {"FolderAsLocation", "a/b", MemberAccess::location, opened(S_IFDIR), opened(S_IFDIR)},
    // Opened without blocking: the walk returns instead of waiting for a writer.
    {"Fifo", "a/fifo", MemberAccess::read, opened(S_IFIFO), opened(S_IFIFO)},
    // A location names a link at the end itself, for the caller to see it is one.
    {"LinkAsLocation", "a_link", MemberAccess::location, opened(S_IFLNK), opened(S_IFLNK)},
    {"LinkAtTheEnd", "a/file_link", MemberAccess::read, refusedWith(Refusal::link, ELOOP),
     refusedWith(Refusal::link, ELOOP)},
    {"LinkOnTheWay", "a_link/b/file", MemberAccess::read, refusedWith(Refusal::link, ELOOP),
     refusedWith(Refusal::link, ENOTDIR)},
    {"LinkOutOfTheFolder", "up/a/b/file", MemberAccess::read, refusedWith(Refusal::link, ELOOP),
     refusedWith(Refusal::link, ENOTDIR)},
    {"DotDotOutOfTheFolder", "../x", MemberAccess::read, refusedWith(Refusal::link, EXDEV),
     refusedWith(Refusal::name, EINVAL)},
    {"EmptyComponent", "a//b/file", MemberAccess::read, opened(S_IFREG), refusedWith(Refusal::name, EINVAL)},
    {"Missing", "a/missing", MemberAccess::read, refusedWith(Refusal::system, ENOENT),
     refusedWith(Refusal::system, ENOENT)},
    {"FileOnTheWay", "a/b/file/x", MemberAccess::read, refusedWith(Refusal::system, ENOTDIR),
     refusedWith(Refusal::system, ENOTDIR)},
};

INSTANTIATE_TEST_SUITE_P(Walks, ContainedOpen, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

TEST(BlockAgain, ClearsOnlyTheNonBlockingFlag)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    Descriptor reading(pipe[0]);
    Descriptor writing(pipe[1]);
    blockAgain(reading.get());
    EXPECT_FALSE(::fcntl(reading.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(reading.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(writing.get(), F_GETFL) & O_NONBLOCK);
}

// Opening by path as a source is read: the open never waits, a regular file reads blocking, and
// everything else is named by its type for the caller to refuse.
TEST(OpenForReading, NeverWaitsAndNamesWhatItOpened)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::string dir = QFile::encodeName(root.path()).toStdString();
    const std::string file = dir + "/file";
    const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ::close(made);
    // No writer ever opens it: a blocking open for reading would wait here for good.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", (dir + "/link").c_str()), 0);
    const std::string socketPath = dir + "/socket";
    Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listening.open());
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        bool followLink;
        int error;
        unsigned type;
        bool blocking;
    };
    const Case cases[] = {
        {file, false, 0, S_IFREG, true},
        {dir + "/fifo", false, 0, S_IFIFO, false},
        {"/dev/zero", false, 0, S_IFCHR, false},
        {dir + "/link", false, ELOOP, 0, false},
        {dir + "/link", true, 0, S_IFREG, true},
        {socketPath, false, ENXIO, 0, false},
        {dir + "/missing", false, ENOENT, 0, false},
        {dir, false, 0, S_IFDIR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const OpenedFile opened = openForReading(c.path.c_str(), c.followLink);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.type, c.type);
        ASSERT_EQ(opened.fd.open(), c.error == 0);
        if (!opened.fd.open())
            continue;
        const int flags = ::fcntl(opened.fd.get(), F_GETFL);
        EXPECT_EQ((flags & O_NONBLOCK) == 0, c.blocking);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        EXPECT_TRUE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST(Descriptor, ClosesWhatItHoldsAndGivesUpWhatItReleases)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    {
        Descriptor held(pipe[0]);
        Descriptor moved(std::move(held));
        EXPECT_FALSE(held.open());
        EXPECT_EQ(moved.get(), pipe[0]);
    }
    EXPECT_EQ(::fcntl(pipe[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    Descriptor released(pipe[1]);
    EXPECT_EQ(released.release(), pipe[1]);
    EXPECT_FALSE(released.open());
    EXPECT_NE(::fcntl(pipe[1], F_GETFD), -1);
    ::close(pipe[1]);
}

} // namespace
} // namespace wendro::contained
