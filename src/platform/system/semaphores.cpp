/*
 * Two kinds of flag that threads wait on, and a table that shares one kind by name. The waiting
 * methods sleep on a condition variable until the flag is clear. The request methods then set the
 * flag before releasing the mutex, so one clear lets a single requester through, while the wait
 * methods leave it as found. Named lookups go through one mutex-guarded map and hand out shared
 * ownership.
 */
#include "platform/system/semaphores.h"

#include <map>

namespace korvante::platform {

void RamSemaphore::request() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !set_; });
    set_ = true;
}

bool RamSemaphore::tryRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return false;
    set_ = true;
    return true;
}

bool RamSemaphore::requestFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is the condition's value at the deadline, so a clear flag is taken even with a
    // zero timeout.
    if (!changed_.wait_for(lock, timeout, [this] { return !set_; })) return false;
    set_ = true;
    return true;
}

void RamSemaphore::clear() {
    // Notified under the lock: a waiter may destroy the object as soon as it gets through.
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
    changed_.notify_all();
}

void RamSemaphore::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
}

void RamSemaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A clear followed quickly by another set can go unseen: the flag is tested again after
    // waking, and the waiter sleeps on if it is set.
    changed_.wait(lock, [this] { return !set_; });
}

bool RamSemaphore::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return !set_; });
}

bool RamSemaphore::isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool RamSemaphore::requestUnless(const std::atomic<bool>& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !set_ || cancel.load(); });
    // The flag decides, not cancel: if it is clear when cancel is already true, the semaphore is
    // still taken and the result is true.
    if (set_) return false;
    set_ = true;
    return true;
}

bool RamSemaphore::waitUnless(const std::atomic<bool>& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !set_ || cancel.load(); });
    return !set_;
}

void RamSemaphore::wakeWaiters() {
    // Under the lock: a waiter between its look at the flag and its sleep cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

void PauseEvent::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
}

void PauseEvent::clear() {
    // Notified under the lock: a waiter may destroy the object as soon as it gets through.
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
    changed_.notify_all();
}

void PauseEvent::waitUntilClear() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !set_.load(); });
}

bool PauseEvent::waitUntilClearFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return !set_.load(); });
}

bool PauseEvent::isSet() const {
    return set_.load();
}

bool PauseEvent::waitUntilClearUnless(const std::atomic<bool>& cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !set_.load() || cancel.load(); });
    return !set_.load();
}

void PauseEvent::wakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

namespace {

std::mutex gNamesMutex;
std::map<std::string, std::shared_ptr<RamSemaphore>>& namedSemaphores() {
    // Allocated once and never deleted, so the table remains usable while other static objects are
    // destroyed at exit.
    static auto* table = new std::map<std::string, std::shared_ptr<RamSemaphore>>();
    return *table;
}

std::string foldName(const std::string& name) {
    std::string key = name;
    // Only ASCII letters change, whatever the locale: "\sem\time1" becomes "\SEM\TIME1".
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

}  // namespace

std::shared_ptr<RamSemaphore> createNamedSemaphore(const std::string& name) {
    std::lock_guard<std::mutex> lock(gNamesMutex);
    // Indexing inserts a null pointer for a new name, which is how first use is recognised.
    auto& slot = namedSemaphores()[foldName(name)];
    if (!slot) slot = std::make_shared<RamSemaphore>();
    return slot;
}

std::shared_ptr<RamSemaphore> findNamedSemaphore(const std::string& name) {
    std::lock_guard<std::mutex> lock(gNamesMutex);
    auto it = namedSemaphores().find(foldName(name));
    return it == namedSemaphores().end() ? nullptr : it->second;
}

void resetSemaphoresState() {
    std::lock_guard<std::mutex> lock(gNamesMutex);
    // A name created again after this gets a new semaphore, unconnected with the one earlier
    // holders keep.
    namedSemaphores().clear();
}

}  // namespace korvante::platform
