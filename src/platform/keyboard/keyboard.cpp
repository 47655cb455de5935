/*
 * Passes key events between threads through one process-wide FIFO queue. Producers append stamped
 * keys, and readers take them from the front, either polling, blocking or waiting for a limited
 * time. One mutex guards the keys and the binary-mode flag, while two condition variables carry
 * the signals: one tells readers a key has arrived, the other tells waiting producers that the
 * queue has shrunk.
 */
#include "platform/keyboard/keyboard.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace korvante::platform {

namespace {

struct KeyboardQueue {
    std::mutex mutex;
    std::condition_variable keyQueued;
    std::condition_variable keyTaken;
    std::deque<KeyEvent> keys;
    bool binaryMode = false;
};

KeyboardQueue& queue() {
    static KeyboardQueue q;
    return q;
}

// Takes the first key; the caller holds the lock and has checked that one is there.
KeyEvent popFront(KeyboardQueue& q) {
    KeyEvent key = q.keys.front();
    q.keys.pop_front();
    // Wakes all waiters because each may wait for a different limit: going from 5 keys to 4
    // satisfies a limit of 5 but not one of 3.
    q.keyTaken.notify_all();
    return key;
}

}  // namespace

int kbdCharIn(KeyEvent& key, bool wait) {
    KeyboardQueue& q = queue();
    std::unique_lock lock(q.mutex);
    if (wait) q.keyQueued.wait(lock, [&] { return !q.keys.empty(); });
    if (q.keys.empty()) {
        // Cleared, not left as it was: a stale ESC in the record must not be seen twice.
        key = KeyEvent{};
        return kKbdNoKey;
    }
    key = popFront(q);
    return 0;
}

bool kbdCharInFor(KeyEvent& key, int timeoutMs) {
    KeyboardQueue& q = queue();
    std::unique_lock lock(q.mutex);
    if (!q.keyQueued.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                              [&] { return !q.keys.empty(); })) {
        key = KeyEvent{};
        return false;
    }
    key = popFront(q);
    return true;
}

void kbdPushKey(const KeyEvent& key) {
    KeyEvent k = key;
    k.status |= kKeyStatusFinal;
    // Zero means not yet stamped, which is how the key decoder delivers its keys; any other time
    // is kept.
    if (k.time == 0) k.time = kbdTimeNow();
    KeyboardQueue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.keys.push_back(k);
    }
    q.keyQueued.notify_one();
}

size_t kbdQueuedKeys() {
    KeyboardQueue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.keys.size();
}

// The queue has no maximum of its own, so a producer must call this before pushing to bound it. A
// limit of 0 can never be met and returns false after the timeout.
bool kbdWaitForRoom(size_t limit, int timeoutMs) {
    KeyboardQueue& q = queue();
    std::unique_lock lock(q.mutex);
    return q.keyTaken.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                               [&] { return q.keys.size() < limit; });
}

void kbdSetBinaryMode(bool on) {
    KeyboardQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.binaryMode = on;
}

bool kbdBinaryMode() {
    KeyboardQueue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.binaryMode;
}

void kbdGetFocus() {}

uint32_t kbdTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the value wraps to 0 after 4294967296 ms, about 49.7 days.
    return static_cast<uint32_t>(ms);
}

void resetKeyboardState() {
    KeyboardQueue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.keys.clear();
        q.binaryMode = false;
    }
    q.keyTaken.notify_all();
}

}  // namespace korvante::platform
