/*
 * Reads keys from the platform keyboard, turns them into one signed code and keeps the latest in a
 * shared record under a mutex. A second path serves threads that leave the keyboard alone: one
 * raises a question and sleeps until the main loop hands over a key or the time runs out. Where
 * both mutexes are held, the question's is taken first; the opposite order elsewhere could
 * deadlock.
 */
#include "ui/key_reader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"

namespace korvante {

platform::KeyEvent keyEvent;

namespace {

std::mutex g_keyEventMutex;
std::atomic<int> g_waitLimitMs{0};
thread_local bool t_mainLoopReadsKeys = false;

// A question of another thread waiting for the main loop's next key, and that key.
std::mutex g_questionMutex;
std::condition_variable g_questionAnswered;
bool g_questionWaiting = false;                 // guarded by g_questionMutex
std::optional<platform::KeyEvent> g_answerKey;  // guarded by g_questionMutex

void storeKeyEvent(const platform::KeyEvent& key) {
    std::lock_guard lock(g_keyEventMutex);
    keyEvent = key;
}

}  // namespace

int keyCodeOf(const platform::KeyEvent& key) {
    // Up has scan code 0x48 and becomes -72, which is kKeyUp; the sign keeps it apart from the
    // character "H", also 72.
    if (key.charCode == platform::kCharExtended) return -static_cast<int>(key.scanCode);
    if (key.charCode == platform::kCharGrey && key.scanCode != 0) {
        return -static_cast<int>(key.scanCode);
    }
    return key.charCode;
}

int readKey() {
    return keyCodeOf(readKeyEvent());
}

platform::KeyEvent readKeyEvent() {
    platform::KeyEvent key;
    const int limit = g_waitLimitMs.load(std::memory_order_relaxed);
    if (limit > 0) {
        if (!platform::kbdCharInFor(key, limit)) key = platform::keyForChar(0x1B);
    } else {
        platform::kbdCharIn(key, true);
    }
    storeKeyEvent(key);
    return key;
}

int pollKey() {
    if (t_mainLoopReadsKeys) return takeEscKeyEvent() ? kKeyEsc : 0;
    platform::KeyEvent key;
    const bool got = platform::kbdCharIn(key, false) == 0;
    // Stored even when nothing came, so an earlier key does not linger in keyEvent.
    storeKeyEvent(key);
    return got ? keyCodeOf(key) : 0;
}

void setMainLoopReadsKeys(bool on) {
    t_mainLoopReadsKeys = on;
}

bool mainLoopReadsKeys() {
    return t_mainLoopReadsKeys;
}

int readKeyWithin(int ms) {
    platform::KeyEvent key;
    const bool got = platform::kbdCharInFor(key, ms > 0 ? ms : 0);
    storeKeyEvent(got ? key : platform::KeyEvent{});
    return got ? keyCodeOf(key) : 0;
}

int keyFromMainLoopWithin(int ms) {
    std::unique_lock lock(g_questionMutex);
    // An answer left from before must not count for this question. There is room for one question
    // at a time.
    g_answerKey.reset();
    g_questionWaiting = true;
    // Waiting releases the mutex so that the main loop can deliver; the predicate ignores spurious
    // wake-ups.
    g_questionAnswered.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                [] { return g_answerKey.has_value(); });
    g_questionWaiting = false;
    const int code = g_answerKey ? keyCodeOf(*g_answerKey) : 0;
    g_answerKey.reset();
    return code;
}

bool handKeyToWaitingQuestion(const platform::KeyEvent& key) {
    {
        std::lock_guard lock(g_questionMutex);
        // A second key typed before the asker wakes finds g_answerKey filled and stays with the
        // main loop instead of replacing the answer.
        if (!g_questionWaiting || g_answerKey) return false;
        // The answer is no key for anyone else: not an ESC for a transfer that watches keyEvent,
        // cleared before the question goes on.
        storeKeyEvent(platform::KeyEvent{});
        g_answerKey = key;
    }
    g_questionAnswered.notify_all();
    return true;
}

platform::KeyEvent currentKeyEvent() {
    std::lock_guard lock(g_keyEventMutex);
    return keyEvent;
}

uint8_t keyEventChar() {
    std::lock_guard lock(g_keyEventMutex);
    return keyEvent.charCode;
}

bool takeEscKeyEvent() {
    std::lock_guard lock(g_keyEventMutex);
    // Test and clear share one lock, so two watchers cannot both take the same ESC.
    if (keyEvent.charCode != 0x1B) return false;
    keyEvent.charCode = 0;
    return true;
}

void setKeyWaitLimit(int ms) {
    g_waitLimitMs.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

void resetKeyReaderState() {
    storeKeyEvent(platform::KeyEvent{});
    {
        std::lock_guard lock(g_questionMutex);
        g_questionWaiting = false;
        g_answerKey.reset();
    }
    g_waitLimitMs.store(0, std::memory_order_relaxed);
}

}  // namespace korvante
