/*
 * Turns platform keyboard records into single int key codes and shares the last record with other
 * threads. readKey and pollKey read into a local record, then publish it through storeKeyEvent, so
 * the mutex is not held while waiting for a key. The accessors take the same mutex; the wait limit
 * is a separate atomic.
 */
#include "ui/key_reader.h"

#include <atomic>
#include <mutex>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"

namespace korvante {

platform::KeyEvent keyEvent;

namespace {

std::mutex g_keyEventMutex;
std::atomic<int> g_waitLimitMs{0};

void storeKeyEvent(const platform::KeyEvent& key) {
    std::lock_guard lock(g_keyEventMutex);
    keyEvent = key;
}

}  // namespace

int keyCodeOf(const platform::KeyEvent& key) {
    // An extended key with scan code 48 hex gives -72, which is kKeyUp.
    if (key.charCode == platform::kCharExtended) return -static_cast<int>(key.scanCode);
    if (key.charCode == platform::kCharGrey && key.scanCode != 0) {
        return -static_cast<int>(key.scanCode);
    }
    return key.charCode;
}

int readKey() {
    platform::KeyEvent key;
    const int limit = g_waitLimitMs.load(std::memory_order_relaxed);
    if (limit > 0) {
        if (!platform::kbdCharInFor(key, limit)) key = platform::keyForChar(0x1B);
    } else {
        platform::kbdCharIn(key, true);
    }
    storeKeyEvent(key);
    return keyCodeOf(key);
}

int pollKey() {
    platform::KeyEvent key;
    const bool got = platform::kbdCharIn(key, false) == 0;
    // Stored even when no key came, so the previous key does not linger in keyEvent.
    storeKeyEvent(key);
    return got ? keyCodeOf(key) : 0;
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
    // Test and clear share one lock, so two callers cannot both take the same ESC.
    std::lock_guard lock(g_keyEventMutex);
    if (keyEvent.charCode != 0x1B) return false;
    keyEvent.charCode = 0;
    return true;
}

void setKeyWaitLimit(int ms) {
    g_waitLimitMs.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

void resetKeyReaderState() {
    storeKeyEvent(platform::KeyEvent{});
    g_waitLimitMs.store(0, std::memory_order_relaxed);
}

}  // namespace korvante
