/*
 * Runs one blocking call and lets another thread break it off by signal, repeated about every 2 ms
 * until the runner reports it is out. The mutex guards the flags but is not held during the call,
 * so end() can get in.
 */
#include "platform/serial/signalled_wait.h"

#include <errno.h>
#include <signal.h>

namespace korvante::platform {

int signalledWaitSignal() {
    static const int sig = [] {
        const int n = SIGRTMIN + 3;
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(n, &sa, nullptr);
        return n;
    }();
    return sig;
}

SignalledWait::Outcome SignalledWait::run(const std::function<int()>& call, int& rc, int& err) {
    const int sig = signalledWaitSignal();
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            ended_ = false;
            return Outcome::Ended;
        }
        // Set under the same lock as the check of ended_: an end() is either seen above or finds
        // running_ true.
        runner_ = pthread_self();
        running_ = true;
    }
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    rc = call();
    // Saved first, as locking and notifying may change errno.
    err = errno;
    std::lock_guard lock(mutex_);
    running_ = false;
    left_.notify_all();
    if (ended_) {
        ended_ = false;
        return Outcome::Ended;
    }
    return Outcome::Returned;
}

void SignalledWait::end() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    while (running_) {
        pthread_kill(runner_, signalledWaitSignal());
        left_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

}  // namespace korvante::platform
