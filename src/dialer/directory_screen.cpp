#include "dialer/directory_screen.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dialer/access_codes.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "dialer/entry_editor.h"
#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/message_box.h"
#include "ui/number_format.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {

// The page shows entries topEntry to topEntry + pageLines() - 1, and currentEntry has to stay
// among them. Opening the screen again resets neither, so it comes back where it was left.
int topEntry = 1;
int currentEntry = 1;
Window* directoryWindow = nullptr;

namespace {

constexpr int kLineCol = 2;
constexpr int kHelpTopic = 3;
constexpr int kLineWidth = 76;
constexpr int kNameCol = 6;
constexpr int kNameWidth = 30;
constexpr int kBarCols[] = {36, 54, 68};

constexpr std::string_view kColumnTitles =
    "  #              NAME              \xB3   Phone Number  \xB3 BAUD P D  S \xB3  Script";
constexpr std::string_view kColumnBars = "\xB3                 \xB3             \xB3";
constexpr std::string_view kKeyRows[] = {
    " [ESC]  exit menu      [PgUp] prev page    [A]dd entry        [N]ew dir       ",
    " [HOME] first page     [PgDn] next page    [C]hange entry     [M]anual dial   ",
    " [END]  last page      [SPACE] mark        [K]ill entry       [R]edial last   ",
    " [\x18/\x19] Select entry    [CR] dial #         [Q]ueue call       [#]Access codes ",
};
// The titles are printed from column 1, so the bar of column 36 is at index 35. Editing the text
// so that a bar shifts stops the build.
static_assert(kColumnTitles[36 - 1] == '\xB3' && kColumnTitles[54 - 1] == '\xB3' &&
              kColumnTitles[68 - 1] == '\xB3');
static_assert(kColumnBars.size() == 68 - 36 + 1);
static_assert(kKeyRows[0].size() == 78 && kKeyRows[1].size() == 78 && kKeyRows[2].size() == 78 &&
              kKeyRows[3].size() == 78);

uint8_t normalAttr = 0x07;
uint8_t highlightAttr = 0x70;

int rowOf(int n) {
    return n - topEntry + kFirstListRow;
}

void paintName(int n, uint8_t attr) {
    windowPaint(directoryWindow, rowOf(n), kNameCol, kNameWidth, attr);
}

void highlightCurrent() {
    paintName(currentEntry, highlightAttr);
}

// An empty result tells entryLine that the code is unknown. The known texts are three characters
// wide to fill offsets 63 to 65.
std::string_view stopBitsText(char code) {
    switch (code) {
        case '0':
            return " 1 ";
        case '1':
            return "1.5";
        case '2':
            return " 2 ";
        default:
            return {};
    }
}

std::string entryLine(int n) {
    const DirectoryEntry& e = directoryEntry(n);
    std::string line(kLineWidth, ' ');
    for (int col : kBarCols) line[static_cast<std::size_t>(col - kLineCol)] = '\xB3';
    formatNumber(n, line.data(), 3, false);
    line[3] = static_cast<char>(e.mark);
    line.replace(4, 30, e.name, 30);
    line.replace(36, 15, e.number, 15);
    const std::string baud = shortRateText(entryRate(e));  // right-aligned in 5
    line.replace(58 - baud.size(), baud.size(), baud);
    line[59] = e.parityLetter;
    line[61] = e.dataBitsChar;
    const std::string_view stop = stopBitsText(e.stopCode);
    if (stop.empty()) {
        line[64] = e.stopCode;  // a damaged file: show what it holds
    } else {
        line.replace(63, 3, stop);
    }
    for (std::size_t i = 0; i < sizeof e.script && e.script[i] != '\0'; ++i)
        line[68 + i] = e.script[i];
    return line;
}

// With 25 rows, lines is 14: the list takes rows 5 to 18, the separators rows 2 and 19, and the
// key help rows 20 to 23. The column joins are printed over the separators, so those come first.
void buildFixedContent(Window* w, int rows) {
    const int lines = rows - 11;
    windowFrame(w);
    windowPrint(w, 1, 1, "Current Directory: ");
    windowPrint(w, 1, kFileNameCol, directoryNameForField(directoryFileName));
    windowPrint(w, 1, 70, "F1 - HELP");
    windowSeparator(w, 2);
    windowSeparator(w, lines + 5);
    for (int col : kBarCols) {
        windowPrint(w, 2, col, "\xC2");
        windowPrint(w, lines + 5, col, "\xC1");
    }
    windowPrint(w, 3, 1, kColumnTitles);
    windowPrint(w, 4, 36, kColumnBars);
    for (int i = 0; i < 4; ++i) windowPrint(w, rows - 5 + i, 1, kKeyRows[i]);
}

// Moves the page so its first line is `top`, keeping the highlight on the same screen row.
void jumpTo(int top) {
    // Taken before topEntry changes: with top 1 and current 5, a jump to 15 makes entry 19
    // current.
    const int offset = currentEntry - topEntry;
    topEntry = top;
    currentEntry = topEntry + offset;
    RedrawDirectoryPage();
}

void moveUp() {
    if (currentEntry > topEntry) {
        paintName(currentEntry, normalAttr);
        --currentEntry;
        highlightCurrent();
    } else if (topEntry > 1) {
        // The old name gets its normal colour before the scroll carries its row down. Both numbers
        // then drop by one, which keeps the highlight on the first row.
        paintName(currentEntry, normalAttr);
        --topEntry;
        --currentEntry;
        const int v = pageLines();
        // Scrolls the console itself. Its rows match the window's because the window is created at
        // 0, 0, and only the uncovered row needs drawing.
        platform::consoleScrollDown(kFirstListRow, 2, v + 4, 78, 1, platform::Cell{0, normalAttr});
        DrawEntryLine(currentEntry, kFirstListRow);
        highlightCurrent();
    }
}

void moveDown() {
    const int v = pageLines();
    // With 14 lines, differences 0 to 12 move the highlight within the page; at 13 it is on the
    // last row and the list scrolls instead, until entry 200 is current.
    if (currentEntry - topEntry < v - 1) {
        paintName(currentEntry, normalAttr);
        ++currentEntry;
        highlightCurrent();
    } else if (currentEntry < kDirectoryEntries) {
        paintName(currentEntry, normalAttr);
        ++topEntry;
        ++currentEntry;
        platform::consoleScrollUp(kFirstListRow, 2, v + 4, 78, 1, platform::Cell{0, normalAttr});
        DrawEntryLine(currentEntry, v + 4);
        highlightCurrent();
    }
}

void toggleMark() {
    DirectoryEntry& e = directoryEntry(currentEntry);
    if (e.inUse == 0) {
        platform::dosBeep(200, 200);
        return;
    }
    // Any value other than blank counts as marked and is cleared. directoryModified stays as it
    // is, because SaveDirectory writes marks as blanks.
    e.mark = e.mark == kMarkBlank ? kMarkQueued : kMarkBlank;
    DrawEntryLine(currentEntry, rowOf(currentEntry));
    highlightCurrent();
}

void killEntry() {
    const int n = currentEntry;
    if (directoryEntry(n).inUse == 0) {
        errorBeep();
        return;
    }
    if (messageBox("Do you really want to delete entry from library? (Y/N)", -1) != 1) return;
    // Closes the gap by moving later entries down one slot, marks included. Killing 198 copies 199
    // to 198 and 200 to 199, then empties 200; the scratch slot 201 is never pulled in.
    for (int i = n; i < kDirectoryEntries; ++i) directoryEntry(i) = directoryEntry(i + 1);
    directoryEntry(kDirectoryEntries) = EmptyEntry;
    directoryModified = 1;
    RedrawDirectoryPage();
}

void addEntry() {
    // Takes the lowest free slot, wherever the highlight is.
    for (int n = 1; n <= kDirectoryEntries; ++n) {
        if (directoryEntry(n).inUse == 0) {
            EditEntry(n);
            return;
        }
    }
    messageBox("LIBRARY FULL", 1);
}

}  // namespace

int pageLines() {
    return platform::consoleRowCount() - 11;
}

std::string directoryNameForField(std::string_view name) {
    if (name.size() <= static_cast<std::size_t>(kFileNameWidth)) return std::string(name);
    // The tail names the file; the head is only where it lives.
    return "..." + std::string(name.substr(name.size() - (kFileNameWidth - 3)));
}

void DrawEntryLine(int n, int row) {
    if (directoryWindow == nullptr || n < 1 || n > kDirectoryEntries) return;
    windowPrint(directoryWindow, row, kLineCol, entryLine(n));
}

void DrawPage(int first) {
    if (directoryWindow == nullptr) return;
    const int v = pageLines();
    for (int i = 0; i < v; ++i) DrawEntryLine(first + i, kFirstListRow + i);
}

void RedrawDirectoryPage() {
    if (directoryWindow == nullptr) return;
    DrawPage(topEntry);
    highlightCurrent();
}

void ShowDirectoryFileName() {
    if (directoryWindow == nullptr) return;
    // Blanks the whole field first, or a shorter name would leave the end of the longer one behind
    // it.
    windowPrint(directoryWindow, 1, kFileNameCol, std::string(kFileNameWidth, ' '));
    windowPrint(directoryWindow, 1, kFileNameCol, directoryNameForField(directoryFileName));
}

int OpenDirectoryScreen() {
    // State -1 lasts for the rest of the run, so loading is tried only from state 0.
    if (directoryState == -1 || (directoryState == 0 && EnsureDirectoryLoaded() != 1)) {
        messageBox("Unable to access directory: Invalid KORVANTE.DIR", 2);
        return -1;
    }
    hideCursor();
    const int rows = platform::consoleRowCount();
    Window* w = windowCreate(0, 0, 80, rows);
    if (w == nullptr) {
        showCursor();
        errorBeep();
        return -1;
    }
    normalAttr = loadSharedByte(setupRecord.dialingColors.normal);
    // Swaps foreground and background: 0x1F becomes 0xF1. The cast drops the bits shifted above
    // the low byte.
    highlightAttr = static_cast<uint8_t>((normalAttr << 4) | (normalAttr >> 4));
    w->borderAttr = normalAttr;
    w->textAttr = normalAttr;
    buildFixedContent(w, rows);
    // Has to be set before DrawPage, which draws nothing while it is nullptr.
    directoryWindow = w;
    DrawPage(topEntry);
    windowShow(w);
    highlightCurrent();

    const int v = pageLines();
    for (bool leave = false; !leave;) {
        int key = readKey();
        if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
        switch (key) {
            case kKeyEsc:
                leave = true;
                break;
            case kKeyUp:
                moveUp();
                break;
            case kKeyDown:
                moveDown();
                break;
            case kKeyPgUp:
                jumpTo(topEntry - v < 1 ? 1 : topEntry - v);
                break;
            case kKeyPgDn:
                // The top stops at 200 - v: with 14 lines, going down from 180 would give 194, so
                // the page starts at 186.
                jumpTo(topEntry + v > kDirectoryEntries - v ? kDirectoryEntries - v : topEntry + v);
                break;
            case kKeyHome:
                jumpTo(1);
                break;
            case kKeyEnd:
                jumpTo(kDirectoryEntries - v);
                break;
            case ' ':
                toggleMark();
                break;
            case kKeyEnter:
                // Only a connection (1) closes the screen; a failed or stopped dial returns to the
                // key loop.
                leave = DialEntry(currentEntry) == 1;
                break;
            case 'A':
                addEntry();
                RedrawDirectoryPage();
                break;
            case 'C':
                EditEntry(currentEntry);
                RedrawDirectoryPage();
                break;
            case 'K':
                killEntry();
                break;
            case 'M':
                leave = ManualDial() == 1;
                break;
            case 'N':
                NewDirectory();
                RedrawDirectoryPage();
                break;
            case 'Q':
                leave = QueueDial() == 1;
                if (!leave) RedrawDirectoryPage();
                break;
            case 'R':
                leave = RedialLast() == 1;
                break;
            case '#':
                AccessCodeTable();
                break;
            case kKeyF1:
                showHelp(kHelpTopic);
                break;
            default:
                errorBeep();
                break;
        }
    }

    windowClose(w);
    directoryWindow = nullptr;
    showCursor();
    // Reached after ESC and after a connection alike, so edits and deletions are written in both
    // cases.
    if (directoryModified == 1) SaveDirectory();
    return 1;
}

// Forgets the window without closing it, so no directory window may be open at the call.
void resetDirectoryScreenState() {
    topEntry = 1;
    currentEntry = 1;
    directoryWindow = nullptr;
}

}  // namespace korvante
