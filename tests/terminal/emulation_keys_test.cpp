// The keyboard side: what the cursor, editing and keypad keys send, by the key modes a host set.
#include <optional>
#include <string>

#include "core/main_loop.h"
#include "platform/keyboard/pc_key_codes.h"
#include "setup/extra_settings.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;

// Checks which bytes a key press becomes, in three layers. The parameter table sets the mode
// globals by hand and calls terminalKeyBytes. The keypad test does the same for keypadKeyBytes.
// The last two tests let host sequences set the modes through the receive thread, press keys
// through handleKey and read the bytes off the line. The modes are globals that outlast a test, so
// each test starts from a reset state.
KeyEvent withNumLock(KeyEvent k, bool on) {
    // Replaces the whole shift state, so other modifier bits in the event are lost; withShift
    // below adds bits instead.
    k.shiftState = on ? kShiftNumLock : 0;
    return k;
}

// One key under one set of modes. The last two members have defaults, so a row for an ANSI host
// whose page keys stay with the program can leave them out.
struct KeyCase {
    const char* name;
    KeyEvent key;
    uint8_t cursorKeys;
    uint8_t keypad;
    // With none, terminalKeyBytes must return false and also leave its output string as it was.
    std::optional<std::string> sent;  // none: not a terminal key
    uint8_t emulation = kAnsi;
    bool pageKeys = false;  // PgUp and PgDn go to the host
};

// Not built on EmulationTest: the function under test only turns an event and the modes into
// bytes, so no port is opened and no receive thread is started.
class TerminalKeyTest : public ::testing::TestWithParam<KeyCase> {
  protected:
    void SetUp() override { resetEmulationState(); }
    // The cases also change the emulation byte and the page-key setting, so both are put back here
    // along with the key modes.
    void TearDown() override {
        resetEmulationState();
        storeSharedByte(setupRecord.emulation, kAnsi);
        setPageKeysToHost(false);
    }
};

TEST_P(TerminalKeyTest, SendsTheSequenceOfItsMode) {
    const KeyCase& c = GetParam();
    // With no receive thread started by this fixture, the modes are assigned directly instead of
    // being sent as host sequences.
    cursorKeyMode = c.cursorKeys;
    keypadMode = c.keypad;
    storeSharedByte(setupRecord.emulation, c.emulation);
    setPageKeysToHost(c.pageKeys);
    // A marker no key sends. A refused key must leave it in place, which the value_or with the
    // same word below checks; a taken key must replace it, not append to it.
    std::string out = "untouched";
    const bool taken = terminalKeyBytes(c.key, out);
    ASSERT_EQ(taken, c.sent.has_value());
    EXPECT_EQ(out, c.sent.value_or("untouched"));
}

// Both events carry scan code 48 hex. The grey character marks the key of the separate cursor
// block, and without it the event is the keypad's arrow. Rows use both forms, since both must send
// the cursor sequence.
const KeyEvent kUp = keyForScan(0x48);
const KeyEvent kGreyUp = keyForScan(0x48, kCharGrey);

// Adds modifier bits to those the event already has. The cast is needed because | on two uint16_t
// values gives an int.
KeyEvent withShift(KeyEvent k, uint16_t bits) {
    k.shiftState = static_cast<uint16_t>(k.shiftState | bits);
    return k;
}

// In the xterm form the number after the semicolon is 1, plus 1 for Shift, 2 for Alt and 4 for
// Ctrl: Ctrl-Shift-Left gives 1 + 4 + 1, so ESC [1;6D. A modified arrow keeps this form in
// application mode, where the plain one changes to ESC O. Ctrl and Alt arrows have scan codes of
// their own, so their rows need no shift bits; Shift has none, so withShift supplies it.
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
        KeyCase{"AnsiInsert", keyForScan(0x52), 1, 1, "\x1b[@"},
        KeyCase{"AltOneHasNoSequence", keyForAlt('1'), 1, 1, std::nullopt},
        // Both kinds of host: Shift-Tab is back tab.
        KeyCase{"AnsiShiftTab", keyForModifiedChar('\t', kModShift), 0, 0, "\x1b[Z"},
        KeyCase{"Vt100ShiftTab", keyForModifiedChar('\t', kModShift), 0, 0, "\x1b[Z", kVt100},
        KeyCase{"CtrlTabHasNoSequence", keyForModifiedChar('\t', kModCtrl), 0, 0, std::nullopt,
                kVt100},
        // ANSI hosts have no Ctrl or Alt arrows, and PgUp and PgDn only when they are theirs.
        KeyCase{"AnsiCtrlUpHasNoSequence", keyForScan(0x8D, kCharGrey), 0, 0, std::nullopt},
        KeyCase{"AnsiAltLeftHasNoSequence", keyForScan(0x9B), 0, 0, std::nullopt},
        KeyCase{"AnsiShiftUpIsUp", withShift(kGreyUp, kShiftLeftShift), 0, 0, "\x1b[A"},
        KeyCase{"AnsiPgUpIsACommand", keyForScan(0x49, kCharGrey), 0, 0, std::nullopt},
        KeyCase{"AnsiPgUpToTheHost", keyForScan(0x49, kCharGrey), 0, 0, "\x1b[V", kAnsi, true},
        KeyCase{"AnsiPgDnToTheHost", keyForScan(0x51), 1, 0, "\x1b[U", kAnsi, true},
        // Unix hosts: what xterm sends.
        KeyCase{"Vt100Up", kGreyUp, 0, 0, "\x1b[A", kVt100},
        KeyCase{"Vt100UpApplication", kGreyUp, 1, 0, "\x1bOA", kVt100},
        KeyCase{"Vt100Home", keyForScan(0x47, kCharGrey), 0, 0, "\x1b[H", kVt100},
        KeyCase{"Vt100HomeApplication", keyForScan(0x47), 1, 0, "\x1bOH", kVt100},
        KeyCase{"Vt100End", keyForScan(0x4F, kCharGrey), 0, 0, "\x1b[F", kVt100},
        KeyCase{"Vt100EndApplication", keyForScan(0x4F, kCharGrey), 1, 0, "\x1bOF", kVt100},
        KeyCase{"Vt100Insert", keyForScan(0x52, kCharGrey), 0, 0, "\x1b[2~", kVt100},
        KeyCase{"Vt100KeypadInsertNumLockOff", keyForScan(0x52), 1, 1, "\x1b[2~", kVt100},
        KeyCase{"Vt100Delete", keyForScan(0x53, kCharGrey), 1, 0, "\x1b[3~", kVt100},
        KeyCase{"Vt100ShiftUp", withShift(kGreyUp, kShiftLeftShift), 0, 0, "\x1b[1;2A", kVt100},
        KeyCase{"Vt100ShiftRightInApplicationMode",
                withShift(keyForScan(0x4D, kCharGrey), kShiftRightShift), 1, 0, "\x1b[1;2C",
                kVt100},
        KeyCase{"Vt100AltUp", keyForScan(0x98), 0, 0, "\x1b[1;3A", kVt100},
        KeyCase{"Vt100CtrlUp", keyForScan(0x8D, kCharGrey), 1, 0, "\x1b[1;5A", kVt100},
        KeyCase{"Vt100CtrlDown", keyForScan(0x91, kCharGrey), 0, 0, "\x1b[1;5B", kVt100},
        KeyCase{"Vt100CtrlRight", keyForScan(0x74, kCharGrey), 0, 0, "\x1b[1;5C", kVt100},
        KeyCase{"Vt100CtrlLeftKeypad", keyForScan(0x73), 0, 0, "\x1b[1;5D", kVt100},
        KeyCase{"Vt100AltShiftDown", withShift(keyForScan(0xA0), kShiftLeftShift | kShiftAlt), 0, 0,
                "\x1b[1;4B", kVt100},
        KeyCase{"Vt100CtrlShiftLeft",
                withShift(keyForScan(0x73, kCharGrey), kShiftLeftShift | kShiftCtrl), 0, 0,
                "\x1b[1;6D", kVt100},
        KeyCase{"Vt100CtrlAltRight", withShift(keyForScan(0x9D), kShiftCtrl | kShiftAlt), 0, 0,
                "\x1b[1;7C", kVt100},
        KeyCase{"Vt100CtrlHome", keyForScan(0x77, kCharGrey), 0, 0, "\x1b[1;5H", kVt100},
        KeyCase{"Vt100CtrlEnd", keyForScan(0x75, kCharGrey), 0, 0, "\x1b[1;5F", kVt100},
        KeyCase{"Vt100ShiftDelete", withShift(keyForScan(0x53, kCharGrey), kShiftLeftShift), 0, 0,
                "\x1b[3;2~", kVt100},
        KeyCase{"Vt100CtrlDelete", keyForScan(0x93, kCharGrey), 0, 0, "\x1b[3;5~", kVt100},
        KeyCase{"Vt100AltInsert", keyForScan(0xA2), 0, 0, "\x1b[2;3~", kVt100},
        KeyCase{"Vt100CtrlPgUp", keyForScan(0x84, kCharGrey), 0, 0, "\x1b[5;5~", kVt100},
        KeyCase{"Vt100CtrlPgDn", keyForScan(0x76, kCharGrey), 0, 0, "\x1b[6;5~", kVt100},
        KeyCase{"Vt100PgUpIsACommand", keyForScan(0x49, kCharGrey), 0, 0, std::nullopt, kVt100},
        KeyCase{"Vt100PgUpToTheHost", keyForScan(0x49, kCharGrey), 0, 0, "\x1b[5~", kVt100, true},
        KeyCase{"Vt100PgDnToTheHost", keyForScan(0x51, kCharGrey), 1, 0, "\x1b[6~", kVt100, true},
        KeyCase{"Vt100Pf1", keyForScan(0x54), 1, 0, "\x1bOP", kVt100},
        KeyCase{"Vt100KeypadFiveStaysAKeypadKey", keyForKeypad('5'), 0, 1, "\x1bOu", kVt100},
        KeyCase{"Vt100AltOneHasNoSequence", keyForAlt('1'), 0, 0, std::nullopt, kVt100}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Tries each key of the table three ways: keypad mode on with NumLock on, which must give ESC O
// and the letter, then with the mode off, then with NumLock off, both of which must be refused.
TEST(KeypadKeyTest, ApplicationTableWithNumLockAndKeypadMode) {
    resetEmulationState();
    // Apart from plus, each letter is the key's ASCII code plus 40 hex: '5' is 35 hex and gives 75
    // hex, 'u'. Plus sends 'l', the letter a VT100 uses for its keypad comma.
    const std::pair<char, char> table[] = {
        {'7', 'w'}, {'8', 'x'}, {'9', 'y'}, {'-', 'm'}, {'4', 't'}, {'5', 'u'}, {'6', 'v'},
        {'+', 'l'}, {'1', 'q'}, {'2', 'r'}, {'3', 's'}, {'0', 'p'}, {'.', 'n'}, {'\r', 'M'}};
    for (const auto& [key, final] : table) {
        std::string out;
        keypadMode = 1;
        // keyForKeypad gives an event with NumLock on, so this call needs no withNumLock.
        ASSERT_TRUE(keypadKeyBytes(keyForKeypad(key), out)) << key;
        EXPECT_EQ(out, std::string("\x1bO") + final) << key;
        keypadMode = 0;
        EXPECT_FALSE(keypadKeyBytes(keyForKeypad(key), out)) << key;
        // The mode goes back on so that the next refusal can come from NumLock alone.
        keypadMode = 1;
        EXPECT_FALSE(keypadKeyBytes(withNumLock(keyForKeypad(key), false), out)) << key;
    }
    std::string out;
    // The loop leaves keypad mode at 1, so these two keys are refused for what they are and not
    // because the mode is off.
    EXPECT_FALSE(keypadKeyBytes(keyForKeypad('*'), out)) << "scan 37: not in the table";
    EXPECT_FALSE(keypadKeyBytes(keyForChar('5'), out)) << "the 5 above the letters";
    // A plain TEST has no fixture to clean up after it, so the shared modes are reset by hand at
    // both ends.
    resetEmulationState();
}

// The modes as a host sets them, and the keys through the main loop's handling to the line.
class HostKeyModesTest : public EmulationTest {};

TEST_F(HostKeyModesTest, KeypadFiveFollowsTheHostsKeypadMode) {
    useEmulation(kVt100);
    // host returns once the receive thread has handled the bytes, so the key pressed on the next
    // line already meets the new mode.
    host("\x1b=");
    handleKey(keyForKeypad('5'));
    ASSERT_TRUE(rig.waitForLine("\x1bOu"));
    // Taking the line also empties it, so the second half of the test compares only what its own
    // key sent.
    EXPECT_EQ(rig.takeLine(), "\x1bOu");
    host("\x1b>");
    // With keypad mode off the key has no terminal sequence, and handleKey sends the plain
    // character instead.
    handleKey(keyForKeypad('5'));
    ASSERT_TRUE(rig.waitForLine("5"));
    EXPECT_EQ(rig.takeLine(), "5");
}

TEST_F(HostKeyModesTest, ArrowsFollowTheHostsCursorKeyMode) {
    useEmulation(kVt100);
    // Private mode 1 is the cursor-key mode: h switches the arrows to ESC O, l back to ESC [.
    host("\x1b[?1h");
    handleKey(kUp);
    ASSERT_TRUE(rig.waitForLine("\x1bOA"));
    EXPECT_EQ(rig.takeLine(), "\x1bOA");
    host("\x1b[?1l");
    handleKey(kUp);
    ASSERT_TRUE(rig.waitForLine("\x1b[A"));
    EXPECT_EQ(rig.takeLine(), "\x1b[A");
}

}  // namespace
}  // namespace korvante::test
