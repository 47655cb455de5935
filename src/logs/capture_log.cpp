#include "logs/capture_log.h"

#include <atomic>
#include <mutex>

namespace korvante {

uint8_t captureOpen = 0;
uint8_t capturePaused = 0;

namespace {

constexpr size_t kKeptForTests = 64 * 1024;

std::mutex capturedMutex;
std::string captured;  // guarded by capturedMutex
std::atomic<uint64_t> capturedCount{0};
std::function<void(uint8_t)> observer;  // set only while the receive thread is not running
std::string typedCaptured;              // guarded by capturedMutex

}  // namespace

void CaptureByte(uint8_t b) {
    {
        std::lock_guard lock(capturedMutex);
        if (captured.size() < kKeptForTests) captured += static_cast<char>(b);
    }
    if (observer) observer(b);
    // Counted last, so a test that sees the count move also sees the byte and the observer's work.
    capturedCount.fetch_add(1, std::memory_order_release);
}

void CaptureTypedByte(uint8_t b) {
    std::lock_guard lock(capturedMutex);
    if (typedCaptured.size() < kKeptForTests) typedCaptured += static_cast<char>(b);
}

void captureFlushClose() {}

std::string capturedForTests() {
    std::lock_guard lock(capturedMutex);
    return captured;
}

std::string typedCapturedForTests() {
    std::lock_guard lock(capturedMutex);
    return typedCaptured;
}

uint64_t capturedCountForTests() {
    return capturedCount.load(std::memory_order_acquire);
}

void setCaptureObserverForTests(std::function<void(uint8_t)> fn) {
    observer = std::move(fn);
}

void resetCaptureLogState() {
    captureOpen = 0;
    capturePaused = 0;
    {
        std::lock_guard lock(capturedMutex);
        captured.clear();
        typedCaptured.clear();
    }
    capturedCount.store(0);
    observer = nullptr;
}

}  // namespace korvante
