// The Setup Options menu and its sub-menus: what they draw, how the bars move and are kept, how
// each kind of field is edited, and what reaches the record and the port.
#include "setup/setup_menus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "serial/port_access.h"
#include "serial/port_fixture.h"
#include "setup/extra_settings.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "terminal/emulation.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

// The two halves of the normal colour have to differ. The bar is drawn in that byte with its
// halves swapped, so 1E gives E1, and barOn() knows the bar by its colour alone.
constexpr uint8_t kNormal = 0x1E;
constexpr uint8_t kHighlight = 0x1F;

constexpr uint8_t kDown = 0x50, kUp = 0x48, kLeft = 0x4B, kRight = 0x4D;
constexpr uint8_t kHome = 0x47, kEnd = 0x4F, kDel = 0x53;  // Del is 7F and End 02 in key lists

// Runs setupMenu() on a thread of its own while the test body types keys and watches the screen. A
// key takes effect some time after it is sent, so each step waits for a visible result, such as
// the bar on its new row, before the next check. The record is read once leave() has seen the menu
// end, when that thread can no longer be changing it.
class SetupMenusTest : public PortFixture {
  protected:
    // The menus keep their bar positions from one opening to the next, so without these resets a
    // test would start on the row where the last one stopped. The popup colours are set before any
    // test opens a menu because open() works out the bar colour from them.
    SetupMenusTest() {
        resetSetupMenusState();
        resetEmulationState();
        setupRecord.popupColors = {kNormal, kHighlight};
        fillScreen();
    }
    // A test that stops at a failed ASSERT leaves the menu thread waiting for a key, and waiting
    // for it right away would hang. Up to four ESCs are sent, each with 200 ms to act: enough for
    // an open field, a sub-menu and the menu itself. After leave() the future is no longer valid
    // and this is skipped. The extra settings are reset too, since some toggles change values kept
    // outside the record.
    ~SetupMenusTest() override {
        if (menu_.valid()) {
            for (int i = 0; i < 4 && menu_.wait_for(0s) != std::future_status::ready; ++i) {
                rig.typeKeys("\x1b");
                menu_.wait_for(200ms);
            }
            menu_.wait();
        }
        resetSetupMenusState();
        resetEmulationState();
        resetExtraSettings();
    }

    // The colour is taken from the record at this moment, so a test that wants other popup colours
    // sets them before calling this. Row -1 is waited for because the menu may reopen with its bar
    // on any entry.
    void open() {
        const uint8_t normal = setupRecord.popupColors.normal;
        bar_ = static_cast<uint8_t>((normal << 4) | (normal >> 4));
        menu_ = runAside(setupMenu);
        ASSERT_TRUE(rig.waitForScreen("Setup Options"));
        ASSERT_TRUE(waitBar(-1, 32, 16));
    }
    // ESC out of `levels` screens; the menu has ended.
    void leave(int levels) {
        for (int i = 0; i < levels; ++i) rig.typeKeys("\x1b");
        ASSERT_EQ(menu_.wait_for(kRigWait), std::future_status::ready);
        menu_.get();
    }
    // Opens entry `index` (0 = Modem Setup), moving the bar from where it is, and waits until
    // the sub-menu covers the menu and shows its title.
    void openEntry(int index, std::string_view title) {
        int at = 8;
        while (at < 14 && !barOn(at, 32, 16)) ++at;
        for (int i = 0; i < (index - (at - 8) + 7) % 7; ++i) rig.pressGrey(kDown);
        ASSERT_TRUE(waitBar(8 + index, 32, 16));
        rig.typeKeys("\r");
        // The title alone would not prove that the sub-menu is up, because "Modem Setup", "Color
        // Setup" and "Protocol Setup" are also entries of the menu underneath. The bar has to
        // vanish from its entry first.
        ASSERT_TRUE(waitUntil([&] { return !barOn(8 + index, 32, 16); }));
        ASSERT_TRUE(rig.waitForScreen(title));
    }

    // The bar on `row` (or on any row when -1) over `width` cells from `col`, and only there.
    bool barOn(int row, int col, int width) const {
        int found = -1;
        for (int r = 0; r < platform::kConsoleRows; ++r) {
            bool all = true;
            for (int c = col; c < col + width; ++c) all = all && cellAttrAt(r, c) == bar_;
            if (all) {
                if (found >= 0) return false;
                found = r;
            }
        }
        return found >= 0 && (row < 0 || found == row);
    }
    static uint8_t cellAttrAt(int r, int c) { return platform::consoleCellAt(r, c).attr; }
    bool waitBar(int row, int col, int width) {
        return waitUntil([&] { return barOn(row, col, width); });
    }
    // Compares exactly as many cells as the text has. Blanks at the end of the text therefore
    // matter: they prove that the rest of a longer old value has been wiped.
    bool waitText(int row, int col, std::string_view text) {
        return waitUntil(
            [&] { return cellsText(row, col, static_cast<int>(text.size())) == text; });
    }
    void press(uint8_t scan, int times = 1) {
        for (int i = 0; i < times; ++i) rig.pressGrey(scan);
    }
    // Deletes the whole text of a field being edited.
    void clearField(int length) {
        press(kHome);
        press(kDel, length);
    }

    std::future<void> menu_;
    uint8_t bar_ = 0;
};

// ---- the caret form ----

struct CaretCase {
    std::string bytes;
    std::string caret;
};

TEST(CaretForm, ControlBytesOneToTwentySixBecomeCaretLetters) {
    const std::vector<CaretCase> cases = {
        {"ATZ\r", "ATZ^M"},
        {"RING\r", "RING^M"},
        {"\x01\x1a", "^A^Z"},
        {"\x1b[0m", "\x1b[0m"},  // ESC is not in the range
        {"", ""},
        {"a^b", "a^b"},  // a caret byte stands for itself
    };
    for (const auto& c : cases) EXPECT_EQ(toCaretForm(c.bytes), c.caret) << c.caret;
}

TEST(CaretForm, ACaretAndAnyCharacterGiveThatCharacterLess64) {
    // The subtraction works on a byte and wraps: 'a' is 61 hex and gives 21, '!', while a blank is
    // 20 hex and gives E0. The NUL case needs the s suffix, since a plain literal would end at its
    // first byte and become an empty string.
    const std::vector<CaretCase> cases = {
        {"RING\r", "RING^M"}, {"\x1e", "^^"},
        {"!", "^a"},  // 'a' is 61 hex
        {"\xe0", "^ "},       {"\x00"s, "^@"},
        {"AT^", "AT^"},  // a caret at the end stands for itself and reads no further
        {"^", "^"},           {"x\r\ny", "x^M^Jy"},
    };
    for (const auto& c : cases) EXPECT_EQ(fromCaretForm(c.caret), c.bytes) << c.caret;
    // Every byte but NUL and the caret itself comes back from its caret form.
    for (int b = 1; b < 256; ++b) {
        // A caret byte is left as it is by toCaretForm(), so inside a longer text it would be read
        // back as the start of a pair: "a^b" would return as 'a' and 22 hex, a double quote.
        if (b == '^') continue;
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(fromCaretForm(toCaretForm(one)), one) << b;
    }
}

// ---- Setup Options ----

TEST_F(SetupMenusTest, MenuIsDrawnOverTheScreenAndPutsItBack) {
    const auto before = screenCells();
    int row = 0, col = 0;
    // The cursor is put at a place of its own because screenCells() is compared for the cells
    // alone; the position is checked separately once the menu has closed.
    platform::consoleSetCursorPos(3, 4);
    open();
    const std::vector<std::pair<int, std::string>> rows = {
        {5, concat("\xC9", std::string(27, '\xCD'), "\xBB")},
        {6, "\xBA       Setup Options       \xBA"},
        {8, "\xBA       Modem Setup         \xBA"},
        {9, "\xBA       Connect Strings     \xBA"},
        {10, "\xBA       Terminal Setup      \xBA"},
        {11, "\xBA       Path/Hot Keys       \xBA"},
        {12, "\xBA       Color Setup         \xBA"},
        {13, "\xBA       Protocol Setup      \xBA"},
        {14, "\xBA       Save Settings       \xBA"},
        {16, "\xBA [\x18/\x19] Choose  [CR] Select \xBA"},
        {17, "\xBA [ESC] Exit    [F1] Help   \xBA"},
        {18, concat("\xC8", std::string(27, '\xCD'), "\xBC")},
    };
    for (const auto& [r, text] : rows) EXPECT_EQ(cellsText(r, 25, 29), text) << "row " << r;
    EXPECT_EQ(cellAttrAt(6, 25), kNormal);
    // The bar covers columns 32 to 47 only, not the width of the box. The cells at 31 and 48 must
    // still have the normal colour, which barOn() would not notice by itself.
    EXPECT_TRUE(barOn(8, 32, 16));
    EXPECT_EQ(cellAttrAt(8, 31), kNormal);
    EXPECT_EQ(cellAttrAt(8, 48), kNormal);
    leave(1);
    EXPECT_EQ(screenCells(), before);
    rig.cursor(row, col);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 4);
}

TEST_F(SetupMenusTest, BarWrapsBothWaysBeepsAtOtherKeysAndIsKeptForTheNextOpening) {
    open();
    press(kUp);
    EXPECT_TRUE(waitBar(14, 32, 16));
    press(kDown);
    EXPECT_TRUE(waitBar(8, 32, 16));
    press(kDown, 3);
    EXPECT_TRUE(waitBar(11, 32, 16));
    rig.typeKeys("q");
    rig.pressKey(0x3C);  // F2
    rig.pressGrey(kLeft);
    // Three keys without a meaning here, three beeps. Waiting for the third also proves that all
    // of them were read before the ESC, and the next opening then shows that none of them moved
    // the bar from row 11.
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 3; }));
    leave(1);
    open();
    EXPECT_TRUE(barOn(11, 32, 16));
}

TEST_F(SetupMenusTest, F1InModemSetupShowsItsSixPagesAndEscGivesTheScreenBackCellForCell) {
    open();
    openEntry(0, "Modem Setup");
    // The snapshot has to be of the finished screen. The bar is waited for first, since
    // openEntry() returns as soon as the title is there and values could still be missing.
    ASSERT_TRUE(waitBar(-1, 27, 40));
    const auto before = screenCells();
    rig.pressKey(0x3B);
    ASSERT_TRUE(waitUntil([] { return helpPageShown(28, 0); }));
    // The heading is centred: 11 characters in 41 cells leave 15 on each side.
    EXPECT_EQ(cellsText(4, 5, 41).find("MODEM SETUP"), 15u);
    for (int page = 1; page < 6; ++page) {
        rig.pressGrey(0x51);  // PgDn
        ASSERT_TRUE(waitUntil([&] { return helpPageShown(28, page); })) << page;
    }
    EXPECT_EQ(cellsText(14, 34, 3), "End");
    // Page 5 is the last, counting from 0. One more PgDn only beeps, and it must neither wrap to
    // the first page nor close the help.
    rig.pressGrey(0x51);
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 1; }));
    EXPECT_TRUE(helpPageShown(28, 5));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(waitUntil([&] { return screenCells() == before; }));
    // The sub-menu goes on where it was.
    press(kDown);
    EXPECT_TRUE(waitBar(10, 27, 40));
    leave(2);
}

TEST_F(SetupMenusTest, F1InEveryMenuShowsItsTopicAndTheMenuGoesOn) {
    struct Screen {
        int entry;  // -1: the Setup Options menu itself
        std::string title;
        int topic;
        int barRow, barCol, barWidth;  // the bar as the screen opens, painted last
    };
    const std::vector<Screen> screens = {
        {-1, "Setup Options", 18, 8, 32, 16},    {1, "Modem Connect Strings", 29, 7, 42, 22},
        {2, "Terminal Settings", 30, 9, 37, 15}, {3, "Path/Hot Key Setup", 19, 4, 16, 54},
        {4, "Color Setup", 31, 9, 35, 2},        {5, "Protocol Setup", 32, 9, 50, 7},
    };
    open();
    for (const Screen& s : screens) {
        SCOPED_TRACE(s.title);
        if (s.entry >= 0) openEntry(s.entry, s.title);
        // The screen as it stands once drawn whole: its title comes before its values.
        ASSERT_TRUE(waitBar(s.barRow, s.barCol, s.barWidth));
        const auto before = screenCells();
        rig.pressKey(0x3B);
        ASSERT_TRUE(waitUntil([&] { return helpPageShown(s.topic, 0); }));
        rig.typeKeys("\x1b");
        ASSERT_TRUE(waitUntil([&] { return screenCells() == before; }));
        // Help takes one ESC and puts back the screen it covered. A sub-menu needs a second one to
        // return to the menu, whose bar is then still on the entry that was opened; for -1 the
        // menu is already in front.
        if (s.entry >= 0) rig.typeKeys("\x1b");
        ASSERT_TRUE(waitBar(s.entry >= 0 ? 8 + s.entry : 8, 32, 16));
    }
    EXPECT_EQ(errorBeepsHeard(), 0);
    leave(1);
}

TEST_F(SetupMenusTest, EscOutOfEverySubMenuChangesNothingAndLeavesTheBarWhereItWas) {
    // The whole record is copied and later compared byte by byte, so a menu that merely rewrites a
    // field in another form on the way out is caught as well.
    const SetupRecord before = setupRecord;
    open();
    const std::vector<std::string> titles = {"Modem Setup",       "Modem Connect Strings",
                                             "Terminal Settings", "Path/Hot Key Setup",
                                             "Color Setup",       "Protocol Setup"};
    for (int i = 0; i < 6; ++i) {
        rig.typeKeys("\r");
        ASSERT_TRUE(waitUntil([&] { return !barOn(8 + i, 32, 16); })) << titles[i];
        ASSERT_TRUE(rig.waitForScreen(titles[i])) << titles[i];
        rig.typeKeys("\x1b");
        EXPECT_TRUE(waitBar(8 + i, 32, 16)) << titles[i];
        EXPECT_TRUE(waitText(6, 33, "Setup Options"));
        press(kDown);
    }
    leave(1);
    EXPECT_EQ(std::memcmp(&before, &setupRecord, sizeof before), 0);
}

TEST_F(SetupMenusTest, SaveSettingsWritesTheRecordAndClosesTheMenu) {
    // Loading comes first because it creates the file and leaves it open for the save that
    // follows. "ATDP" is as long as the default "ATDT", so the stored prefix length stays right
    // without being set.
    ASSERT_EQ(loadSetup(), 0);
    std::strcpy(setupRecord.dialPrefix, "ATDP");
    open();
    press(kUp);  // Save Settings
    ASSERT_TRUE(waitBar(14, 32, 16));
    rig.typeKeys("\r");
    // This entry ends the menu by itself, so leave() is not used: no ESC is needed here.
    ASSERT_EQ(menu_.wait_for(kRigWait), std::future_status::ready);
    menu_.get();
    const std::string file = Rig::readFile(rig.programDir() / "KORVANTE.INI");
    ASSERT_EQ(file.size(), kSetupRecordLength);
    EXPECT_EQ(std::memcmp(file.data(), &setupRecord, kSetupRecordLength), 0);
    EXPECT_EQ(file.substr(67, 4), "ATDP");
}

// ---- Modem Setup ----

TEST_F(SetupMenusTest, ModemTextRowsKeepTextAndLengthTogether) {
    open();
    openEntry(0, "Modem Setup");
    ASSERT_TRUE(waitBar(9, 27, 40));
    EXPECT_EQ(cellsText(9, 10, 17), "Init string....: ");
    // The default is 32 characters in caret form, and 8 blanks fill the 40 cells of the field. The
    // same 32 is the count given to clearField() below.
    EXPECT_EQ(cellsText(9, 27, 40), std::string("ATE1 S7=255 S11=55 V1 X3 S0=0 ^M").append(8, ' '));
    EXPECT_EQ(cellsText(15, 27, 3), "ON ");
    // Init string typed as ATZ^M.
    rig.typeKeys("c");
    clearField(32);
    rig.typeKeys("ATZ^M\r");
    ASSERT_TRUE(waitText(9, 27, concat("ATZ^M", std::string(35, ' '))));
    // Dial prefix typed over, then ESC: back as it was.
    press(kDown);
    ASSERT_TRUE(waitBar(10, 27, 40));
    // Typing replaces characters from the left: XYZ over ATDT leaves the last T, giving XYZT. ESC
    // then drops the edit and the old text is shown again.
    rig.typeKeys("cXYZ");
    ASSERT_TRUE(waitText(10, 27, "XYZT"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(waitText(10, 27, "ATDT "));
    // Dial suffix emptied.
    press(kDown);
    ASSERT_TRUE(waitBar(11, 27, 40));
    rig.typeKeys("c");
    clearField(2);
    rig.typeKeys("\r");
    ASSERT_TRUE(waitText(11, 27, std::string(40, ' ')));
    leave(2);
    // This row stores the text just as typed: the caret and the M are two bytes, which makes the
    // length 5 and not 4. The connect strings differ, as they are turned into real control bytes
    // before they are stored.
    EXPECT_EQ(lengthText(setupRecord.initString, setupRecord.initLength), "ATZ^M");
    EXPECT_EQ(uint16_t{setupRecord.initLength}, 5);
    EXPECT_EQ(lengthText(setupRecord.dialPrefix, setupRecord.dialPrefixLength), "ATDT");
    EXPECT_EQ(uint16_t{setupRecord.dialSuffixLength}, 0);
    EXPECT_EQ(setupRecord.dialSuffix[0], '\0');
}

struct TimeoutCase {
    const char* name;
    std::string keys;  // typed after C, over the old text
    int beeps;
    uint8_t value;
    std::string text;
};

// What was typed is checked at Enter, not key by key. From "60", typing 9 and x gives "9x"; Enter
// beeps and leaves the field open. End, Backspace and 5 then make "95", which is accepted, while
// ESC instead brings back 60. An emptied field is accepted too, but only the text becomes empty
// and the number stays 60.
TEST_F(SetupMenusTest, CarrierTimeoutTakesOneOrTwoDigitsOnly) {
    const std::vector<TimeoutCase> cases = {
        {"one digit", "5\x7f\r", 0, 5, "5"},
        {"two digits", "99\r", 0, 99, "99"},
        {"a letter beeps, then ESC", "9x\r\x1b", 1, 60, "60"},
        {"a letter beeps, then digits", "9x\r\x02\b5\r", 1, 95, "95"},
        {"emptied keeps the value", "\x7f\x7f\r", 0, 60, ""},
    };
    for (const auto& c : cases) {
        // Every case needs the default "60" and a beep count from zero. Resetting the record also
        // resets the popup colours, so they are set again before open() reads them.
        resetSetupState();
        resetSetupMenusState();
        setupRecord.popupColors = {kNormal, kHighlight};
        platform::resetBeepState();
        platform::startToneRecording();
        open();
        openEntry(0, "Modem Setup");
        // The rows run from 9 to 15, so the first Up wraps from 9 to 15 and the second reaches 14.
        press(kUp, 2);  // from Init string up to Carrier timeout
        ASSERT_TRUE(waitBar(14, 27, 40)) << c.name;
        rig.typeKeys("c");
        // Del and End are not characters that can be typed, so two control bytes in the key list
        // stand for them and are sent as grey keys. Each list ends its own edit with Enter or ESC,
        // which leaves both ESCs of leave() for the two screens.
        for (char k : c.keys) {
            if (k == '\x7f') {
                press(kDel);
            } else if (k == '\x02') {
                press(kEnd);
            } else {
                rig.typeKeys(std::string(1, k));
            }
        }
        ASSERT_TRUE(rig.waitForKeysRead()) << c.name;
        leave(2);
        EXPECT_EQ(errorBeepsHeard(), c.beeps) << c.name;
        EXPECT_EQ(setupRecord.carrierTimeout, c.value) << c.name;
        EXPECT_EQ(std::string(nulText(setupRecord.carrierTimeoutText)), c.text) << c.name;
    }
}

TEST_F(SetupMenusTest, DtrToggleIsWrittenInTheBar) {
    open();
    openEntry(0, "Modem Setup");
    press(kUp);
    ASSERT_TRUE(waitBar(15, 27, 40));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(15, 27, "OFF"));
    // The new word is written in the bar colour and the bar stays whole. In Terminal Settings a
    // toggled value goes back to the normal colour instead. Both c and C work the toggle.
    EXPECT_TRUE(barOn(15, 27, 40));
    rig.typeKeys("C");
    ASSERT_TRUE(waitText(15, 27, "ON "));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(15, 27, "OFF"));
    leave(2);
    EXPECT_EQ(setupRecord.dtrControl, 0);
}

// ---- Connect Strings ----

TEST_F(SetupMenusTest, ConnectStringsAreEditedInCaretForm) {
    open();
    openEntry(1, "Modem Connect Strings");
    ASSERT_TRUE(waitBar(7, 42, 22));
    EXPECT_EQ(cellsText(7, 16, 26), "300 Baud connect string.: ");
    EXPECT_EQ(cellsText(15, 16, 26), "NO DIAL TONE string.....: ");
    EXPECT_EQ(cellsText(8, 42, 22), concat("CONNECT 1200^M", std::string(8, ' ')));
    // VOICE^M becomes RING^M.
    press(kDown, 4);
    ASSERT_TRUE(waitBar(11, 42, 22));
    rig.typeKeys("c");
    clearField(7);
    rig.typeKeys("RING^M\r");
    ASSERT_TRUE(waitText(11, 42, "RING^M "));
    // BUSY: typed over, then ESC.
    press(kDown);
    ASSERT_TRUE(waitBar(12, 42, 22));
    rig.typeKeys("cXXXX");
    // Only the four letters are replaced; the ^M at the end of the old text is still in the field
    // until ESC restores all of it.
    ASSERT_TRUE(waitText(12, 42, "XXXX^M"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(waitText(12, 42, "BUSY^M "));
    // TIMEOUT emptied.
    press(kDown, 2);
    ASSERT_TRUE(waitBar(14, 42, 22));
    rig.typeKeys("c");
    clearField(9);
    rig.typeKeys("\r");
    ASSERT_TRUE(waitText(14, 42, std::string(22, ' ')));
    // Up from the first row wraps to the last.
    press(kDown);
    ASSERT_TRUE(waitBar(15, 42, 22));
    press(kDown);
    ASSERT_TRUE(waitBar(7, 42, 22));
    press(kUp);
    ASSERT_TRUE(waitBar(15, 42, 22));
    leave(2);
    // The typed ^M has become one carriage return here. For the emptied string all 23 bytes are
    // compared, not just the text up to the first NUL, so nothing of the old TIMEOUT may remain
    // behind it.
    EXPECT_EQ(std::string(nulText(setupRecord.connectStrings[kModemVoice])), "RING\r");
    EXPECT_EQ(std::string(nulText(setupRecord.connectStrings[kModemBusy])), "BUSY\r");
    EXPECT_EQ(std::string(setupRecord.connectStrings[kModemTimeout], 23), std::string(23, '\0'));
}

TEST_F(SetupMenusTest, EscKeepsAConnectStringWhoseCaretFormIsLongerThanTheField) {
    // In caret form these 22 bytes need 44 characters, but the field has 22 cells. If ESC stored
    // what the field holds, only 11 carriage returns would be left, so it has to leave the record
    // untouched. The copy brings no NUL of its own; the byte after it must already be zero.
    const std::string full = "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r";  // 22 CRs
    std::memcpy(setupRecord.connectStrings[0], full.data(), full.size());
    open();
    openEntry(1, "Modem Connect Strings");
    rig.typeKeys("c");
    ASSERT_TRUE(rig.waitForKeysRead());
    rig.typeKeys("\x1b");
    ASSERT_TRUE(rig.waitForKeysRead());
    leave(2);
    EXPECT_EQ(std::string(nulText(setupRecord.connectStrings[0])), full);
}

// ---- Terminal Settings ----

TEST_F(SetupMenusTest, FlowControlTogglesReachTheRecordTheDcbAndThePort) {
    // The port has to be open before the menu, since the test reads the settings back from the
    // port itself and not only from dcbSettings.
    openComPort(1);
    open();
    openEntry(2, "Terminal Settings");
    ASSERT_TRUE(waitBar(9, 37, 15));
    EXPECT_EQ(cellsText(9, 17, 25), "Terminal Emulation: ANSI ");
    EXPECT_EQ(cellsText(11, 37, 3), "OFF");
    EXPECT_EQ(cellsText(12, 37, 3), "OFF");
    press(kDown, 2);
    ASSERT_TRUE(waitBar(11, 37, 15));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(11, 37, "ON "));
    EXPECT_EQ(cellAttrAt(11, 37), kNormal);  // a toggled value loses the bar
    leave(2);
    EXPECT_EQ(setupRecord.flowControl, 0x43);
    EXPECT_EQ(dcbSettings.flowReplace, 0x43);
    platform::DeviceControlBlock dcb{};
    ASSERT_EQ(platform::portGetDcb(portHandle, dcb), 0);
    // Only the bits in the mask are compared: C3 hex keeps the top two and the lowest two. Bits 2
    // to 5 may hold anything the port has set.
    EXPECT_EQ(dcb.fbFlowReplace & 0xC3, 0x43);

    open();
    openEntry(2, "Terminal Settings");
    ASSERT_TRUE(waitBar(11, 37, 15));  // kept from the last visit
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(11, 37, "OFF"));
    leave(2);
    EXPECT_EQ(setupRecord.flowControl, 0x40);

    open();
    openEntry(2, "Terminal Settings");
    press(kDown);
    ASSERT_TRUE(waitBar(12, 37, 15));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(12, 37, "ON "));
    leave(2);
    // Switching this row on replaces 40 hex by 80 and does not add to it, which would give C0. The
    // handshake byte follows with 09, and switching off brings back 40 and 01.
    EXPECT_EQ(setupRecord.flowControl, 0x80);
    EXPECT_EQ(dcbSettings.handshake, 0x09);
    EXPECT_EQ(dcbSettings.flowReplace, 0x80);
    ASSERT_EQ(platform::portGetDcb(portHandle, dcb), 0);
    EXPECT_EQ(dcb.fbCtlHndShake & 0x09, 0x09);

    open();
    openEntry(2, "Terminal Settings");
    ASSERT_TRUE(waitBar(12, 37, 15));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(12, 37, "OFF"));
    leave(2);
    EXPECT_EQ(setupRecord.flowControl, 0x40);
    EXPECT_EQ(dcbSettings.handshake, 0x01);
}

TEST_F(SetupMenusTest, TerminalTogglesFlipTheirFieldsAndShowTheNewWord) {
    openComPort(1);
    setupRecord.halfDuplex = 7;  // anything but 1 counts as full and becomes 1
    open();
    openEntry(2, "Terminal Settings");
    struct Row {
        int row;
        std::string before, after;
    };
    // Rows 11 and 12, the flow control, and row 15, a number that is typed, are passed over; the
    // presses are the difference between two listed rows, for example 3 from row 10 to row 13.
    const std::vector<Row> rows = {
        {9, "ANSI ", "VT100"},
        {10, "Full", "Half"},
        {13, "OFF", "ON "},
        {14, "Normal", "High  "},
        {16, "Popup and alarm", "Alarm only     "},
        {17, "OFF", "ON "},
        {18, "OFF", "ON "},
    };
    int at = 9;
    for (const auto& r : rows) {
        press(kDown, r.row - at);
        at = r.row;
        ASSERT_TRUE(waitBar(r.row, 37, 15)) << r.row;
        EXPECT_EQ(cellsText(r.row, 37, static_cast<int>(r.before.size())), r.before);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(r.row, 37, r.after)) << r.row;
    }
    EXPECT_EQ(cellsText(17, 17, 23), "Log Timestamps....: ON ");
    EXPECT_EQ(cellsText(18, 17, 23), "PgUp/PgDn to host.: ON ");
    press(kDown);  // the last row wraps to the first
    ASSERT_TRUE(waitBar(9, 37, 15));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(9, 37, "ANSI "));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(9, 37, "VT100"));
    leave(2);
    EXPECT_EQ(setupRecord.emulation, 1);
    EXPECT_EQ(setupRecord.halfDuplex, 1);
    EXPECT_EQ(setupRecord.lfAfterCr, 1);
    EXPECT_EQ(setupRecord.downloadPriority, 1);
    EXPECT_EQ(uint16_t{setupRecord.popups}, 0);
    // These two switches are not part of the record but are kept as extra settings, so they are
    // asked for through their own functions.
    EXPECT_TRUE(captureTimestamps());
    EXPECT_TRUE(pageKeysToHost());
}

TEST_F(SetupMenusTest, AlarmTimeIsATwoDigitNumber) {
    open();
    openEntry(2, "Terminal Settings");
    // Up wraps from 9 to 18 and then passes 17 and 16 to reach 15.
    press(kUp, 4);
    ASSERT_TRUE(waitBar(15, 37, 15));
    EXPECT_EQ(cellsText(15, 37, 2), "03");
    // Over "03" this gives "1x", which Enter refuses with a beep. End, Backspace and 2 then make
    // "12". The number and its text are stored side by side and both must follow.
    rig.typeKeys("c1x\r");
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 1; }));
    press(kEnd);
    rig.typeKeys("\b2\r");
    ASSERT_TRUE(rig.waitForKeysRead());
    leave(2);
    EXPECT_EQ(setupRecord.alarmTime, 12);
    EXPECT_EQ(std::string(nulText(setupRecord.alarmTimeText)), "12");
}

// ---- Path/Hot Key Setup ----

TEST_F(SetupMenusTest, PathRowsWalkInOrderAndWrap) {
    open();
    openEntry(3, "Path/Hot Key Setup");
    EXPECT_EQ(cellsText(3, 27, 26), "Default Download Directory");
    EXPECT_EQ(cellAttrAt(3, 27), kHighlight);
    EXPECT_EQ(cellsText(22, 10, 12), "[\x18/\x19] Select");
    ASSERT_TRUE(waitBar(4, 16, 54));
    // Row 4 is the download directory. Then come three hot keys of three rows each, with two rows
    // skipped between the groups, and Down from 19 returns to 4.
    for (int row : {7, 8, 9, 12, 13, 14, 17, 18, 19, 4}) {
        press(kDown);
        ASSERT_TRUE(waitBar(row, 16, 54)) << row;
    }
    press(kUp);
    EXPECT_TRUE(waitBar(19, 16, 54));
    press(kUp, 3);
    EXPECT_TRUE(waitBar(14, 16, 54));
}

TEST_F(SetupMenusTest, AFullHotKeyPathFillsItsFieldAndItsLengthFollows) {
    const SetupRecord before = setupRecord;
    // 54 characters fill the field to its last byte, with no room for a NUL. The path is therefore
    // read by its length further down and never as a C string.
    const std::string path(54, 'p');
    const std::string parms = "--flag value";
    open();
    openEntry(3, "Path/Hot Key Setup");
    press(kDown);
    ASSERT_TRUE(waitBar(7, 16, 54));
    rig.typeKeys(concat("c", path, "\r"));
    ASSERT_TRUE(waitText(7, 16, path));
    press(kDown);
    ASSERT_TRUE(waitBar(8, 16, 54));
    rig.typeKeys(concat("c", parms, "\r"));
    ASSERT_TRUE(waitText(8, 16, parms));
    press(kDown);
    ASSERT_TRUE(waitBar(9, 16, 54));
    EXPECT_EQ(cellsText(9, 16, 10), "Background");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(9, 16, "Foreground"));
    leave(2);

    const HotKeyStrings& k = setupRecord.hotKeys[0];
    EXPECT_EQ(std::string(k.path, 54), path);
    EXPECT_EQ(uint16_t{k.pathLength}, 54);
    EXPECT_EQ(lengthText(k.parameters, k.parametersLength), parms);
    EXPECT_EQ(uint16_t{setupRecord.hotKeyModes[0]}, 1);
    // Nothing beyond the hot key's fields was touched.
    const auto* a = reinterpret_cast<const uint8_t*>(&before);
    const auto* b = reinterpret_cast<const uint8_t*>(&setupRecord);
    const std::size_t first = offsetof(SetupRecord, hotKeys);
    for (std::size_t i = 0; i < kSetupRecordLength; ++i) {
        if (i >= first && i < first + sizeof(HotKeyStrings)) continue;
        if (i >= offsetof(SetupRecord, hotKeyModes) && i < offsetof(SetupRecord, hotKeyModes) + 2)
            continue;
        ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
}

TEST_F(SetupMenusTest, DownloadDirectoryEditKeepsItsLength) {
    open();
    openEntry(3, "Path/Hot Key Setup");
    ASSERT_TRUE(waitBar(4, 16, 54));
    // The old text is typed over without being cleared, and the blank after the new text shows
    // that nothing of it is left.
    rig.typeKeys("c/srv/files\r");
    ASSERT_TRUE(waitText(4, 16, "/srv/files "));
    leave(2);
    EXPECT_EQ(lengthText(setupRecord.downloadDir, setupRecord.downloadDirLength), "/srv/files");
    EXPECT_EQ(setupRecord.downloadDir[10], '\0');
}

// ---- Color Setup ----

TEST_F(SetupMenusTest, ColorFieldsShareTheBackgroundAndTheMenuIsRedrawnInTheNewColours) {
    setupRecord.popupColors = {0x07, 0x0F};
    open();
    openEntry(4, "Color Setup");
    ASSERT_TRUE(waitBar(9, 35, 2));
    EXPECT_EQ(cellsText(9, 17, 16), "Terminal screen:");
    // The three fields are four columns apart and two cells wide: foreground at 35, background at
    // 39, highlight at 43. Colours 07 and 0F give 7, 0 and F.
    EXPECT_EQ(cellsText(13, 35, 12), " 7   0   F  ");
    EXPECT_EQ(cellsText(10, 50, 11), "Normal Text");
    EXPECT_EQ(rig.cellChar(17, 16), 0xDB);
    // The palette takes three cells a colour, so colour 9 starts at column 16 + 27 = 43. Its solid
    // blocks show the foreground colour alone.
    EXPECT_EQ(cellAttrAt(17, 16 + 3 * 9), 0x09);
    // Pop-ups row, BG column: 1.
    press(kUp);
    press(kRight);
    ASSERT_TRUE(
        waitUntil([&] { return cellAttrAt(13, 39) == 0x70 && cellAttrAt(13, 40) == 0x70; }));
    rig.typeKeys("cz1");  // z is no hex digit: a beep, and the wait goes on
    ASSERT_TRUE(waitText(13, 39, " 1"));
    EXPECT_EQ(errorBeepsHeard(), 1);
    // The example box now shows the pop-up colours.
    ASSERT_TRUE(waitUntil([&] { return cellAttrAt(9, 48) == 0x17 && cellAttrAt(11, 50) == 0x1F; }));
    // HL column: e, shown as typed.
    press(kRight);
    rig.typeKeys("ce");
    ASSERT_TRUE(waitText(13, 43, " e"));
    ASSERT_TRUE(waitUntil([&] { return cellAttrAt(11, 55) == 0x1E; }));
    rig.typeKeys("\x1b");
    // The Setup Options menu comes back in the new colours, its bar from them.
    ASSERT_TRUE(waitUntil([&] { return cellAttrAt(6, 25) == 0x17 && cellAttrAt(12, 32) == 0x71; }));
    leave(1);
    EXPECT_EQ(setupRecord.popupColors.normal, 0x17);
    EXPECT_EQ(setupRecord.popupColors.highlight, 0x1E);
}

TEST_F(SetupMenusTest, ColorBarStartsAtTheTopLeftEveryTimeAndWrapsBothWays) {
    open();
    openEntry(4, "Color Setup");
    ASSERT_TRUE(waitBar(9, 35, 2));
    press(kLeft);
    ASSERT_TRUE(waitBar(9, 43, 2));
    press(kRight);
    ASSERT_TRUE(waitBar(9, 35, 2));
    press(kUp);
    ASSERT_TRUE(waitBar(13, 35, 2));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(waitBar(12, 32, 16));
    rig.typeKeys("\r");
    ASSERT_TRUE(rig.waitForScreen("Color Setup"));
    // The title is also an entry of the menu underneath, so this wait is the one that shows the
    // screen is up. The bar was left on row 13 and yet starts on row 9; Terminal Settings, in
    // contrast, keeps its row.
    EXPECT_TRUE(waitBar(9, 35, 2));
    // FG of the terminal row.
    rig.typeKeys("cA");
    ASSERT_TRUE(waitText(9, 35, " A"));
    leave(2);
    EXPECT_EQ(setupRecord.terminalColors.normal, 0x0A);
    EXPECT_EQ(setupRecord.terminalColors.highlight, 0x0F);
}

// ---- Protocol Setup ----

TEST_F(SetupMenusTest, ProtocolNumbersGoIntoTheLowHalfOfTheirFields) {
    setupRecord.charPacing = 0x00050000;  // high half kept
    open();
    openEntry(5, "Protocol Setup");
    ASSERT_TRUE(waitBar(9, 50, 7));
    EXPECT_EQ(cellsText(9, 26, 30), "LF after CR...........: Ignore");
    press(kDown);
    ASSERT_TRUE(waitBar(10, 50, 7));
    rig.typeKeys("c");
    clearField(3);
    rig.typeKeys(" 7\r");  // a leading blank is refused
    // The refused number leaves the field open, so it can be cleared and typed again without
    // another c.
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 1; }));
    clearField(3);
    rig.typeKeys("12\r");
    ASSERT_TRUE(waitText(10, 50, "12 "));
    press(kDown);
    ASSERT_TRUE(waitBar(11, 50, 7));
    rig.typeKeys("c");
    clearField(3);
    rig.typeKeys("999\r");
    ASSERT_TRUE(waitText(11, 50, "999"));
    press(kDown);
    ASSERT_TRUE(waitBar(12, 50, 7));
    rig.typeKeys("c");
    clearField(3);
    rig.typeKeys("17\x1b");  // ESC: the old value
    ASSERT_TRUE(waitText(12, 50, "0  "));
    leave(2);
    // Only the low 16 bits are replaced: 00050000 hex becomes 0005000C. Writing the whole field
    // would lose the 5.
    EXPECT_EQ(uint32_t{setupRecord.charPacing}, 0x00050000u + 12);
    EXPECT_EQ(uint32_t{setupRecord.crPacing}, 999u);
    EXPECT_EQ(uint16_t{setupRecord.turnaroundChar}, 0);
    EXPECT_EQ(errorBeepsHeard(), 1);
}

TEST_F(SetupMenusTest, ProtocolRowsSkipTheGapAndTogglesCycle) {
    open();
    openEntry(5, "Protocol Setup");
    ASSERT_TRUE(waitBar(9, 50, 7));
    // The words are padded to the longest, six characters, so "Add" must also wipe the end of
    // "Ignore". Four presses go once round the three values and one further, and Add is stored as
    // 1.
    for (const char* word : {"Add   ", "Strip ", "Ignore", "Add   "}) {
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(9, 50, word));
    }
    // Up from row 9 wraps to 21, and the rows are then taken from the bottom. Between 17 and 13
    // the bar jumps the gap, and the loop at the end crosses it downwards.
    press(kUp);
    ASSERT_TRUE(waitBar(21, 50, 7));
    EXPECT_EQ(cellsText(21, 10, 13), "INCOMING CALL");
    EXPECT_EQ(cellsText(21, 26, 27), "Auto downloads........: OFF");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(21, 50, "ON "));
    press(kUp);
    ASSERT_TRUE(waitBar(20, 50, 7));
    EXPECT_EQ(cellsText(20, 26, 27), "Auto uploads..........: ON ");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(20, 50, "OFF"));
    press(kUp);
    ASSERT_TRUE(waitBar(19, 50, 7));
    EXPECT_EQ(cellsText(19, 10, 6), "ZMODEM");
    EXPECT_EQ(cellsText(19, 26, 27), "Auto downloads........: ON ");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(19, 50, "OFF"));
    press(kUp);
    ASSERT_TRUE(waitBar(18, 50, 7));
    EXPECT_EQ(cellsText(18, 26, 27), "Uploads without asking: OFF");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(18, 50, "ON "));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(18, 50, "OFF"));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(18, 50, "ON "));
    press(kUp);
    ASSERT_TRUE(waitBar(17, 50, 7));
    EXPECT_EQ(cellsText(17, 10, 11), "CIS QUICK B");
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(17, 50, "ON "));
    press(kUp);
    ASSERT_TRUE(waitBar(13, 50, 7));
    rig.typeKeys("c");
    ASSERT_TRUE(waitText(13, 50, "OFF"));
    for (int row : {17, 18, 19, 20, 21, 9}) {
        press(kDown);
        ASSERT_TRUE(waitBar(row, 50, 7)) << row;
    }
    leave(2);
    // The first four switches live outside the record, the last three in it. The upload switch on
    // row 18 was pressed three times, so it ends on.
    EXPECT_FALSE(zmodemAutoDownload());
    EXPECT_FALSE(zmodemAutoUpload());
    EXPECT_TRUE(bUploadsWithoutAsking());
    EXPECT_TRUE(incomingAutoDownloads());
    EXPECT_EQ(setupRecord.asciiLineEnd, 1);
    EXPECT_EQ(setupRecord.cisAutoTransfers, 1);
    EXPECT_EQ(setupRecord.asciiViewOutput, 0);
}

}  // namespace
}  // namespace korvante::test
