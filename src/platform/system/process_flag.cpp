#include "platform/system/process_flag.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace korvante::platform {

namespace {

// The signal handler only writes a byte into a pipe; a thread reads it and runs the handler.
constexpr char kFlagByte = 'A';
constexpr char kStopByte = 'Q';

std::atomic<int> gWakeFd{-1};  // read by the signal handler, so an atomic, not a mutex
std::mutex gFlagMutex;         // guards everything below
std::function<void()> gHandler;
int gReadFd = -1;
std::thread gDispatcher;
struct sigaction gPreviousAction {};
bool gInstalled = false;

void onSignal(int) {
    int saved = errno;
    int fd = gWakeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char b = kFlagByte;
        // The pipe is non-blocking: when it is full, flags are already waiting to be handled.
        [[maybe_unused]] ssize_t n = write(fd, &b, 1);
    }
    errno = saved;
}

void dispatch(int readFd) {
    pthread_setname_np(pthread_self(), "flag A");
    while (true) {
        char buf[64];
        ssize_t n = read(readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool stop = false, flag = false;
        // Take whatever else is already waiting, so a burst of flags makes one run.
        while (true) {
            for (ssize_t i = 0; i < n; ++i) (buf[i] == kStopByte ? stop : flag) = true;
            struct pollfd p {
                readFd, POLLIN, 0
            };
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
            n = read(readFd, buf, sizeof buf);
            if (n <= 0) break;
        }
        if (stop) return;
        if (!flag) continue;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(gFlagMutex);
            handler = gHandler;
        }
        if (handler) handler();
    }
}

}  // namespace

ErrorCode installFlagAHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(gFlagMutex);
    gHandler = std::move(handler);
    if (gInstalled) return kNoError;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errorFromErrno(errno);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
        gDispatcher = std::thread(dispatch, fds[0]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        return kErrorNotEnoughMemory;
    }
    gReadFd = fds[0];
    gWakeFd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, &gPreviousAction) != 0) {
        int err = errno;
        char b = kStopByte;
        [[maybe_unused]] ssize_t n = write(fds[1], &b, 1);
        gDispatcher.join();
        gWakeFd.store(-1);
        close(fds[0]);
        close(fds[1]);
        gReadFd = -1;
        return errorFromErrno(err);
    }
    gInstalled = true;
    return kNoError;
}

void resetProcessFlagState() {
    std::thread dispatcher;
    int readFd, writeFd;
    {
        std::lock_guard<std::mutex> lock(gFlagMutex);
        gHandler = nullptr;
        if (!gInstalled) return;
        sigaction(SIGUSR1, &gPreviousAction, nullptr);
        gInstalled = false;
        writeFd = gWakeFd.exchange(-1);
        readFd = gReadFd;
        gReadFd = -1;
        dispatcher = std::move(gDispatcher);
    }
    char b = kStopByte;
    [[maybe_unused]] ssize_t n = write(writeFd, &b, 1);
    // Joined outside the lock: a handler that is running may itself take the lock.
    dispatcher.join();
    close(writeFd);
    close(readFd);
}

}  // namespace korvante::platform
