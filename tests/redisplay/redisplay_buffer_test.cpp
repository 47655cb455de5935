// The redisplay ring: what it keeps, in which order once it has wrapped, and what a backspace
// takes back.
#include "redisplay/redisplay_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvante::test {
namespace {

// The ring is global state, so it is emptied both before and after each test, and no test sees
// another's text.
class RedisplayBufferTest : public ::testing::Test {
  protected:
    RedisplayBufferTest() { resetRedisplayState(); }
    ~RedisplayBufferTest() override { resetRedisplayState(); }

    static void append(const std::string& bytes) {
        for (char c : bytes) appendRedisplay(static_cast<uint8_t>(c));
    }
    // The text as the viewer's copy gets it, oldest first.
    static std::string stored() {
        // The copy puts the ring's text in order at kViewCopyStart and returns its length. Without
        // that length, bytes past the end of the text would be read too.
        const uint16_t n = copyRedisplayText();
        return std::string(reinterpret_cast<const char*>(redisplayBlock + kViewCopyStart), n);
    }
};

// Printable bytes that never repeat within 94, so a shift or a lost byte shows.
std::string numbered(size_t n) {
    std::string s;
    // The values run from '!' (33) to '~' (126), which are 94 characters, and then start again.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('!' + i % 94);
    return s;
}

TEST_F(RedisplayBufferTest, ExactlyFullRingHasWrappedToIndexZeroAndKeepsEverythingInOrder) {
    const std::string text = numbered(kRingBytes);
    append(text);
    // An index of 0 fits both an empty and a full ring; only the wrapped flag tells them apart.
    EXPECT_EQ(ringIndex.load(), 0);
    EXPECT_TRUE(ringWrapped.load());
    EXPECT_EQ(stored(), text);
}

TEST_F(RedisplayBufferTest, AfterTheRingWrapsTheOldestCharactersGo) {
    const std::string text = numbered(kRingBytes + 10);
    append(text);
    // The ten extra bytes overwrite slots 0 to 9, so slot 10 is the next to be written and also
    // holds the oldest byte kept.
    EXPECT_EQ(ringIndex.load(), 10);
    const std::string kept = stored();
    ASSERT_EQ(kept.size(), kRingBytes);
    EXPECT_EQ(kept, text.substr(10)) << "the 11th received is the first kept";
    EXPECT_EQ(kept.back(), text.back());
}

TEST_F(RedisplayBufferTest, BelowTheRingSizeOnlyWhatCameIsText) {
    append("abc");
    EXPECT_FALSE(ringWrapped.load());
    EXPECT_EQ(ringIndex.load(), 3);
    EXPECT_EQ(stored(), "abc");
}

struct BackspaceCase {
    const char* name;
    std::string input;
    std::string stored;
};

// Each expected text follows from one rule: a backspace drops the last stored byte unless that is
// CR or LF, or there is none. In "abc\b\bd" the c and b go, then d is added, giving "ad".
TEST_F(RedisplayBufferTest, BackspaceTakesBackTheLastCharacterButNeverALineEnd) {
    const std::vector<BackspaceCase> cases = {
        {"removes the last character", "ab\b", "a"},
        {"removes one per backspace", "abc\b\bd", "ad"},
        {"never a line feed", "ab\r\n\b", "ab\r\n"},
        {"never a carriage return", "ab\r\b", "ab\r"},
        {"never a bare line feed", "ab\n\b\b", "ab\n"},
        {"nothing at the start", "\b\bx", "x"},
        {"emptied, then nothing more", "a\b\b", ""},
    };
    for (const BackspaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetRedisplayState();
        append(c.input);
        EXPECT_EQ(stored(), c.stored);
        // The test record is separate from the ring: it keeps the backspaces and the characters
        // they took back.
        EXPECT_EQ(redisplayedForTests(), c.input) << "every byte handed over is recorded";
    }
}

// The last character sits in the ring's final slot here, but a backspace does not step from index
// 0 back to it. The text therefore stays whole, although its last byte is no line end.
TEST_F(RedisplayBufferTest, BackspaceAtRingPositionZeroAfterAWrapDoesNothing) {
    const std::string text = numbered(kRingBytes);
    append(text + "\b\b");
    EXPECT_EQ(ringIndex.load(), 0);
    EXPECT_TRUE(ringWrapped.load());
    EXPECT_EQ(stored(), text);
}

TEST_F(RedisplayBufferTest, ClearEmptiesTheRingAndTheNextTextStandsAlone) {
    append(numbered(kRingBytes + 5));
    clearRedisplay();
    // If the flag stayed set, the copy would still count the ring as full and return old bytes
    // around the new text.
    EXPECT_FALSE(ringWrapped.load());
    EXPECT_EQ(stored(), "");
    append("after");
    EXPECT_EQ(stored(), "after");
}

}  // namespace
}  // namespace korvante::test
