#include "mapped_source.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace wend {

std::shared_ptr<const MappedWindow> MappedWindow::map(int fd, std::uint64_t offset, std::size_t length)
{
    if (length == 0)
        return nullptr;
    void *base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED)
        return nullptr;
    ::madvise(base, length, MADV_SEQUENTIAL);
    return std::shared_ptr<const MappedWindow>(new MappedWindow(base, length));
}

MappedWindow::~MappedWindow()
{
    ::munmap(_base, _length);
}

namespace {

// Where the thread that reads mapped memory now goes on when a page is gone; null while it
// reads none. Initial-exec, so that the signal handler's read of it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf *tResume = nullptr;
struct sigaction gEarlier {};

void onBusError(int signal, siginfo_t *info, void *context)
{
    if (sigjmp_buf *resume = tResume) {
        tResume = nullptr;
        siglongjmp(*resume, 1);
    }
    // Not a read of ours: what handled the signal before this process's engine did handles it.
    if (gEarlier.sa_flags & SA_SIGINFO) {
        if (gEarlier.sa_sigaction) {
            gEarlier.sa_sigaction(signal, info, context);
            return;
        }
    } else if (gEarlier.sa_handler != SIG_DFL && gEarlier.sa_handler != SIG_IGN) {
        gEarlier.sa_handler(signal);
        return;
    }
    // The default: once this handler returns the signal is delivered again, and ends the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installHandler()
{
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gEarlier);
}

} // namespace

bool readsMapped(void (*work)(void *), void *context)
{
    static std::once_flag installed;
    std::call_once(installed, installHandler);
    // The signal mask is not saved (that would be a system call for every read): the handler's
    // jump leaves SIGBUS blocked, as the handler had it, and it is unblocked here.
    sigjmp_buf resume;
    if (sigsetjmp(resume, 0) != 0) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return false;
    }
    tResume = &resume;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    work(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tResume = nullptr;
    return true;
}

} // namespace wend
