// Sending a keyboard macro: the "~" pause, "^" control characters, the slot's 50-byte limit,
// the half-duplex echo and the port-write lock.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "macros/macro_fixture.h"
#include "platform/console/console.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

class SendKeyMacroTest : public MacroTest {
  protected:
    SendKeyMacroTest() {
        openComPort();
        // Each pause is recorded with what the line had carried by then, instead of slept.
        setMacroPauseHookForTests([this](uint32_t ms) {
            std::lock_guard lock(pausesMutex_);
            pauses_.push_back({ms, rig.lineReceived()});
        });
    }

    struct Pause {
        uint32_t ms;
        std::string sentBefore;
        bool operator==(const Pause&) const = default;
    };
    std::vector<Pause> pauses() {
        std::lock_guard lock(pausesMutex_);
        return pauses_;
    }

  private:
    std::mutex pausesMutex_;
    std::vector<Pause> pauses_;
};

TEST_F(SendKeyMacroTest, F3WithADialCommandSendsItAndACarriageReturn) {
    putSlot(keyMacros.slots[2], "ATDT555^M");
    SendKeyMacro(2);
    EXPECT_EQ(rig.takeLine(), "ATDT555\r");
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(lastKeyMacroSlotForTests(), 2);
}

TEST_F(SendKeyMacroTest, TwoTildesWaitTwoSecondsBeforeTheEscapeSequence) {
    putSlot(keyMacros.slots[0], "~~^[[2J");
    SendKeyMacro(0);
    EXPECT_EQ(pauses(), (std::vector<Pause>{{1000, ""}, {1000, ""}}));
    EXPECT_EQ(rig.takeLine(), "\x1b[2J");
}

TEST_F(SendKeyMacroTest, CharactersCaretsAndPauses) {
    struct Case {
        std::string text;
        std::string sent;
        std::vector<std::string> pausesAfter;  // what was sent before each pause
    };
    const Case cases[] = {
        {"^^", "^", {}},
        {"^m", "\x2D", {}},  // lower case is not converted
        {"^@^G^Z", "\0\x07\x1A"s, {}},
        {"^~", "\x3E", {}},  // a "~" after a caret is a character, not a pause
        {"^1", "\xF1", {}},  // below 40 hex the subtraction wraps
        {"A~B", "AB", {"A"}},
        {"~", "", {""}},
        {"AT^", "AT", {}},  // a caret at the end sends nothing
        {"^", "", {}},
        {"", "", {}},                  // an empty slot sends nothing
        {"\xE9\x7F", "\xE9\x7F", {}},  // any other byte goes as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> seen;
        setMacroPauseHookForTests([&](uint32_t ms) {
            EXPECT_EQ(ms, 1000u);
            seen.push_back(rig.lineReceived());
        });
        putSlot(keyMacros.slots[5], c.text);
        SendKeyMacro(5);
        EXPECT_EQ(rig.takeLine(), c.sent);
        EXPECT_EQ(seen, c.pausesAfter);
    }
}

TEST_F(SendKeyMacroTest, AFullLengthTextIsSentWholeAndNothingPastTheSlotIsRead) {
    const std::string text49 = "0123456789ABCDEFGHIJabcdefghij0123456789ABCDEFGHI";
    ASSERT_EQ(text49.size(), 49u);
    putSlot(keyMacros.slots[11], text49);
    SendKeyMacro(11);
    EXPECT_EQ(rig.takeLine(), text49);

    // A file may fill all 50 bytes of a slot: they are sent, and the next slot is not.
    const std::string text50 = text49 + "J";
    putSlot(keyMacros.slots[3], text50);
    putSlot(keyMacros.slots[4], "NEXT");
    SendKeyMacro(3);
    EXPECT_EQ(rig.takeLine(), text50);

    // A caret in the 50th byte has nothing after it inside the slot: it sends nothing.
    putSlot(keyMacros.slots[3], text49 + "^");
    putSlot(keyMacros.slots[4], "M");
    SendKeyMacro(3);
    EXPECT_EQ(rig.takeLine(), text49);
    // A caret in the 49th byte takes the 50th.
    putSlot(keyMacros.slots[3], text49.substr(0, 48) + "^J");
    SendKeyMacro(3);
    EXPECT_EQ(rig.takeLine(), text49.substr(0, 48) + "\x0A");
}

TEST_F(SendKeyMacroTest, AnEmptySlotOrOneOutsideTheTwelveSendsNothing) {
    SendKeyMacro(0);
    EXPECT_EQ(lastKeyMacroSlotForTests(), 0);
    putSlot(keyMacros.slots[11], "X");
    for (int slot : {-1, 12, 100}) {
        SendKeyMacro(slot);
        EXPECT_EQ(lastKeyMacroSlotForTests(), slot);
    }
    EXPECT_EQ(rig.lineReceived(), "");
}

TEST_F(SendKeyMacroTest, HalfDuplexShowsEverySentCharacterAndNoPause) {
    platform::consoleWriteTTY("\x1b[2J");
    storeSharedByte(setupRecord.halfDuplex, 1);
    putSlot(keyMacros.slots[0], "Hi~ there^M^Jok");
    SendKeyMacro(0);
    EXPECT_EQ(rig.takeLine(), "Hi there\r\nok");
    EXPECT_EQ(rig.screenRow(0), padded("Hi there"));
    EXPECT_EQ(rig.screenRow(1), padded("ok"));
    EXPECT_EQ(pauses().size(), 1u);

    // Full duplex: the line only.
    platform::consoleWriteTTY("\x1b[2J");
    storeSharedByte(setupRecord.halfDuplex, 0);
    SendKeyMacro(0);
    EXPECT_EQ(rig.takeLine(), "Hi there\r\nok");
    EXPECT_EQ(rig.screenText(), std::string(24, '\n'));
}

TEST_F(SendKeyMacroTest, EachByteWaitsForThePortWriteLockAndReleasesIt) {
    putSlot(keyMacros.slots[1], "A~BC");
    std::vector<bool> lockHeldInPause;
    setMacroPauseHookForTests([&](uint32_t) { lockHeldInPause.push_back(portWriteLock.isSet()); });

    // While another writer holds the lock nothing goes out.
    portWriteLock.request();
    auto sending = runAside([] { SendKeyMacro(1); });
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rig.lineReceived(), "");
    portWriteLock.clear();
    ASSERT_EQ(sending.wait_for(kRigWait), std::future_status::ready);
    EXPECT_EQ(rig.takeLine(), "ABC");
    // Between two bytes the lock is free: it is taken for one byte at a time.
    EXPECT_EQ(lockHeldInPause, std::vector<bool>{false});
    EXPECT_FALSE(portWriteLock.isSet());
}

TEST_F(SendKeyMacroTest, WithoutAHookATildeSleepsItsSecond) {
    setMacroPauseHookForTests(nullptr);
    putSlot(keyMacros.slots[0], "~X");
    const auto start = std::chrono::steady_clock::now();
    SendKeyMacro(0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(rig.takeLine(), "X");
}

}  // namespace
}  // namespace korvante::test
