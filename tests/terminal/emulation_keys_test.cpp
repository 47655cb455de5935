// The keyboard side: what the cursor, editing and keypad keys send, by the key modes a host set.
#include <optional>
#include <string>

#include "core/main_loop.h"
#include "platform/keyboard/pc_key_codes.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;

// Works on a copy and replaces the whole shift state, so any other shift bits in k are lost.
KeyEvent withNumLock(KeyEvent k, bool on) {
    k.shiftState = on ? kShiftNumLock : 0;
    return k;
}

// One key under one pair of modes. The fields cursorKeys and keypad are stored in the global modes
// before the key is translated.
struct KeyCase {
    const char* name;
    KeyEvent key;
    uint8_t cursorKeys;
    uint8_t keypad;
    std::optional<std::string> sent;  // none: not a terminal key, it goes out as an ordinary key
};

// Needs no rig, since terminalKeyBytes is called directly. The modes are globals, so they are
// reset on both sides of each case.
class TerminalKeyTest : public ::testing::TestWithParam<KeyCase> {
  protected:
    void SetUp() override { resetEmulationState(); }
    void TearDown() override { resetEmulationState(); }
};

TEST_P(TerminalKeyTest, SendsTheSequenceOfItsMode) {
    const KeyCase& c = GetParam();
    cursorKeyMode = c.cursorKeys;
    keypadMode = c.keypad;
    // The marker checks both outcomes: a refused key must leave out alone, and an accepted one
    // must replace its content, not append to it.
    std::string out = "untouched";
    const bool taken = terminalKeyBytes(c.key, out);
    ASSERT_EQ(taken, c.sent.has_value());
    EXPECT_EQ(out, c.sent.value_or("untouched"));
}

// Both are scan code 48 and differ only in the character, so the cases can show that either Up key
// sends the same sequence.
const KeyEvent kUp = keyForScan(0x48);
const KeyEvent kGreyUp = keyForScan(0x48, kCharGrey);

// The two numbers in a case are the cursor key mode and the keypad mode. With the first at 1, Up
// changes from ESC [ A to ESC O A, while Home stays ESC [ H. Keypad Enter sends ESC O M in two
// situations: NumLock off with the cursor key mode on, or NumLock on with the keypad mode on. The
// case names become part of the test names, so they must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalKeyTest,
    ::testing::Values(
        KeyCase{"Up", kUp, 0, 0, "\x1b[A"}, KeyCase{"UpApplication", kUp, 1, 0, "\x1bOA"},
        KeyCase{"GreyUpApplication", kGreyUp, 1, 0, "\x1bOA"},
        KeyCase{"Down", keyForScan(0x50), 0, 0, "\x1b[B"},
        KeyCase{"DownApplication", keyForScan(0x50, kCharGrey), 1, 0, "\x1bOB"},
        KeyCase{"Right", keyForScan(0x4D), 0, 0, "\x1b[C"},
        KeyCase{"RightApplication", keyForScan(0x4D), 1, 0, "\x1bOC"},
        KeyCase{"Left", keyForScan(0x4B, kCharGrey), 0, 0, "\x1b[D"},
        KeyCase{"LeftApplication", keyForScan(0x4B), 1, 0, "\x1bOD"},
        KeyCase{"HomeInBothModes", keyForScan(0x47), 1, 0, "\x1b[H"},
        KeyCase{"End", keyForScan(0x4F, kCharGrey), 0, 0, "\x1b[K"},
        KeyCase{"CtrlPgDnClearsTheHostScreen", keyForScan(0x76), 1, 0, "\x1b[H\x1b[2J"},
        KeyCase{"CtrlHome", keyForScan(0x77), 0, 0, "\x1b[L"},
        KeyCase{"CtrlPgUp", keyForScan(0x84), 0, 0, "\x1b[M"},
        KeyCase{"Del", keyForScan(0x53, kCharGrey), 0, 0, "\x7f"},
        KeyCase{"Pf1", keyForScan(0x54), 0, 0, "\x1bOP"},
        KeyCase{"Pf2", keyForScan(0x55), 1, 0, "\x1bOQ"},
        KeyCase{"Pf3", keyForScan(0x56), 0, 0, "\x1bOR"},
        KeyCase{"Pf4", keyForScan(0x57), 0, 0, "\x1bOS"},
        // The cursor block comes before the keypad table, NumLock or not.
        KeyCase{"GreyUpWithKeypadMode", withNumLock(kGreyUp, true), 0, 1, "\x1b[A"},
        KeyCase{"KeypadEnterNumLockOff", withNumLock(keyForKeypad('\r'), false), 0, 0,
                std::nullopt},
        KeyCase{"KeypadEnterNumLockOffApplication", withNumLock(keyForKeypad('\r'), false), 1, 0,
                "\x1bOM"},
        KeyCase{"KeypadEnterKeypadMode", keyForKeypad('\r'), 0, 1, "\x1bOM"},
        KeyCase{"KeypadEnterNumLockOnWithoutKeypadMode", keyForKeypad('\r'), 1, 0, std::nullopt},
        KeyCase{"InsertHasNoSequence", keyForScan(0x52), 1, 1, std::nullopt},
        KeyCase{"AltOneHasNoSequence", keyForAlt('1'), 1, 1, std::nullopt}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// A plain TEST has no fixture, so it resets the emulation state itself at both ends.
TEST(KeypadKeyTest, ApplicationTableWithNumLockAndKeypadMode) {
    resetEmulationState();
    const std::pair<char, char> table[] = {
        {'7', 'w'}, {'8', 'x'}, {'9', 'y'}, {'-', 'm'}, {'4', 't'}, {'5', 'u'}, {'6', 'v'},
        {'+', 'l'}, {'1', 'q'}, {'2', 'r'}, {'3', 's'}, {'0', 'p'}, {'.', 'n'}, {'\r', 'M'}};
    // Each key is tried three times: with the keypad mode and NumLock both on it is translated,
    // and with either one off it is refused. For 5 the first try gives ESC O u.
    for (const auto& [key, final] : table) {
        std::string out;
        keypadMode = 1;
        ASSERT_TRUE(keypadKeyBytes(keyForKeypad(key), out)) << key;
        EXPECT_EQ(out, std::string("\x1bO") + final) << key;
        keypadMode = 0;
        EXPECT_FALSE(keypadKeyBytes(keyForKeypad(key), out)) << key;
        // Switched on again so that NumLock alone is the reason for the next refusal.
        keypadMode = 1;
        EXPECT_FALSE(keypadKeyBytes(withNumLock(keyForKeypad(key), false), out)) << key;
    }
    std::string out;
    // The keypad mode is still 1 from the last round, so these two are refused because of the key
    // itself.
    EXPECT_FALSE(keypadKeyBytes(keyForKeypad('*'), out)) << "scan 37: not in the table";
    EXPECT_FALSE(keypadKeyBytes(keyForChar('5'), out)) << "the 5 above the letters";
    resetEmulationState();
}

// The modes as a host sets them, and the keys through the main loop's handling to the line.
class HostKeyModesTest : public EmulationTest {};

TEST_F(HostKeyModesTest, KeypadFiveFollowsTheHostsKeypadMode) {
    useEmulation(kVt100);
    // host returns once the receive thread has handled the bytes, so the mode is in force before
    // the key is pressed.
    host("\x1b=");
    handleKey(keyForKeypad('5'));
    // takeLine doesn't wait, so the wait comes first. Taking the bytes also empties the line, and
    // the second half then sees only its own output.
    ASSERT_TRUE(rig.waitForLine("\x1bOu"));
    EXPECT_EQ(rig.takeLine(), "\x1bOu");
    host("\x1b>");
    handleKey(keyForKeypad('5'));
    ASSERT_TRUE(rig.waitForLine("5"));
    // Comparing the whole line shows that a plain 5 went out with no sequence around it.
    EXPECT_EQ(rig.takeLine(), "5");
}

TEST_F(HostKeyModesTest, ArrowsFollowTheHostsCursorKeyMode) {
    useEmulation(kVt100);
    host("\x1b[?1h");
    handleKey(kUp);
    ASSERT_TRUE(rig.waitForLine("\x1bOA"));
    EXPECT_EQ(rig.takeLine(), "\x1bOA");
    // The final l clears the mode that h had set, and the same key returns from ESC O A to ESC [
    // A.
    host("\x1b[?1l");
    handleKey(kUp);
    ASSERT_TRUE(rig.waitForLine("\x1b[A"));
    EXPECT_EQ(rig.takeLine(), "\x1b[A");
}

}  // namespace
}  // namespace korvante::test
