/*
 * Draws framed help windows on the text console and runs a blocking key loop in each. The menu
 * turns the bar's row and half into a topic number and opens the page window on top of itself; the
 * page text comes from the help store. The two windows save what they cover in different slots, so
 * closing the page brings back the menu and closing the menu brings back the screen under it. The
 * bar's position outlives the menu and has no lock, so one thread must run all of this.
 */
#include "ui/help_viewer.h"

#include <string_view>

#include "platform/console/console.h"
#include "setup/setup_record.h"
#include "ui/help_store.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {
namespace {

// ---- the page window ----

constexpr int kPageWindowRow = 0;
constexpr int kPageWindowCol = 2;
constexpr int kPageRow = 4;
constexpr int kPageCol = 5;

// With the window at row 0, template rows equal screen rows: the separators on 2 and 15 leave 3 to
// 14 free, and the 11 page lines fill 4 to 14. Their 41 characters run from column 5 to 45, just
// inside the frame's right edge at 46.
constexpr auto kPageWindow = ScreenTemplate<45, 18>::framed(kSingleFrame)
                                 .with(1, 19, ">>HELP<<")
                                 .withSeparator(2, kSingleFrame)
                                 .withSeparator(15, kSingleFrame)
                                 .with(16, 3, "[PgDn] Next page [PgUp] previous ESC Exit");

void drawPage(std::string_view page, uint8_t attr) {
    for (int line = 0; line < kHelpPageLines; ++line) {
        platform::consoleWriteCharStrAtt(
            kPageRow + line, kPageCol,
            page.substr(static_cast<std::size_t>(line) * kHelpLineWidth, kHelpLineWidth), attr);
    }
}

// ---- the menu ----

constexpr int kMenuRow = 1;
constexpr int kMenuCol = 3;
constexpr int kFirstEntryRow = 6;
constexpr int kLastEntryRow = 19;
constexpr int kLeftBarCol = 15;
constexpr int kRightBarCol = 51;
constexpr int kBarWidth = 20;
constexpr int kEntriesPerHalf = kLastEntryRow - kFirstEntryRow + 1;

// Each entry from its key column; the action stands 9 columns further on.
constexpr std::string_view kLeftEntries[kEntriesPerHalf] = {
    "Alt-A    Execute script",    "Alt-B    Send break",        "Alt-C    Clear screen",
    "Alt-D    Dialing directory", "Alt-E    Local echo toggle", "Alt-F    File directory",
    "Alt-G    Change directory",  "Alt-H    Hang up line",      "Alt-I    Information",
    "Alt-J    User hot key 1",    "Alt-K    User hot key 2",    "Alt-L/T  Log file open/toggle",
    "Alt-M    Keyboard macros",   "Alt-N    Printer toggle",
};
// Position decides the topic: the left entries are topics 0 to 13 and these are 14 to 27, so
// moving an entry means renumbering its pages in help.txt too.
constexpr std::string_view kRightEntries[kEntriesPerHalf] = {
    "Alt-O    Script macros",      "Alt-P    Line settings",    "Alt-Q    Dialing queue",
    "Alt-R    Redial last number", "Alt-S    Setup menus",      "Alt-U    User hot key 3",
    "Alt-V    CR-LF toggle",       "Alt-W    Redisplay buffer", "Alt-X    Exit KORVANTE",
    "ALT-Y    Auto answer",        "PgUp     Upload a file",    "PgDn     Download a file",
    "         Hayes/USR commands", "         ASCII Table",
};

constexpr auto kMenuTemplate = [] {
    // Template columns count from the menu's left edge: screen column 6 becomes 3, and 42 becomes
    // 39. The actions, 9 further on, land at screen columns 15 and 51, where the bar is painted.
    constexpr int leftKey = 6 - kMenuCol, rightKey = 42 - kMenuCol;
    auto t = ScreenTemplate<74, 23>::framed(kDoubleFrame)
                 .with(1, 30, ">>HELP MENU<<")
                 .withSeparator(2, kDoubleFrame)
                 .with(3, leftKey, "Key")
                 .with(3, kLeftBarCol - kMenuCol, "Action")
                 .with(3, rightKey, "Key")
                 .with(3, kRightBarCol - kMenuCol, "Action")
                 .withSeparator(20, kDoubleFrame)
                 .with(21, 3,
                       "[\x18/\x19/\x1B/\x1A] Choose            [CR] Select                  "
                       "[ESC] Exit");
    for (int i = 0; i < kEntriesPerHalf; ++i) {
        t = t.with(kFirstEntryRow - kMenuRow + i, leftKey, kLeftEntries[i])
                .with(kFirstEntryRow - kMenuRow + i, rightKey, kRightEntries[i]);
    }
    return t;
}();

// Where the bar was left, for the whole run.
int gBarRow = kFirstEntryRow;
int gBarCol = kLeftBarCol;

// Foreground and background trade places: 0x1F gives 0x1F0 | 0x01, which the cast cuts to 0xF1.
uint8_t swapHalves(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

}  // namespace

void showHelp(int topic) {
    const int pages = helpPageCount(topic);
    if (pages == 0) {
        errorBeep();
        return;
    }
    const platform::CursorShape cursor = platform::consoleGetCursorType();
    platform::CursorShape hidden = cursor;
    hidden.hidden = true;
    platform::consoleSetCursorType(hidden);
    saveScreenRect(kSlotHelp, kPageWindowRow, kPageWindowCol, kPageWindow.width,
                   kPageWindow.height);
    drawTemplate(kPageWindowRow, kPageWindowCol, kPageWindow,
                 loadSharedByte(setupRecord.helpColors.normal));
    const uint8_t text = loadSharedByte(setupRecord.helpColors.highlight);
    int page = 0;
    drawPage(helpPage(topic, page), text);
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        // On the last page the test fails and the key ends in the beep below: a one-page topic
        // fails at once, as 0 + 1 < 1 is false.
        if (key == kKeyPgDn && page + 1 < pages) {
            drawPage(helpPage(topic, ++page), text);
        } else if (key == kKeyPgUp && page > 0) {
            drawPage(helpPage(topic, --page), text);
        } else {
            errorBeep();
        }
    }
    // This puts back the cells and the cursor's position; its shape is kept apart and comes from
    // the unchanged copy.
    restoreScreenRect(kSlotHelp);
    platform::consoleSetCursorType(cursor);
}

void helpMenu() {
    const uint8_t normal = loadSharedByte(setupRecord.helpColors.normal);
    const uint8_t bar = swapHalves(normal);
    saveScreenRect(kSlotTerminal, kMenuRow, kMenuCol, kMenuTemplate.width, kMenuTemplate.height);
    drawTemplate(kMenuRow, kMenuCol, kMenuTemplate, normal);
    platform::consoleWriteNAttr(gBarRow, gBarCol, bar, kBarWidth);
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        const int row = gBarRow, col = gBarCol;
        if (key == kKeyUp) {
            gBarRow = row == kFirstEntryRow ? kLastEntryRow : row - 1;
        } else if (key == kKeyDown) {
            gBarRow = row == kLastEntryRow ? kFirstEntryRow : row + 1;
        } else if (key == kKeyLeft || key == kKeyRight) {
            gBarCol = col == kLeftBarCol ? kRightBarCol : kLeftBarCol;
        } else if (key == kKeyEnter) {
            // Row 8 in the right half gives 8 - 6 + 14 = 16, the dialing queue. The page window
            // puts back the menu cells it covered, bar included, so the loop goes on without
            // repainting.
            showHelp(row - kFirstEntryRow + (col == kLeftBarCol ? 0 : kEntriesPerHalf));
            continue;
        } else {
            errorBeep();
            continue;
        }
        platform::consoleWriteNAttr(row, col, normal, kBarWidth);
        platform::consoleWriteNAttr(gBarRow, gBarCol, bar, kBarWidth);
    }
    restoreScreenRect(kSlotTerminal);
}

void resetHelpState() {
    gBarRow = kFirstEntryRow;
    gBarCol = kLeftBarCol;
}

}  // namespace korvante
