#include "redisplay/redisplay_buffer.h"

#include <mutex>

namespace korvante {

namespace {

constexpr size_t kKeptForTests = 64 * 1024;

std::mutex appendedMutex;
std::string appended;  // guarded by appendedMutex

}  // namespace

void allocateRedisplay() {}

void appendRedisplay(uint8_t ch) {
    std::lock_guard lock(appendedMutex);
    if (appended.size() < kKeptForTests) appended += static_cast<char>(ch);
}

std::string redisplayedForTests() {
    std::lock_guard lock(appendedMutex);
    return appended;
}

void resetRedisplayState() {
    std::lock_guard lock(appendedMutex);
    appended.clear();
}

}  // namespace korvante
