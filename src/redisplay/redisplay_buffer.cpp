/*
 * Appending writes the byte first and then publishes the new index with release order;
 * copyRedisplayText loads the index with acquire order, so the bytes stored before that index was
 * published are visible to it. Emptying the ring resets only the index and the wrap flag, leaving
 * old bytes in place until they are overwritten. A separate linear record of the raw input fills
 * alongside the ring for redisplayedForTests and survives clearRedisplay.
 */
#include "redisplay/redisplay_buffer.h"

namespace korvante {

uint8_t redisplayBlock[kRedisplayBlockBytes];
std::atomic<uint16_t> ringIndex{0};
std::atomic<bool> ringWrapped{false};

namespace {

constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

constexpr uint32_t kKeptForTests = 64 * 1024;
uint8_t g_appended[kKeptForTests];
std::atomic<uint32_t> g_appendedCount{0};

// The arrays hold plain bytes, which the viewer can index directly, so atomicity is added per
// access. Relaxed order is enough because the index and count stores do the publishing.
uint8_t loadByte(uint8_t& b) {
    return std::atomic_ref<uint8_t>(b).load(std::memory_order_relaxed);
}

void storeByte(uint8_t& b, uint8_t v) {
    std::atomic_ref<uint8_t>(b).store(v, std::memory_order_relaxed);
}

// The record behind redisplayedForTests. The single writer publishes each byte with the count,
// so a reader copies only what is there; past 64 KiB it costs one load and a compare.
void keepForTests(uint8_t ch) {
    const uint32_t n = g_appendedCount.load(std::memory_order_relaxed);
    if (n >= kKeptForTests) return;
    storeByte(g_appended[n], ch);
    g_appendedCount.store(n + 1, std::memory_order_release);
}

}  // namespace

void allocateRedisplay() {
    ringIndex.store(0, std::memory_order_release);
    ringWrapped.store(false, std::memory_order_release);
}

void appendRedisplay(uint8_t ch) {
    keepForTests(ch);
    // Only this thread moves the index, so its own last store is what it reads.
    uint16_t i = ringIndex.load(std::memory_order_relaxed);
    if (ch == kBackspace) {
        // Only the index steps back: for "AB", backspace, "C" it goes from 2 to 1, and C then
        // overwrites B.
        if (i > 0) {
            const uint8_t before = loadByte(redisplayBlock[i - 1]);
            if (before != kCr && before != kLf) ringIndex.store(i - 1, std::memory_order_release);
        }
        return;
    }
    storeByte(redisplayBlock[i], ch);
    if (++i == kRingBytes) {
        i = 0;
        // Set before the index is published: a reader that saw the wrapped index 0 without this
        // flag would take the full ring for an empty one.
        ringWrapped.store(true, std::memory_order_release);
    }
    ringIndex.store(i, std::memory_order_release);
}

void appendRedisplay(const uint8_t* chars, std::size_t n) {
    uint32_t kept = g_appendedCount.load(std::memory_order_relaxed);
    uint16_t i = ringIndex.load(std::memory_order_relaxed);
    // Covers this run only; the shared flag is stored just when true, so a run that does not wrap
    // leaves an earlier wrap standing.
    bool wrapped = false;
    for (std::size_t k = 0; k < n; ++k) {
        const uint8_t ch = chars[k];
        if (kept < kKeptForTests) storeByte(g_appended[kept++], ch);
        if (ch == kBackspace) {
            if (i > 0) {
                const uint8_t before = loadByte(redisplayBlock[i - 1]);
                if (before != kCr && before != kLf) --i;
            }
            continue;
        }
        storeByte(redisplayBlock[i], ch);
        if (++i == kRingBytes) {
            i = 0;
            wrapped = true;
        }
    }
    g_appendedCount.store(kept, std::memory_order_release);
    if (wrapped) ringWrapped.store(true, std::memory_order_release);
    ringIndex.store(i, std::memory_order_release);
}

uint16_t copyRedisplayText() {
    const uint16_t index = ringIndex.load(std::memory_order_acquire);
    const bool wrapped = ringWrapped.load(std::memory_order_acquire);
    uint8_t* out = redisplayBlock + kViewCopyStart;
    // Oldest first: after a wrap the text starts at the index.
    const uint16_t from = wrapped ? index : 0;
    const uint16_t length = wrapped ? kRingBytes : index;
    for (uint16_t k = 0; k < length; ++k) {
        // With index 5 after a wrap, k = 0 reads byte 5, k = 31995 reads byte 0 and the last step
        // reads byte 4.
        out[k] = loadByte(redisplayBlock[(from + k) % kRingBytes]);
    }
    return length;
}

void clearRedisplay() {
    ringIndex.store(0, std::memory_order_release);
    ringWrapped.store(false, std::memory_order_release);
}

std::string redisplayedForTests() {
    const uint32_t n = g_appendedCount.load(std::memory_order_acquire);
    std::string s(n, '\0');
    for (uint32_t k = 0; k < n; ++k) s[k] = static_cast<char>(loadByte(g_appended[k]));
    return s;
}

// Unlike clearRedisplay, this also restarts the test record, making room again once its 64 KiB are
// full.
void resetRedisplayState() {
    ringIndex.store(0, std::memory_order_release);
    ringWrapped.store(false, std::memory_order_release);
    g_appendedCount.store(0, std::memory_order_release);
}

}  // namespace korvante
