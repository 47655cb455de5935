// The two macro menus (Alt-M and Alt-O): what they draw, the bar, editing a slot in place, L and
// S from the menu, F1 and the keys they do not know.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "macros/macro_fixture.h"
#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "support/concat.h"
#include "ui/toolkit_fixture.h"
#include "ui/window.h"

namespace korvante::test {
namespace {

// Runs a macro menu on a thread of its own, feeds it keys and compares the screen cells, their
// attributes and the global macro state with what is expected. A Menu record carries what differs
// between the keyboard and the script menu, so several tests loop over both with one body. A test
// sets up slots and selection, calls open, sends keys, and calls leave before it opens a menu
// again. Because the menu draws while the test is running, changes after a key are polled for with
// waitUntil before exact comparisons are made.
constexpr uint8_t kDown = 0x50, kUp = 0x48, kF1 = 0x3B, kEnd = 0x4F;

struct Menu {
    MacroKind kind;
    void (*run)();
    const char* title;
    const char* fileLabel;
    // The window's left border is screen column 1 and its top row is screen row 1, so window
    // column 23 is screen column 24.
    int fileNameCol;  // window columns from here on
    int fileNameWidth;
    const char* labelPrefix;
    int textCol;
};
const Menu kKeyboardMenu{
    MacroKind::Keyboard, MacroMenu, "Macro Strings", "Current Macro File:", 23, 51, "F", 11};
const Menu kScriptMenu{MacroKind::Script,
                       ScriptMacroMenu,
                       "Script Macro Strings",
                       "Current Script Macro File:",
                       30,
                       47,
                       "Alt-F",
                       15};
const Menu kMenus[] = {kKeyboardMenu, kScriptMenu};

// Returns the live slot as an array reference, so its 50-byte size survives for putSlot and
// slotString, and a write changes what the menu will draw.
char (&slotOf(const Menu& m, int slot))[kMacroSlotBytes] {
    return m.kind == MacroKind::Keyboard ? keyMacros.slots[slot] : scriptMacros.slots[slot];
}
std::string& nameOf(const Menu& m) {
    return m.kind == MacroKind::Keyboard ? macroFileName : scriptMacroFileName;
}
int& selectionOf(const Menu& m) {
    return m.kind == MacroKind::Keyboard ? macroSelection : scriptMacroSelection;
}

// The 22 rows of 78 cells the menu should show.
std::vector<std::string> expectedMenu(const Menu& m, const std::string& shownName) {
    std::vector<std::string> rows(22, concat("\xB3", std::string(76, ' '), "\xB3"));
    const std::string line(76, '\xC4');
    rows[0] = concat("\xDA", line, "\xBF");
    rows[21] = concat("\xC0", line, "\xD9");
    rows[2] = rows[17] = concat("\xC3", line, "\xB4");
    auto put = [&](int r, int c, std::string_view text) { rows[r].replace(c, text.size(), text); };
    put(1, 32, m.title);
    put(1, 68, "F1 - HELP");
    for (int k = 0; k < kMacroSlots; ++k) {
        std::string number = std::to_string(k + 1);
        number.resize(3, ' ');
        put(4 + k, 5, std::string(m.labelPrefix) + number + ":");
        put(4 + k, m.textCol, slotString(slotOf(m, k)));
    }
    put(18, 3, m.fileLabel);
    put(18, m.fileNameCol, shownName);
    put(19, 3, "[\x18\x19] select    [C]hange entry    [L]oad menu    [S]ave menu    [ESC] quit");
    put(20, 3, "Special Characters:  ~ pause   ^ control code");
    return rows;
}

class MacroMenuTest : public MacroTest {
  protected:
    // The fill gives each row its own letter, 'a' for row 0, 'f' for row 5, 'x' for row 23, so a
    // cell the menu wrongly covers or fails to restore shows up.
    MacroMenuTest() { fillScreen(); }
    // A failed ASSERT can end a test with the menu still open, perhaps inside an edit or a prompt,
    // so Esc is sent up to five times to back out level by level. This has to finish before the
    // base destructor resets the macro state the menu's thread is using. After leave the future is
    // no longer valid and nothing happens here.
    ~MacroMenuTest() override {
        if (menu_.valid()) {
            for (int i = 0; i < 5 && menu_.wait_for(0s) != std::future_status::ready; ++i) {
                rig.typeKeys("\x1b");
                menu_.wait_for(300ms);
            }
            menu_.wait();
        }
    }

    void open(const Menu& m) {
        menu_ = runAside(m.run);
        ASSERT_TRUE(rig.waitForScreen(m.title));
        // The title can be on the screen before the rest is drawn, so the bar on the current
        // selection is awaited too.
        ASSERT_TRUE(waitUntil([&] { return barOn(m, selectionOf(m)); })) << rig.screenText();
    }
    void leave() {
        rig.typeKeys("\x1b");
        ASSERT_EQ(menu_.wait_for(kRigWait), std::future_status::ready);
        // get also rethrows an exception from the menu's thread, and it leaves the future invalid,
        // which tells the destructor that no menu is open.
        menu_.get();
    }
    bool running() { return menu_.valid() && menu_.wait_for(0s) != std::future_status::ready; }

    // The bar on slot `sel` only: 60 cells from the text column, the rest of each slot row in
    // the normal attribute.
    bool barOn(const Menu& m, int sel) {
        for (int k = 0; k < kMacroSlots; ++k) {
            // Slot 0 is in window row 4, hence screen row 5, and slot 11 in screen row 16. For the
            // keyboard menu the bar covers screen columns 12 to 71, for the script menu 16 to 75.
            const int row = 1 + 4 + k;
            for (int c = 1; c <= 78; ++c) {
                const bool inBar = k == sel && c >= 1 + m.textCol && c < 1 + m.textCol + 60;
                if (rig.cellAttr(row, c) != (inBar ? kMacroBar : kMacroNormal)) return false;
            }
        }
        return true;
    }
    bool waitBar(const Menu& m, int sel) {
        return waitUntil([&] { return barOn(m, sel); });
    }
    // The menu's cells as text, row by row.
    std::vector<std::string> shown() {
        std::vector<std::string> rows;
        for (int r = 1; r <= 22; ++r) rows.push_back(rig.screenRow(r).substr(1, 78));
        return rows;
    }
    bool showsSlot(const Menu& m, int k, const std::string& text) {
        std::string field = text;
        // Blanks up to 51 cells are part of the comparison, so remains of a longer earlier text
        // make it fail.
        field.resize(51, ' ');
        return rig.screenRow(5 + k).substr(1 + m.textCol, 51) == field;
    }

    std::future<void> menu_;
};

TEST_F(MacroMenuTest, EachMenuDrawsItsScreenAndPutsTheTerminalBack) {
    for (const Menu& m : kMenus) {
        SCOPED_TRACE(m.title);
        putSlot(slotOf(m, 0), "ATDT555^M");
        // 49 characters is the longest text that still leaves a 0 byte in the 50-byte slot.
        putSlot(slotOf(m, 9), std::string(49, 'x'));
        putSlot(slotOf(m, 11), "LAST~");
        const auto before = screenCells();
        // Row 24 lies below the window, and a position chosen here lets the end of the loop check
        // that the cursor is put back.
        platform::consoleSetCursorPos(24, 3);
        open(m);
        EXPECT_EQ(shown(), expectedMenu(m, nameOf(m)));
        for (int r = 1; r <= 22; ++r) {
            for (int c = 1; c <= 78; ++c) {
                if (r >= 5 && r <= 16) continue;  // the slot rows: barOn says
                ASSERT_EQ(rig.cellAttr(r, c), kMacroNormal) << r << "," << c;
            }
        }
        // Only the window is covered.
        EXPECT_EQ(rig.screenRow(0), std::string(80, 'a'));
        EXPECT_EQ(rig.screenRow(23), std::string(80, 'x'));
        EXPECT_EQ(rig.cellChar(5, 0), 'f');
        EXPECT_EQ(rig.cellChar(5, 79), 'f');
        EXPECT_TRUE(platform::consoleGetCursorType().hidden);
        leave();
        EXPECT_EQ(screenCells(), before);
        EXPECT_FALSE(platform::consoleGetCursorType().hidden);
        int row = 0, col = 0;
        rig.cursor(row, col);
        EXPECT_EQ(row, 24);
        EXPECT_EQ(col, 3);
    }
}

TEST_F(MacroMenuTest, ALongFileNameShowsItsEndInItsField) {
    for (const Menu& m : kMenus) {
        SCOPED_TRACE(m.title);
        nameOf(m) = "/very/long/path/" + std::string(60, 'd') + "/THE.END";
        open(m);
        const std::string tail = nameOf(m).substr(nameOf(m).size() - (m.fileNameWidth - 3));
        EXPECT_EQ(shown(), expectedMenu(m, concat("...", tail)));
        leave();
    }
}

TEST_F(MacroMenuTest, TheBarWrapsBothWaysAndEachMenuKeepsItsOwn) {
    open(kKeyboardMenu);
    // Grey and keypad arrows are mixed on purpose, as both must move the bar. Up from slot 0 wraps
    // to 11.
    rig.pressGrey(kUp);
    EXPECT_TRUE(waitBar(kKeyboardMenu, 11));
    rig.pressKey(kDown);
    EXPECT_TRUE(waitBar(kKeyboardMenu, 0));
    rig.pressKey(kDown);
    rig.pressGrey(kDown);
    rig.pressKey(kDown);
    EXPECT_TRUE(waitBar(kKeyboardMenu, 3));
    leave();
    EXPECT_EQ(macroSelection, 3);

    open(kScriptMenu);  // starts on its own first slot
    rig.pressKey(kUp);
    rig.pressKey(kUp);
    EXPECT_TRUE(waitBar(kScriptMenu, 10));
    leave();
    open(kKeyboardMenu);
    EXPECT_TRUE(waitBar(kKeyboardMenu, 3));
    leave();
    open(kScriptMenu);
    EXPECT_TRUE(waitBar(kScriptMenu, 10));
    leave();
}

TEST_F(MacroMenuTest, ChangeEditsTheSlotInPlaceAndItCountsAtOnce) {
    openComPort();
    putSlot(keyMacros.slots[2], "ATDT");
    macroSelection = 2;
    open(kKeyboardMenu);
    rig.typeKeys("c");
    // The field: 49 cells in the bar attribute at the slot's text, the cursor on its first cell.
    ASSERT_TRUE(waitUntil([&] {
        int row = 0, col = 0;
        rig.cursor(row, col);
        // Slot 2 is in screen row 5 + 2 = 7, and text column 11 is screen column 12.
        return row == 7 && col == 12 && !platform::consoleGetCursorType().hidden;
    }));
    // The field opens with the cursor on its first cell, so End is needed to add the typed text
    // after "ATDT".
    rig.pressKey(kEnd);
    rig.typeKeys("555^M\r");
    ASSERT_TRUE(waitUntil([&] { return showsSlot(kKeyboardMenu, 2, "ATDT555^M"); }));
    EXPECT_TRUE(waitBar(kKeyboardMenu, 2));
    EXPECT_TRUE(waitUntil([] { return platform::consoleGetCursorType().hidden; }));
    EXPECT_EQ(slotString(keyMacros.slots[2]), "ATDT555^M");
    leave();
    // F3 sends it now; nothing was written to a file.
    SendKeyMacro(2);
    // The slot keeps "^M" as two characters; sending turns them into one carriage return.
    EXPECT_EQ(rig.takeLine(), "ATDT555\r");
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.MAC"));
}

TEST_F(MacroMenuTest, EscInTheEditKeepsTheSlotAndRedrawsIt) {
    for (const Menu& m : kMenus) {
        SCOPED_TRACE(m.title);
        putSlot(slotOf(m, 0), "KEEP ME");
        open(m);
        rig.typeKeys("Cchanged");
        ASSERT_TRUE(waitUntil([&] { return showsSlot(m, 0, "changed"); }));
        // Esc ends the edit but not the menu, which takes the next C.
        rig.typeKeys("\x1b");
        ASSERT_TRUE(waitUntil([&] { return showsSlot(m, 0, "KEEP ME"); }));
        EXPECT_TRUE(waitBar(m, 0));
        EXPECT_EQ(slotString(slotOf(m, 0)), "KEEP ME");
        // An emptied field empties the slot.
        rig.typeKeys("C");
        // "KEEP ME" has seven characters and the cursor starts on the first, so seven deletions
        // empty the field.
        rig.pressKey(0x53);  // Del, seven times
        for (int i = 0; i < 6; ++i) rig.pressKey(0x53);
        rig.typeKeys("\r");
        ASSERT_TRUE(waitUntil([&] { return showsSlot(m, 0, ""); }));
        EXPECT_TRUE(waitBar(m, 0));
        leave();
        EXPECT_EQ(slotString(slotOf(m, 0)), "");
    }
}

TEST_F(MacroMenuTest, LoadRedrawsTheMenuWithTheNewSetAndItsPath) {
    Rig::writeFile(rig.currentDir() / "BBS.SMC", scriptMacroFile({"ONE.SCR", "TWO.SCR"}));
    // A selection other than 0 shows that loading a set leaves the bar where it was.
    scriptMacroSelection = 5;
    open(kScriptMenu);
    rig.typeKeys("lBBS.SMC\r");
    const std::string path = platform::currentDirectory() + "/BBS.SMC";
    // The literal text proves that the file was loaded; expectedMenu alone would not, since it
    // takes its slot texts from the same global set the menu draws.
    ASSERT_TRUE(waitUntil([&] { return showsSlot(kScriptMenu, 1, "TWO.SCR"); }));
    ASSERT_TRUE(waitBar(kScriptMenu, 5));
    // The field is 47 cells wide: a longer path keeps its last 44 characters behind three dots.
    const std::string shownName = path.size() <= 47 ? path : "..." + path.substr(path.size() - 44);
    EXPECT_EQ(shown(), expectedMenu(kScriptMenu, shownName));
    EXPECT_EQ(scriptMacroFileName, path);
    leave();
}

TEST_F(MacroMenuTest, AFailedLoadKeepsTheMenuAsItWas) {
    putSlot(keyMacros.slots[0], "SAME");
    open(kKeyboardMenu);
    const auto before = shown();
    rig.typeKeys("LNOSUCH\r");
    // The message must be seen first. Without this wait, the next comparison could succeed before
    // the load had even been tried.
    ASSERT_TRUE(rig.waitForScreen("Unable to open macro file"));
    ASSERT_TRUE(waitUntil([&] { return shown() == before; }));
    EXPECT_TRUE(waitBar(kKeyboardMenu, 0));
    EXPECT_TRUE(running());
    leave();
}

TEST_F(MacroMenuTest, SaveShowsTheTypedName) {
    open(kKeyboardMenu);
    rig.typeKeys("s");
    rig.pressKey(kEnd);
    // End and twenty backspaces clear an offered name of up to 20 characters before the new one is
    // typed.
    rig.typeKeys(std::string(20, '\b') + "MINE.MAC\r");
    ASSERT_TRUE(waitUntil([&] { return shown() == expectedMenu(kKeyboardMenu, "MINE.MAC"); }))
        << rig.screenText();
    EXPECT_TRUE(waitBar(kKeyboardMenu, 0));
    leave();
    // No slot was filled, so the file is the header followed by twelve empty slots.
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "MINE.MAC"), keyMacroFile({}));
}

TEST_F(MacroMenuTest, F1ShowsTheMenusTopicAndOtherKeysBeep) {
    for (const Menu& m : kMenus) {
        SCOPED_TRACE(m.title);
        open(m);
        const auto before = shown();
        const int topic = m.kind == MacroKind::Keyboard ? 12 : 14;
        rig.pressKey(kF1);
        ASSERT_TRUE(waitUntil([&] { return helpPageShown(topic, 0); }));
        rig.typeKeys("\x1b");
        ASSERT_TRUE(waitUntil([&] { return shown() == before; }));
        // Recording starts after the help page is closed, so the two beeps counted below belong to
        // x and PgUp, one each.
        platform::startToneRecording();
        rig.typeKeys("x");
        rig.pressKey(0x49);  // PgUp
        ASSERT_TRUE(waitUntil([] { return errorBeeps() == 2; }));
        EXPECT_EQ(shown(), before);
        EXPECT_TRUE(running());
        leave();
    }
}

TEST_F(MacroMenuTest, NoWindowNoMenu) {
    setWindowCreateFails(true);
    platform::startToneRecording();
    const auto before = screenCells();
    // Called directly on the test's thread, because without a window it must return at once
    // instead of waiting for a key.
    MacroMenu();
    EXPECT_EQ(errorBeeps(), 1);
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

}  // namespace
}  // namespace korvante::test
