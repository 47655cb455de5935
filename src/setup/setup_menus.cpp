/*
 * Draws the setup menu and its six sub-screens and changes the settings in memory. setupMenu saves
 * the screen under itself in kSlotTerminal and sends Enter to a sub-screen by the bar's row; the
 * sub-screen saves its own rectangle in kSlotPopUp, shows the current values and loops on readKey
 * until ESC. Screen rows double as item numbers, so template lines, row constants and switch cases
 * must move together. Changes take effect at once and ESC does not undo them; the Save Settings
 * row writes them to disk through saveSetup. Bar rows are remembered between openings until
 * resetSetupMenusState, except in the colour screen.
 */
#include "setup/setup_menus.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/console/console.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/number_format.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

namespace {

// Help topics of the screens, shown by F1.
constexpr int kHelpSetupOptions = 18;
constexpr int kHelpPathHotKeys = 19;
constexpr int kHelpModemSetup = 28;
constexpr int kHelpConnectStrings = 29;
constexpr int kHelpTerminalSettings = 30;
constexpr int kHelpColorSetup = 31;
constexpr int kHelpProtocolSetup = 32;

// The cast drops the bits shifted past the byte: 0x1F gives 0x1F0 | 0x01 = 0x1F1, stored as 0xF1.
// A second swap gives the first value back.
uint8_t swapNibbles(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

// Read again on each call rather than kept, so a bar painted after the colour screen closes
// already has the pop-up colours chosen there.
uint8_t normalAttr() {
    return loadSharedByte(setupRecord.popupColors.normal);
}

// The selection bar: the pop-up colours with foreground and background exchanged.
uint8_t barAttr() {
    return swapNibbles(normalAttr());
}

bool isChangeKey(int key) {
    return key == 'C' || key == 'c';
}

// The next or previous row of a menu's list of selectable rows, wrapping at both ends. A row not
// in the list (it cannot happen) starts again at the first.
int stepRow(const int* rows, int count, int current, bool down) {
    const int* end = rows + count;
    const int* at = std::find(rows, end, current);
    if (at == end) return rows[0];
    const int i = static_cast<int>(at - rows);
    // Adding count - 1 steps back without a negative remainder. With the ten path rows, Up from
    // index 0 gives 9 % 10 = 9, row 19, and Down from index 9 gives 10 % 10 = 0, row 4.
    return rows[down ? (i + 1) % count : (i + count - 1) % count];
}

// Writes blanks as well as the attribute, so a longer old text does not stick out behind the next
// one.
void blank(int row, int col, int width, uint8_t attr) {
    consoleWriteNCell(row, col, Cell{' ', attr}, width);
}

// Changes attributes and leaves the characters, so moving a bar takes two calls and no redraw: the
// old row back to the normal attribute, then the new row to the bar's.
void paintBar(int row, int col, int width, uint8_t attr) {
    consoleWriteNAttr(row, col, attr, width);
}

// Padded to the width of OFF, so that writing it over OFF leaves no third letter behind.
constexpr std::string_view kOn = "ON ";
constexpr std::string_view kOff = "OFF";

std::string_view onOff(bool on) {
    return on ? kOn : kOff;
}

// Remembered bar rows, kept for the whole run.
constexpr int kMainFirstRow = 8;
// These are screen rows, not template lines: the box's top row plus the line of its first label, 5
// + 4 = 9 for the modem screen and 3 + 4 = 7 for the connect strings.
constexpr int kModemFirstRow = 9;
constexpr int kConnectFirstRow = 7;
constexpr int kTerminalFirstRow = 9;
constexpr int kPathFirstRow = 4;
constexpr int kProtocolFirstRow = 9;

// Set by the arrow keys and by resetSetupMenusState alone, so they stay on rows their screens
// have; the table lookups below index by them without a check.
int gMainRow = kMainFirstRow;
int gModemRow = kModemFirstRow;
int gConnectRow = kConnectFirstRow;
int gTerminalRow = kTerminalFirstRow;
int gPathRow = kPathFirstRow;
int gProtocolRow = kProtocolFirstRow;

// A text field with a length beside it, edited as one. The length is a packed member, so it is
// reached through these two rather than by reference.
struct LengthText {
    // Points straight into setupRecord. The text need not end in a NUL there, as the length says
    // where it stops.
    char* text;
    std::size_t size;  // bytes of the text field
    int maxLength;     // what the editor accepts
    // Plain function pointers, so the lambdas stored here cannot capture; each names its member of
    // setupRecord itself.
    uint16_t (*length)();
    void (*setLength)(uint16_t);
};

// The field's text as its length says, over `width` blank cells.
void showLengthText(const LengthText& f, int row, int col, int width, uint8_t attr) {
    blank(row, col, width, attr);
    // The stored length is held to the field's size, so a damaged record cannot make the view run
    // on into the next member: a length of 500 beside a 48-byte field would give 48.
    const std::size_t n = std::min<std::size_t>(f.length(), f.size);
    consoleWriteCharStrAtt(row, col, std::string_view(f.text, n), attr);
}

// Edits a text field in the bar: Enter stores the text and its length, Enter on an emptied field
// stores length 0, ESC leaves both as they were. The edit works on a copy one byte longer than
// the field, so a text that fills the field gets its terminator outside it; the length written
// afterwards is what a reader goes by.
void editLengthText(const LengthText& f, int row, int col, int width) {
    char buffer[kLineEditMax + 2] = {};
    // One byte of the buffer is kept out of the copy, so the terminator's index below, at most
    // size, is inside the buffer even for a field as long as the buffer allows.
    const std::size_t size = std::min(f.size, sizeof buffer - 1);
    std::memcpy(buffer, f.text, size);
    buffer[std::min<std::size_t>(f.length(), size)] = '\0';

    showCursor();
    const int n = lineEdit(row, col, buffer, f.maxLength, barAttr());
    hideCursor();
    // A return of 0 comes both from ESC and from Enter on an emptied field, and the first byte of
    // the buffer tells them apart: with text still in it, it was ESC and nothing is stored. ESC on
    // a field that was already empty passes the test too and stores a length of 0 again.
    if (n > 0 || buffer[0] == '\0') {
        std::memcpy(f.text, buffer, size);
        f.setLength(static_cast<uint16_t>(n));
    }
    // After either kind of 0 the field is drawn from the record, which removes characters typed
    // and then given up and turns an emptied field into a blank bar.
    if (n == 0) showLengthText(f, row, col, width, barAttr());
}

// A count of 0 would pass; both callers deal with an empty entry before they get here.
bool allDigits(const char* text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Edits a two-digit number kept both as its text and as its value. ESC, or Enter on an emptied
// field, keeps the value; anything but digits beeps and the edit goes on. A refused entry never
// reaches the stored text, so what the screen shows afterwards is what is in force.
void editTwoDigits(char (&text)[3], uint8_t& value, int row, int col) {
    char buffer[3];
    std::memcpy(buffer, text, sizeof buffer);
    // The third byte comes from the record and need not be a NUL, so the end of the text is set
    // here.
    buffer[2] = '\0';
    showCursor();
    for (;;) {
        const int n = lineEdit(row, col, buffer, 2, barAttr());
        if (n == 0) {
            if (buffer[0] == '\0') std::memcpy(text, buffer, sizeof text);
            hideCursor();
            // The buffer may still hold a refused entry at this point, so the two cells are
            // cleared and filled from the stored text instead.
            blank(row, col, 2, barAttr());
            consoleWriteCharStrAtt(row, col, nulText(text), barAttr());
            return;
        }
        if (!allDigits(buffer, n)) {
            errorBeep();
            continue;
        }
        std::memcpy(text, buffer, sizeof text);
        // One digit stands for itself, two are tens and units: 7 gives 7, and 45 gives 4 * 10 + 5
        // = 45. The largest entry, 99, fits the byte.
        const int v = n == 1 ? buffer[0] - '0' : (buffer[0] - '0') * 10 + (buffer[1] - '0');
        storeSharedByte(value, static_cast<uint8_t>(v));
        hideCursor();
        return;
    }
}

// Draws a sub-menu's template over a saved rectangle in slot 1.
template <int W, int H>
void openSubMenu(int row, int col, const ScreenTemplate<W, H>& t) {
    // The rectangle takes in the part of the main menu it covers, so the restore at the end of a
    // sub-screen brings the menu back. One slot is enough because setupMenu opens one sub-screen
    // at a time.
    saveScreenRect(kSlotPopUp, row, col, W, H);
    drawTemplate(row, col, t, normalAttr());
}

// ---- Modem Setup ----

constexpr int kModemRow = 5;
constexpr int kModemCol = 8;
// The labels start at column 8 + 2 = 10 and are 16 wide, ending at 25, so one blank is left before
// the value. The 40 cells of the bar end at 66, inside the right frame at 8 + 63 = 71.
constexpr int kModemValueCol = 27;
constexpr int kModemBarWidth = 40;
constexpr std::string_view kModemLabels[] = {
    "Init string....:", "Dial prefix....:", "Dial suffix....:", "Answer string..:",
    "Hangup string..:", "Carrier timeout:", "DTR control....:",
};

constexpr auto kModemTemplate = [] {
    auto t = ScreenTemplate<64, 16>::framed(kDoubleFrame)
                 .with(1, 26, "Modem Setup")
                 .withSeparator(2, kDoubleFrame)
                 .withSeparator(12, kDoubleFrame)
                 .with(13, 2, "[\x18/\x19] Select            [C] Change              [ESC] Exit")
                 .with(14, 2, "~ Pause    ^ Control code                       [F1] Help");
    for (int i = 0; i < 7; ++i) t = t.with(4 + i, 2, kModemLabels[i]);
    return t;
}();

// In the order of the first five labels, because modemSetup picks an entry by row - 9: row 10, the
// dial prefix, is entry 1.
const LengthText kModemTexts[] = {
    {setupRecord.initString, sizeof setupRecord.initString, static_cast<int>(kInitStringMax),
     [] { return static_cast<uint16_t>(setupRecord.initLength); },
     [](uint16_t n) { setupRecord.initLength = n; }},
    {setupRecord.dialPrefix, sizeof setupRecord.dialPrefix, static_cast<int>(kDialPrefixMax),
     [] { return static_cast<uint16_t>(setupRecord.dialPrefixLength); },
     [](uint16_t n) { setupRecord.dialPrefixLength = n; }},
    {setupRecord.dialSuffix, sizeof setupRecord.dialSuffix, static_cast<int>(kDialSuffixMax),
     [] { return static_cast<uint16_t>(setupRecord.dialSuffixLength); },
     [](uint16_t n) { setupRecord.dialSuffixLength = n; }},
    {setupRecord.answerString, sizeof setupRecord.answerString, static_cast<int>(kAnswerStringMax),
     [] { return static_cast<uint16_t>(setupRecord.answerLength); },
     [](uint16_t n) { setupRecord.answerLength = n; }},
    {setupRecord.hangupString, sizeof setupRecord.hangupString, static_cast<int>(kHangupStringMax),
     [] { return static_cast<uint16_t>(setupRecord.hangupLength); },
     [](uint16_t n) { setupRecord.hangupLength = n; }},
};

void showModemValues(uint8_t attr) {
    for (int i = 0; i < 5; ++i) {
        showLengthText(kModemTexts[i], kModemRow + 4 + i, kModemValueCol, kModemBarWidth, attr);
    }
    // Rows 14 and 15 are written as numbers here and again in modemSetup, so a label that moves in
    // the template has to move both.
    consoleWriteCharStrAtt(14, kModemValueCol, nulText(setupRecord.carrierTimeoutText), attr);
    consoleWriteCharStrAtt(15, kModemValueCol, onOff(setupRecord.dtrControl == 1), attr);
}

void modemSetup() {
    openSubMenu(kModemRow, kModemCol, kModemTemplate);
    showModemValues(normalAttr());
    // Painted after the values, because writing a value sets the attributes of its cells and would
    // wipe out the bar.
    paintBar(gModemRow, kModemValueCol, kModemBarWidth, barAttr());
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gModemRow, kModemValueCol, kModemBarWidth, normalAttr());
            gModemRow = key == kKeyDown ? (gModemRow == 15 ? 9 : gModemRow + 1)
                                        : (gModemRow == 9 ? 15 : gModemRow - 1);
            paintBar(gModemRow, kModemValueCol, kModemBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpModemSetup);
        } else if (isChangeKey(key)) {
            // Rows 9 to 13 are the five texts, so row 11 edits entry 2, the dial suffix. Row 14 is
            // the two-digit timeout, and the one left over, 15, is the DTR switch.
            if (gModemRow <= 13) {
                editLengthText(kModemTexts[gModemRow - 9], gModemRow, kModemValueCol,
                               kModemBarWidth);
            } else if (gModemRow == 14) {
                editTwoDigits(setupRecord.carrierTimeoutText, setupRecord.carrierTimeout, 14,
                              kModemValueCol);
            } else {
                // A stored value other than 1 shows as OFF and becomes 1 here, so the change turns
                // the display over whatever the record held. This branch changes the record and
                // makes no call to the port.
                setupRecord.dtrControl = setupRecord.dtrControl == 1 ? 0 : 1;
                consoleWriteCharStrAtt(15, kModemValueCol, onOff(setupRecord.dtrControl == 1),
                                       barAttr());
            }
        } else {
            errorBeep();
        }
    }
    // The edits are in the record already, so leaving has just the screen to put back.
    restoreScreenRect(kSlotPopUp);
}

// ---- Connect Strings ----

constexpr int kConnectRow = 3;
constexpr int kConnectCol = 14;
constexpr int kConnectValueCol = 42;
// The bar's width is also the limit given to the line editor, so a text of the greatest length
// fills the bar exactly.
constexpr int kConnectBarWidth = static_cast<int>(kConnectStringMax);
constexpr std::string_view kConnectLabels[kConnectStringCount] = {
    "300 Baud connect string.:", "1200 Baud connect string:", "2400 Baud connect string:",
    "9600 Baud connect string:", "Modem VOICE string......:", "Modem BUSY string.......:",
    "NO CARRIER string.......:", "TIMEOUT string..........:", "NO DIAL TONE string.....:",
};

constexpr auto kConnectTemplate = [] {
    auto t = ScreenTemplate<52, 17>::framed(kDoubleFrame)
                 .with(1, 15, "Modem Connect Strings")
                 .withSeparator(2, kDoubleFrame)
                 .withSeparator(14, kDoubleFrame)
                 .with(15, 2, "[\x18/\x19] Select   [C]hange   [ESC] Exit   [F1] Help");
    for (int i = 0; i < kConnectStringCount; ++i) t = t.with(4 + i, 2, kConnectLabels[i]);
    return t;
}();

void showConnectString(int slot, uint8_t attr) {
    // Slot 0 is row 7 and slot 4 is row 11; connectStrings subtracts the same constant to get from
    // the bar's row to the slot.
    const int row = kConnectFirstRow + slot;
    blank(row, kConnectValueCol, kConnectBarWidth, attr);
    // A control code takes two characters in caret form, so the result can be up to twice as long
    // as the stored text. The cut below keeps it inside the bar.
    const std::string caret = toCaretForm(nulText(setupRecord.connectStrings[slot]));
    consoleWriteCharStrAtt(row, kConnectValueCol,
                           std::string_view(caret).substr(0, kConnectStringMax), attr);
}

// Edits a slot in its caret form. Enter stores the text converted back (an emptied field empties
// the slot); ESC leaves the slot as it was, even one whose caret form is longer than the field
// and could not be shown whole.
void changeConnectString(int slot) {
    const int row = kConnectFirstRow + slot;
    // Zeroed and one byte longer than the most that is copied in, so the text has its terminator
    // whatever its length.
    char buffer[kConnectStringMax + 1] = {};
    const std::string caret = toCaretForm(nulText(setupRecord.connectStrings[slot]));
    std::memcpy(buffer, caret.data(), std::min(caret.size(), kConnectStringMax));

    showCursor();
    const int n = lineEdit(row, kConnectValueCol, buffer, kConnectBarWidth, barAttr());
    if (n > 0 || buffer[0] == '\0') {
        // The conversion cannot lengthen the text, so the result fits where the caret form did:
        // ATZ^M is five characters and becomes four bytes, the last of them 13.
        const std::string bytes = fromCaretForm(std::string_view(buffer, static_cast<size_t>(n)));
        char* field = setupRecord.connectStrings[slot];
        // A slot has no length beside it and is read up to its first NUL. It is cleared whole
        // before the copy, or a shorter text would keep the tail of the old one.
        std::memset(field, 0, sizeof setupRecord.connectStrings[slot]);
        std::memcpy(field, bytes.data(), std::min(bytes.size(), kConnectStringMax));
    }
    // Drawn from the record, so the old text is back after ESC and an emptied slot shows a blank
    // bar.
    if (n == 0) showConnectString(slot, barAttr());
    hideCursor();
}

void connectStrings() {
    openSubMenu(kConnectRow, kConnectCol, kConnectTemplate);
    for (int i = 0; i < kConnectStringCount; ++i) showConnectString(i, normalAttr());
    paintBar(gConnectRow, kConnectValueCol, kConnectBarWidth, barAttr());
    constexpr int kLast = kConnectFirstRow + kConnectStringCount - 1;
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gConnectRow, kConnectValueCol, kConnectBarWidth, normalAttr());
            gConnectRow = key == kKeyDown
                              ? (gConnectRow == kLast ? kConnectFirstRow : gConnectRow + 1)
                              : (gConnectRow == kConnectFirstRow ? kLast : gConnectRow - 1);
            paintBar(gConnectRow, kConnectValueCol, kConnectBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpConnectStrings);
        } else if (isChangeKey(key)) {
            changeConnectString(gConnectRow - kConnectFirstRow);
        } else {
            errorBeep();
        }
    }
    restoreScreenRect(kSlotPopUp);
}

// ---- Terminal Settings ----

constexpr int kTerminalRow = 5;
constexpr int kTerminalCol = 14;
constexpr int kTerminalValueCol = 37;
// As wide as the longest value, the 15 characters of "Popup and alarm".
constexpr int kTerminalBarWidth = 15;
constexpr int kTerminalLastRow = 18;
constexpr int kTimestampsRow = 17;
constexpr int kPageKeysRow = 18;
constexpr std::string_view kTerminalLabels[] = {
    "Terminal Emulation:", "Duplex............:", "XON/XOFF..........:", "RTS/CTS Flow......:",
    "LF after CR.......:", "Download Priority.:", "Alarm Time........:", "Popups............:",
    "Log Timestamps....:", "PgUp/PgDn to host.:",
};

constexpr auto kTerminalTemplate = [] {
    auto t = ScreenTemplate<52, 17>::framed(kDoubleFrame)
                 .with(1, 17, "Terminal Settings")
                 .withSeparator(2, kDoubleFrame)
                 .withSeparator(14, kDoubleFrame)
                 .with(15, 2, "[\x18/\x19] Select  [C]hange  [ESC] Exit   [F1] Help");
    for (int i = 0; i < 10; ++i) t = t.with(4 + i, 3, kTerminalLabels[i]);
    return t;
}();

// The option counts as on when both bits are set. With one alone, as in 0x41, the row shows OFF
// and a change gives 0x43; the next change clears both and gives 0x40.
constexpr uint8_t kXonXoffBits = 0x03;

// Texts that take turns on a row have the same length, with blanks at the end where needed,
// because they are written over each other without clearing the cells first.
std::string_view terminalValue(int row) {
    switch (row) {
        case 9:
            return loadSharedByte(setupRecord.emulation) == 1 ? "VT100" : "ANSI ";
        case 10:
            return loadSharedByte(setupRecord.halfDuplex) == 1 ? "Half" : "Full";
        case 11:
            return onOff((setupRecord.flowControl & kXonXoffBits) == kXonXoffBits);
        case 12:
            return onOff((setupRecord.flowControl & 0x80) != 0);
        case 13:
            return onOff(loadSharedByte(setupRecord.lfAfterCr) == 1);
        case 14:
            return setupRecord.downloadPriority == 1 ? "High  " : "Normal";
        case 15:
            return nulText(setupRecord.alarmTimeText);
        case kTimestampsRow:
            return onOff(captureTimestamps());
        case kPageKeysRow:
            return onOff(pageKeysToHost());
        default:
            return setupRecord.popups != 0 ? "Popup and alarm" : "Alarm only     ";
    }
}

// 1 becomes 0, anything else 1.
uint8_t flipped(uint8_t v) {
    return v == 1 ? 0 : 1;
}

void changeTerminalRow(int row) {
    auto show = [row](std::string_view text) {
        consoleWriteCharStrAtt(row, kTerminalValueCol, text, normalAttr());
    };
    switch (row) {
        case 9:
            storeSharedByte(setupRecord.emulation, setupRecord.emulation == 0 ? 1 : 0);
            show(terminalValue(row));
            // Comes after the store, so the reset runs with the new emulation already in the
            // record.
            resetTerminal();
            break;
        case 10:
            storeSharedByte(setupRecord.halfDuplex, flipped(setupRecord.halfDuplex));
            show(terminalValue(row));
            break;
        case 11: {
            uint8_t fc = setupRecord.flowControl;
            fc = (fc & kXonXoffBits) == kXonXoffBits ? static_cast<uint8_t>(fc & ~kXonXoffBits)
                                                     : static_cast<uint8_t>(fc | kXonXoffBits);
            setupRecord.flowControl = fc;
            // The record keeps the choice for saving, while dcbSettings holds the value derived
            // from it. applyDcb comes last, once dcbSettings has been brought up to date.
            dcbSettings.flowReplace = flowReplaceFor(fc);
            applyDcb();
            show(terminalValue(row));
            break;
        }
        case 12: {
            const uint8_t fc = setupRecord.flowControl;
            // The top two bits work as a pair: the mask 0x3F clears both, then one is set. 0x83
            // becomes 0x43 with handshake 0x01; the next change finds 0x43 below 0x50 and makes it
            // 0x83 again, with 0x09. The low six bits, XON/XOFF among them, pass through.
            if (fc >= 0x50) {
                // The text is given directly, since terminalValue reads flowControl and the record
                // still holds the old flags here.
                show(kOff);
                setupRecord.flowControl = static_cast<uint8_t>((fc & 0x3F) | 0x40);
                dcbSettings.handshake = 0x01;
            } else {
                show(kOn);
                dcbSettings.handshake = 0x09;
                setupRecord.flowControl = static_cast<uint8_t>((fc & 0x3F) | 0x80);
            }
            // Worked out from the flags as just stored, so both DCB values are set before applyDcb
            // runs. copyFlowControl in setup_file.cpp derives flowReplace the same way when the
            // setup is loaded.
            dcbSettings.flowReplace = flowReplaceFor(setupRecord.flowControl);
            applyDcb();
            break;
        }
        case 13:
            storeSharedByte(setupRecord.lfAfterCr, flipped(setupRecord.lfAfterCr));
            show(terminalValue(row));
            break;
        case 14:
            setupRecord.downloadPriority = flipped(setupRecord.downloadPriority);
            show(terminalValue(row));
            break;
        case 15:
            // The editor does its own drawing, so no show follows.
            editTwoDigits(setupRecord.alarmTimeText, setupRecord.alarmTime, row, kTerminalValueCol);
            break;
        case kTimestampsRow:
            setCaptureTimestamps(!captureTimestamps());
            show(terminalValue(row));
            break;
        case kPageKeysRow:
            setPageKeysToHost(!pageKeysToHost());
            show(terminalValue(row));
            break;
        default:
            setupRecord.popups = setupRecord.popups == 1 ? 0 : 1;
            show(terminalValue(row));
            break;
    }
}

void terminalSettings() {
    openSubMenu(kTerminalRow, kTerminalCol, kTerminalTemplate);
    for (int row = kTerminalFirstRow; row <= kTerminalLastRow; ++row) {
        consoleWriteCharStrAtt(row, kTerminalValueCol, terminalValue(row), normalAttr());
    }
    paintBar(gTerminalRow, kTerminalValueCol, kTerminalBarWidth, barAttr());
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gTerminalRow, kTerminalValueCol, kTerminalBarWidth, normalAttr());
            gTerminalRow =
                key == kKeyDown
                    ? (gTerminalRow == kTerminalLastRow ? kTerminalFirstRow : gTerminalRow + 1)
                    : (gTerminalRow == kTerminalFirstRow ? kTerminalLastRow : gTerminalRow - 1);
            paintBar(gTerminalRow, kTerminalValueCol, kTerminalBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpTerminalSettings);
        } else if (isChangeKey(key)) {
            changeTerminalRow(gTerminalRow);
        } else {
            errorBeep();
        }
    }
    restoreScreenRect(kSlotPopUp);
}

// ---- Path/Hot Key Setup ----

constexpr int kPathRow = 0;
constexpr int kPathCol = 7;
constexpr int kPathValueCol = 16;
constexpr int kPathBarWidth = static_cast<int>(kDownloadDirMax);
// The gaps are frame lines and headings, so the bar moves by position in this list, through
// stepRow, rather than by adding one to the row.
constexpr int kPathRows[] = {4, 7, 8, 9, 12, 13, 14, 17, 18, 19};

constexpr auto kPathTemplate = [] {
    auto t = ScreenTemplate<65, 25>::framed(kDoubleFrame)
                 .withSeparator(2, kDoubleFrame)
                 .with(4, 3, " Path:")
                 .withSeparator(5, kDoubleFrame)
                 .withSeparator(10, kDoubleFrame)
                 .withSeparator(15, kDoubleFrame)
                 .withSeparator(20, kDoubleFrame)
                 .with(22, 3, "[\x18/\x19] Select      [C]hange       [ESC] Exit       [F1] Help");
    // Three blocks of one shape, five lines apart; hotKeyOf and hotKeyPart depend on that spacing.
    // The box starts at screen row 0, so template lines and screen rows are the same numbers here.
    for (int first : {7, 12, 17}) {
        t = t.with(first, 3, " Path:").with(first + 1, 3, "Parms:").with(first + 2, 3, " Mode:");
    }
    return t;
}();

struct Heading {
    int row;
    int col;
    std::string_view text;
};
// Kept out of the template because they are written in the highlight colour, while drawTemplate is
// given a single attribute for the box.
constexpr Heading kPathHeadings[] = {
    {1, 31, "Path/Hot Key Setup"},      {3, 27, "Default Download Directory"},
    {6, 29, "User Hot Key 1 (ALT-J)"},  {11, 29, "User Hot Key 2 (ALT-K)"},
    {16, 29, "User Hot Key 3 (ALT-U)"},
};

const LengthText kDownloadDirText = {
    setupRecord.downloadDir, sizeof setupRecord.downloadDir, static_cast<int>(kDownloadDirMax),
    [] { return static_cast<uint16_t>(setupRecord.downloadDirLength); },
    [](uint16_t n) { setupRecord.downloadDirLength = n; }};

// The key number is a template parameter because the lambdas become plain function pointers and
// could not capture an index known at run time; each instance has its number built in.
template <int K>
constexpr LengthText hotKeyPath() {
    return {setupRecord.hotKeys[K].path, sizeof setupRecord.hotKeys[K].path,
            static_cast<int>(kHotKeyTextMax),
            [] { return static_cast<uint16_t>(setupRecord.hotKeys[K].pathLength); },
            [](uint16_t n) { setupRecord.hotKeys[K].pathLength = n; }};
}
template <int K>
constexpr LengthText hotKeyParameters() {
    return {setupRecord.hotKeys[K].parameters, sizeof setupRecord.hotKeys[K].parameters,
            static_cast<int>(kHotKeyTextMax),
            [] { return static_cast<uint16_t>(setupRecord.hotKeys[K].parametersLength); },
            [](uint16_t n) { setupRecord.hotKeys[K].parametersLength = n; }};
}
// The second index is what hotKeyPart returns, 0 or 1. Part 2, the mode, has no entry, so
// changePathRow tests for it before the lookup.
const LengthText kHotKeyTexts[kHotKeyCount][2] = {
    {hotKeyPath<0>(), hotKeyParameters<0>()},
    {hotKeyPath<1>(), hotKeyParameters<1>()},
    {hotKeyPath<2>(), hotKeyParameters<2>()},
};

// Hot key 0-2 of a row 7 to 19, and which of its three rows (0 path, 1 parameters, 2 mode).
int hotKeyOf(int row) {
    // Row 13 gives (13 - 7) / 5 = 1 here and (13 - 7) % 5 = 1 below: the parameters of the second
    // key. Row 4, the download directory, must not come here, because -3 / 5 is 0 in C++ and would
    // name the first key; changePathRow handles that row first.
    return (row - 7) / 5;
}
int hotKeyPart(int row) {
    return (row - 7) % 5;
}

std::string_view modeText(int k) {
    // Both texts have ten characters, so either covers the other.
    return setupRecord.hotKeyModes[k] == 1 ? "Foreground" : "Background";
}

void showPathValues(uint8_t attr) {
    showLengthText(kDownloadDirText, 4, kPathValueCol, kPathBarWidth, attr);
    for (int k = 0; k < kHotKeyCount; ++k) {
        // The reverse of hotKeyOf: the keys' first rows are 7, 12 and 17.
        const int first = 7 + 5 * k;
        showLengthText(kHotKeyTexts[k][0], first, kPathValueCol, kPathBarWidth, attr);
        showLengthText(kHotKeyTexts[k][1], first + 1, kPathValueCol, kPathBarWidth, attr);
        consoleWriteCharStrAtt(first + 2, kPathValueCol, modeText(k), attr);
    }
}

void changePathRow(int row) {
    if (row == 4) {
        editLengthText(kDownloadDirText, row, kPathValueCol, kPathBarWidth);
        return;
    }
    const int k = hotKeyOf(row);
    const int part = hotKeyPart(row);
    if (part < 2) {
        editLengthText(kHotKeyTexts[k][part], row, kPathValueCol, kPathBarWidth);
        return;
    }
    setupRecord.hotKeyModes[k] = setupRecord.hotKeyModes[k] == 1 ? 0 : 1;
    consoleWriteCharStrAtt(row, kPathValueCol, modeText(k), normalAttr());
}

void pathHotKeys() {
    openSubMenu(kPathRow, kPathCol, kPathTemplate);
    const uint8_t headings = loadSharedByte(setupRecord.popupColors.highlight);
    for (const Heading& h : kPathHeadings) consoleWriteCharStrAtt(h.row, h.col, h.text, headings);
    showPathValues(normalAttr());
    paintBar(gPathRow, kPathValueCol, kPathBarWidth, barAttr());
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gPathRow, kPathValueCol, kPathBarWidth, normalAttr());
            gPathRow = stepRow(kPathRows, static_cast<int>(std::size(kPathRows)), gPathRow,
                               key == kKeyDown);
            paintBar(gPathRow, kPathValueCol, kPathBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpPathHotKeys);
        } else if (isChangeKey(key)) {
            changePathRow(gPathRow);
        } else {
            errorBeep();
        }
    }
    restoreScreenRect(kSlotPopUp);
}

// ---- Color Setup ----

constexpr int kColorRow = 4;
constexpr int kColorCol = 14;
constexpr int kColorFirstRow = 9;
constexpr int kColorLastRow = 13;
// Each field is two cells, a blank and its digit, under a two-letter head: 35 and 36, 39 and 40,
// 43 and 44.
constexpr int kColorFields[] = {35, 39, 43};  // FG, BG, HL
constexpr int kExampleRow = 9;
constexpr int kExampleCol = 48;
constexpr int kExampleWidth = 14;
constexpr int kExampleHeight = 4;

constexpr auto kColorTemplate = [] {
    auto t = ScreenTemplate<52, 17>::framed(kDoubleFrame)
                 .with(1, 20, "Color Setup")
                 .withSeparator(2, kDoubleFrame)
                 .with(4, 21, "FG  BG  HL       Example")
                 .with(5, 3, "Terminal screen:")
                 .with(6, 3, "Dialing menu...:")
                 .with(7, 3, "Macro menu.....:")
                 .with(8, 3, "Help screen....:")
                 .with(9, 3, "Pop-ups........:")
                 .with(12, 3, "0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F")
                 .withSeparator(14, kDoubleFrame)
                 .with(15, 2, "[\x18/\x19] Select   [C]hange   [ESC] Exit  [F1] Help");
    // The example box, drawn into the template with a single-line frame.
    const int top = kExampleRow - kColorRow, left = kExampleCol - kColorCol;
    const int bottom = top + kExampleHeight - 1, right = left + kExampleWidth - 1;
    for (int c = left + 1; c < right; ++c) {
        t.rows[top][c] = kSingleFrame.horizontal;
        t.rows[bottom][c] = kSingleFrame.horizontal;
    }
    for (int r = top + 1; r < bottom; ++r) {
        t.rows[r][left] = kSingleFrame.vertical;
        t.rows[r][right] = kSingleFrame.vertical;
    }
    t.rows[top][left] = kSingleFrame.topLeft;
    t.rows[top][right] = kSingleFrame.topRight;
    t.rows[bottom][left] = kSingleFrame.bottomLeft;
    t.rows[bottom][right] = kSingleFrame.bottomRight;
    return t.with(top + 1, left + 2, "Normal Text").with(top + 2, left + 2, "High Light");
}();

// Gives a reference into the record, so changeColor stores through it. The rows follow the
// template's labels, with row 13, the pop-ups, as the default.
ColorPair& colorPairOfRow(int row) {
    switch (row) {
        case 9:
            return setupRecord.terminalColors;
        case 10:
            return setupRecord.dialingColors;
        case 11:
            return setupRecord.macroColors;
        case 12:
            return setupRecord.helpColors;
        default:
            return setupRecord.popupColors;
    }
}

char hexDigit(int v) {
    return "0123456789ABCDEF"[v & 0x0F];
}

void showColorRow(int row, uint8_t attr) {
    const ColorPair& p = colorPairOfRow(row);
    // The foreground is the low half of an attribute and the background the high half: a normal
    // colour of 0x1E shows FG E and BG 1. Just the foreground of the highlight is shown, as its
    // background is set together with the normal one.
    const int values[3] = {p.normal & 0x0F, p.normal >> 4, p.highlight & 0x0F};
    for (int i = 0; i < 3; ++i) {
        const char cells[2] = {' ', hexDigit(values[i])};
        consoleWriteCharStrAtt(row, kColorFields[i], std::string_view(cells, 2), attr);
    }
}

void paintExample(int row) {
    const ColorPair& p = colorPairOfRow(row);
    for (int r = 0; r < kExampleHeight; ++r) {
        // Attributes alone change, so the frame and the sample words drawn by the template stay.
        consoleWriteNAttr(kExampleRow + r, kExampleCol, p.normal, kExampleWidth);
    }
    // The words "High Light": row 9 + 2 = 11, column 48 + 2 = 50, ten characters. This has to
    // follow the loop, which has just given those cells the normal colour.
    consoleWriteNAttr(11, 50, p.highlight, 10);
}

// The hexadecimal value of a key, or -1.
int hexValue(int key) {
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'A' && key <= 'F') return key - 'A' + 10;
    if (key >= 'a' && key <= 'f') return key - 'a' + 10;
    return -1;
}

// Reads one hexadecimal digit for a field and stores it; the highlight always shares the
// background of the normal colour.
void changeColor(int row, int field, uint8_t bar) {
    const int col = kColorFields[field];
    consoleSetCursorPos(row, col + 1);
    showCursor();
    // The loop ends with a hexadecimal digit and nothing else; ESC beeps like other keys, so a
    // change once begun has to be completed.
    int key = 0, value = -1;
    while ((value = hexValue(key = readKey())) < 0) errorBeep();
    hideCursor();

    ColorPair& p = colorPairOfRow(row);
    const uint8_t v = static_cast<uint8_t>(value);
    // The half a field does not own is kept. From normal 0x1E and highlight 0x1F, the digit 4
    // gives normal 0x14 in field 0, normal 0x4E and highlight 0x4F in field 1, and highlight 0x14
    // in field 2.
    switch (field) {
        case 0:
            storeSharedByte(p.normal, static_cast<uint8_t>((p.normal & 0xF0) | v));
            break;
        case 1:
            storeSharedByte(p.normal, static_cast<uint8_t>((p.normal & 0x0F) | (v << 4)));
            storeSharedByte(p.highlight, static_cast<uint8_t>((p.highlight & 0x0F) | (v << 4)));
            break;
        default:
            storeSharedByte(p.highlight, static_cast<uint8_t>((p.normal & 0xF0) | v));
            break;
    }
    const char typed = static_cast<char>(key);
    // Shown as typed, so a small letter stays until showColorRow next draws the row with capitals.
    consoleWriteCharStrAtt(row, col + 1, std::string_view(&typed, 1), bar);
    paintBar(row, col, 2, bar);
    paintExample(row);
}

void colorSetup() {
    const uint8_t normal = normalAttr();
    // Both attributes are fixed on entry, so the bar and the values keep their look while the
    // pop-up colours themselves are being changed.
    const uint8_t bar = swapNibbles(normal);
    openSubMenu(kColorRow, kColorCol, kColorTemplate);
    for (int c = 0; c < 16; ++c) {
        // Block c covers columns 16 + 3c to 18 + 3c in colour c. Its digit in the template is one
        // row higher at column 17 + 3c, over the middle of the block.
        consoleWriteCharStrAtt(17, 16 + 3 * c, "\xDB\xDB\xDB", static_cast<uint8_t>(c));
    }
    for (int row = kColorFirstRow; row <= kColorLastRow; ++row) showColorRow(row, normal);

    // Local, unlike the bar rows of the other screens, so this one opens on its first field every
    // time.
    int row = kColorFirstRow, field = 0;
    paintBar(row, kColorFields[field], 2, bar);
    paintExample(row);
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown || key == kKeyLeft || key == kKeyRight) {
            // Taken off while row and field still name the old place; after the steps below they
            // name the new one.
            paintBar(row, kColorFields[field], 2, normal);
            if (key == kKeyDown) row = row == kColorLastRow ? kColorFirstRow : row + 1;
            if (key == kKeyUp) row = row == kColorFirstRow ? kColorLastRow : row - 1;
            if (key == kKeyRight) field = (field + 1) % 3;
            // Adding 2 is one step back modulo 3: from FG, (0 + 2) % 3 = 2, the highlight.
            if (key == kKeyLeft) field = (field + 2) % 3;
            paintBar(row, kColorFields[field], 2, bar);
            // A sideways move stays within one colour pair, so the example is painted again for a
            // new row only.
            if (key == kKeyUp || key == kKeyDown) paintExample(row);
        } else if (key == kKeyF1) {
            showHelp(kHelpColorSetup);
        } else if (isChangeKey(key)) {
            changeColor(row, field, bar);
        } else {
            errorBeep();
        }
    }
    restoreScreenRect(kSlotPopUp);
}

// ---- Protocol Setup ----

constexpr int kProtocolRow = 5;
constexpr int kProtocolCol = 8;
constexpr int kProtocolValueCol = 50;
constexpr int kProtocolBarWidth = 7;
constexpr int kProtocolRows[] = {9, 10, 11, 12, 13, 17, 18, 19, 20, 21};
constexpr int kBUploadsRow = 18;
constexpr int kZmodemAutoRow = 19;
constexpr int kZmodemAutoUploadRow = 20;
constexpr int kIncomingAutoRow = 21;

constexpr auto kProtocolTemplate =
    ScreenTemplate<64, 20>::framed(kDoubleFrame)
        .with(1, 25, "Protocol Setup")
        .withSeparator(2, kDoubleFrame)
        .with(4, 2, "ASCII UPLOADS")
        .with(4, 18, "LF after CR...........:")
        .with(5, 18, "Character pacing......:")
        .with(6, 18, "Carriage return pacing:")
        .with(7, 18, "Turn around character.:")
        .with(8, 18, "View output...........:")
        .withSeparator(10, kDoubleFrame)
        .with(12, 2, "CIS QUICK B")
        .with(12, 18, "Auto transfers........:")
        .with(13, 18, "Uploads without asking:")
        .with(14, 2, "ZMODEM")
        .with(14, 18, "Auto downloads........:")
        .with(15, 18, "Auto uploads..........:")
        .with(16, 2, "INCOMING CALL")
        .with(16, 18, "Auto downloads........:")
        .withSeparator(17, kDoubleFrame)
        .with(18, 2, "[\x18/\x19] Select      [C]hange       [ESC] Exit       [F1] Help");

// Indexed by asciiLineEnd and padded to six characters, so that each text covers the one before
// it.
constexpr std::string_view kLineEndTexts[] = {"Ignore", "Add   ", "Strip "};

int32_t protocolNumber(int row) {
    switch (row) {
        case 10:
            return static_cast<int32_t>(setupRecord.charPacing);
        case 11:
            return static_cast<int32_t>(setupRecord.crPacing);
        default:
            return setupRecord.turnaroundChar;
    }
}

void storeProtocolNumber(int row, uint16_t v) {
    switch (row) {
        case 10:
            // Replaces the low 16 bits and leaves the upper ones as stored. The editor hands over
            // at most 999.
            setupRecord.charPacing = (setupRecord.charPacing & 0xFFFF0000u) | v;
            break;
        case 11:
            setupRecord.crPacing = (setupRecord.crPacing & 0xFFFF0000u) | v;
            break;
        default:
            setupRecord.turnaroundChar = v;
            break;
    }
}

void showProtocolNumber(int row, uint8_t attr) {
    char text[3];
    // Blanks first, so a cell that formatNumber does not fill is written as a blank and not as an
    // uninitialised byte.
    std::memset(text, ' ', sizeof text);
    formatNumber(protocolNumber(row), text, 3, true);
    consoleWriteCharStrAtt(row, kProtocolValueCol, std::string_view(text, 3), attr);
}

std::string_view protocolValue(int row) {
    // Rows 10 to 12 have no case because they hold numbers; passed here, they would fall to the
    // default and show the switch of row 17. Both callers sort them out beforehand.
    switch (row) {
        case 9:
            // The index comes from the record, so it is checked before the lookup; a value above 2
            // shows the first text.
            return setupRecord.asciiLineEnd <= 2 ? kLineEndTexts[setupRecord.asciiLineEnd]
                                                 : kLineEndTexts[0];
        case 13:
            return onOff(setupRecord.asciiViewOutput == 1);
        case kZmodemAutoRow:
            return onOff(zmodemAutoDownload());
        case kBUploadsRow:
            return onOff(bUploadsWithoutAsking());
        case kIncomingAutoRow:
            return onOff(incomingAutoDownloads());
        case kZmodemAutoUploadRow:
            return onOff(zmodemAutoUpload());
        default:
            return onOff(loadSharedByte(setupRecord.cisAutoTransfers) == 1);
    }
}

// A number of up to three digits: the characters up to the first blank or NUL after the first
// one must all be digits, otherwise the edit goes on.
void editProtocolNumber(int row) {
    // The fill below covers three bytes, so the fourth stays NUL and ends the text.
    char text[4] = {};
    std::memset(text, ' ', 3);
    formatNumber(protocolNumber(row), text, 3, true);
    showCursor();
    for (;;) {
        const int n = lineEdit(row, kProtocolValueCol, text, 3, barAttr());
        // ESC and Enter on an emptied field are treated alike: the number is kept and drawn again
        // from the record, over whatever the edit left in the cells.
        if (n == 0) {
            blank(row, kProtocolValueCol, 3, barAttr());
            hideCursor();
            showProtocolNumber(row, barAttr());
            return;
        }
        // The entry 7 gives a count of 1, 45 gives 2 and 120 gives 3. With a blank inside, as in
        // "1 5", the count is 1 and the number stored is 1; a blank in front fails the digit test
        // and beeps.
        int count = 3;
        if (text[1] == ' ' || text[1] == '\0') {
            count = 1;
        } else if (text[2] == ' ' || text[2] == '\0') {
            count = 2;
        }
        if (!allDigits(text, count)) {
            errorBeep();
            continue;
        }
        int v = 0;
        // For 120 the value builds up as 1, 12, 120. Three digits make at most 999, so the
        // narrowing to 16 bits loses nothing.
        for (int i = 0; i < count; ++i) v = v * 10 + (text[i] - '0');
        storeProtocolNumber(row, static_cast<uint16_t>(v));
        hideCursor();
        return;
    }
}

void changeProtocolRow(int row) {
    if (row >= 10 && row <= 12) {
        editProtocolNumber(row);
        return;
    }
    if (row == 9) {
        // Goes round 0, 1, 2 and back to 0: Ignore, Add, Strip.
        setupRecord.asciiLineEnd =
            setupRecord.asciiLineEnd < 2 ? static_cast<uint8_t>(setupRecord.asciiLineEnd + 1) : 0;
    } else if (row == 13) {
        setupRecord.asciiViewOutput ^= 1;
    } else if (row == kZmodemAutoRow) {
        setZmodemAutoDownload(!zmodemAutoDownload());
    } else if (row == kBUploadsRow) {
        setBUploadsWithoutAsking(!bUploadsWithoutAsking());
    } else if (row == kIncomingAutoRow) {
        setIncomingAutoDownloads(!incomingAutoDownloads());
    } else if (row == kZmodemAutoUploadRow) {
        setZmodemAutoUpload(!zmodemAutoUpload());
    } else {
        storeSharedByte(setupRecord.cisAutoTransfers,
                        static_cast<uint8_t>(setupRecord.cisAutoTransfers ^ 1));
    }
    // Reached by the switches, as the number rows have returned above. The text is read back after
    // the change, so it shows the setting now in force.
    consoleWriteCharStrAtt(row, kProtocolValueCol, protocolValue(row), normalAttr());
}

void protocolSetup() {
    openSubMenu(kProtocolRow, kProtocolCol, kProtocolTemplate);
    for (int row : kProtocolRows) {
        if (row >= 10 && row <= 12) {
            showProtocolNumber(row, normalAttr());
        } else {
            consoleWriteCharStrAtt(row, kProtocolValueCol, protocolValue(row), normalAttr());
        }
    }
    paintBar(gProtocolRow, kProtocolValueCol, kProtocolBarWidth, barAttr());
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gProtocolRow, kProtocolValueCol, kProtocolBarWidth, normalAttr());
            gProtocolRow = stepRow(kProtocolRows, static_cast<int>(std::size(kProtocolRows)),
                                   gProtocolRow, key == kKeyDown);
            paintBar(gProtocolRow, kProtocolValueCol, kProtocolBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpProtocolSetup);
        } else if (isChangeKey(key)) {
            changeProtocolRow(gProtocolRow);
        } else {
            errorBeep();
        }
    }
    restoreScreenRect(kSlotPopUp);
}

// ---- Setup Options ----

constexpr int kMainRow = 5;
constexpr int kMainCol = 25;
// One column left of the items, which start at 25 + 8 = 33. Sixteen cells from 32 cover the
// longest, Connect Strings, with a blank before it.
constexpr int kMainBarCol = 32;
constexpr int kMainBarWidth = 16;
constexpr int kMainLastRow = 14;

constexpr auto kMainTemplate = ScreenTemplate<29, 14>::framed(kDoubleFrame)
                                   .with(1, 8, "Setup Options")
                                   .withSeparator(2, kDoubleFrame)
                                   .with(3, 8, "Modem Setup")
                                   .with(4, 8, "Connect Strings")
                                   .with(5, 8, "Terminal Setup")
                                   .with(6, 8, "Path/Hot Keys")
                                   .with(7, 8, "Color Setup")
                                   .with(8, 8, "Protocol Setup")
                                   .with(9, 8, "Save Settings")
                                   .withSeparator(10, kDoubleFrame)
                                   .with(11, 2, "[\x18/\x19] Choose  [CR] Select")
                                   .with(12, 2, "[ESC] Exit    [F1] Help");

void drawMainMenu() {
    drawTemplate(kMainRow, kMainCol, kMainTemplate, normalAttr());
    paintBar(gMainRow, kMainBarCol, kMainBarWidth, barAttr());
}

}  // namespace

std::string toCaretForm(std::string_view bytes) {
    std::string out;
    // Room for the longest result, where every byte becomes two characters.
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<uint8_t>(ch);
        // Codes 1 to 26 become a caret and a capital letter: 13 gives 13 + 64 = 77, so ^M. Other
        // bytes pass unchanged, those from 27 to 31 included.
        if (b >= 1 && b <= 26) {
            out += '^';
            out += static_cast<char>(b + 64);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string fromCaretForm(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A caret needs a character after it; one at the very end is kept as it stands. For ^M the
        // result is 77 - 64 = 13, and the extra step of i skips the letter already used.
        if (text[i] == '^' && i + 1 < text.size()) {
            out += static_cast<char>(static_cast<uint8_t>(text[i + 1]) - 64);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void setupMenu() {
    int cursorRow = 0, cursorCol = 0;
    // A sub-screen can move the cursor, as changeColor does, so its place is noted first and set
    // again on both ways out.
    consoleGetCursorPos(cursorRow, cursorCol);
    hideCursor();
    // The sub-screens save into kSlotPopUp, so they do not overwrite this copy of what lies under
    // the menu.
    saveScreenRect(kSlotTerminal, kMainRow, kMainCol, kMainTemplate.width, kMainTemplate.height);
    drawMainMenu();

    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(gMainRow, kMainBarCol, kMainBarWidth, normalAttr());
            gMainRow = key == kKeyDown ? (gMainRow == kMainLastRow ? kMainFirstRow : gMainRow + 1)
                                       : (gMainRow == kMainFirstRow ? kMainLastRow : gMainRow - 1);
            paintBar(gMainRow, kMainBarCol, kMainBarWidth, barAttr());
        } else if (key == kKeyF1) {
            showHelp(kHelpSetupOptions);
        } else if (key == kKeyEnter) {
            // The cases are screen rows in the order of the template, so a new item needs its case
            // here and a new kMainLastRow.
            switch (gMainRow) {
                case 8:
                    modemSetup();
                    break;
                case 9:
                    connectStrings();
                    break;
                case 10:
                    terminalSettings();
                    break;
                case 11:
                    pathHotKeys();
                    break;
                case 12:
                    colorSetup();
                    // The rectangle that colorSetup put back holds the menu in its old attributes,
                    // so the whole box is drawn again and not just the bar.
                    drawMainMenu();  // in the colours just chosen
                    break;
                case 13:
                    protocolSetup();
                    break;
                default:
                    // Row 14 saves and then closes the menu whatever saveSetup returns. The save
                    // runs with the menu still up, so the screen is put back after any message it
                    // shows.
                    saveSetup();
                    restoreScreenRect(kSlotTerminal);
                    showCursor();
                    consoleSetCursorPos(cursorRow, cursorCol);
                    return;
            }
        } else {
            errorBeep();
        }
    }
    // ESC ends here: changes made in the sub-screens stay in memory, and the file is not written.
    restoreScreenRect(kSlotTerminal);
    showCursor();
    consoleSetCursorPos(cursorRow, cursorCol);
}

// Moves the bars back to their first rows and leaves the settings alone.
void resetSetupMenusState() {
    gMainRow = kMainFirstRow;
    gModemRow = kModemFirstRow;
    gConnectRow = kConnectFirstRow;
    gTerminalRow = kTerminalFirstRow;
    gPathRow = kPathFirstRow;
    gProtocolRow = kProtocolFirstRow;
}

}  // namespace korvante
