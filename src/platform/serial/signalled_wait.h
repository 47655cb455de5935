// A system call that only a signal can end early (TIOCMIWAIT, the kernel's wait for a change of
// the modem lines), run by one thread and ended from another. A signal sent just before the
// call starts would be lost, so the ending side signals again until the call is over.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvante::platform {

class SignalledWait {
  public:
    enum class Outcome { Returned, Ended };

    // Runs call() on this thread, with the ending signal let through, unless end() came since
    // the last run that it ended (Ended, call not run). Ended also when end() came while it ran;
    // otherwise Returned with call's result in rc and errno in err.
    Outcome run(const std::function<int()>& call, int& rc, int& err);
    // Ends the run in progress (it returns EINTR) or the next one. Waits until a run in progress
    // is out of its call. Callable from any thread but the runner's.
    void end();

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    bool ended_ = false;
    bool running_ = false;
    pthread_t runner_{};
};

// The signal that ends a SignalledWait's call: a handler that does nothing, installed without
// SA_RESTART on first use.
int signalledWaitSignal();

}  // namespace korvante::platform
