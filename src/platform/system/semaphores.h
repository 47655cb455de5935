// RAM semaphores, the pause event and named system semaphores. A RAM semaphore is one flag,
// set or clear: requesting it waits until it is clear and sets it (takes ownership); clearing it
// lets every waiter go. Any thread may clear it, which is what a gate opened by another thread
// needs (a mutex would forbid that). Requests do not nest: a second request by the owner waits
// for a clear like anyone else's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace korvante::platform {

class RamSemaphore {
  public:
    RamSemaphore() = default;
    RamSemaphore(const RamSemaphore&) = delete;
    RamSemaphore& operator=(const RamSemaphore&) = delete;

    // Waits without limit until clear, then sets it.
    void request();
    // Sets it if it is clear; false when it was set.
    bool tryRequest();
    // As request, giving up after timeout; false when it stayed set.
    bool requestFor(std::chrono::milliseconds timeout);
    // Clears it and wakes every waiter.
    void clear();
    // Sets it without waiting (set again if already set).
    void set();
    // Waits without limit until it is clear; does not take it.
    void wait();
    // As wait, giving up after timeout; false when it stayed set.
    bool waitFor(std::chrono::milliseconds timeout);
    // Whether it is set now.
    bool isSet() const;
    // As request and wait, giving up (false) once `cancel` is true: a wait without limit that
    // costs nothing while it waits and still ends when its thread is asked to. Whoever sets
    // cancel calls wakeWaiters afterwards.
    bool requestUnless(const std::atomic<bool>& cancel);
    bool waitUnless(const std::atomic<bool>& cancel);
    // Makes every waiter look at its cancel flag again; the semaphore is left as it is.
    void wakeWaiters();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A flag one thread raises to hold others still: set, clear, and wait until clear.
class PauseEvent {
  public:
    PauseEvent() = default;
    PauseEvent(const PauseEvent&) = delete;
    PauseEvent& operator=(const PauseEvent&) = delete;

    // Raises the flag.
    void set();
    // Lowers the flag and wakes every waiter.
    void clear();
    // Waits without limit until the flag is down.
    void waitUntilClear();
    // As waitUntilClear, giving up after timeout; false when the flag stayed up.
    bool waitUntilClearFor(std::chrono::milliseconds timeout);
    // Whether the flag is up now.
    bool isSet() const;
    // As waitUntilClear, giving up (false) once `cancel` is true (see RamSemaphore).
    bool waitUntilClearUnless(const std::atomic<bool>& cancel);
    // Makes every waiter look at its cancel flag again.
    void wakeWaiters();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Changed under mutex_; read without it by isSet, which the receive thread asks before every
    // fetch.
    std::atomic<bool> set_{false};
};

// The named semaphore with this name (such as "\sem\time1", letters compared without regard to
// case), created clear on first use. Linux has no system-wide semaphores of this kind and no other
// process opens them, so the names live in a table of this process; the name still keeps two
// users apart. Never fails.
std::shared_ptr<RamSemaphore> createNamedSemaphore(const std::string& name);
// The named semaphore already created under name, or null.
std::shared_ptr<RamSemaphore> findNamedSemaphore(const std::string& name);
// Empties the table of names (semaphores still held by someone live on, unnamed).
void resetSemaphoresState();

}  // namespace korvante::platform
