#include "setup/line_settings.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/startup.h"
#include "dialer/directory_file.h"
#include "dialer/entry_editor.h"
#include "platform/console/console.h"
#include "platform/keyboard/key_event.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/serial_driver.h"
#include "serial/device_list.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/message_box.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {
namespace {

constexpr int kBoxRow = 2;
constexpr int kBoxCol = 12;
constexpr int kBoxWidth = 51;
constexpr int kBoxHeight = 18;

constexpr int kTitleRow = 4;
constexpr int kTitleCol = 28;
constexpr std::string_view kTitle = ">>> SETTINGS MENU <<<";
constexpr int kKeyRowsRow = 16;
constexpr int kKeyRowsCol = 15;
constexpr std::string_view kKeyRows[2] = {
    "[\x18/\x19/\x1B/\x1A] Move cursor  [CR] Select  [ESC] Exit",
    "[S] Save to disk                    [F1]  Help",
};

// The table's frame: double lines above and below the column heads and below the choices, and a
// vertical line between the categories from the heads down to the bottom line. The vertical lines
// stand where no cursor or mark span reaches.
constexpr int kHeadsTopRow = 6;
constexpr int kHeadsRow = 7;
constexpr int kHeadsBottomRow = 8;
constexpr int kTableBottomRow = 14;
constexpr std::array<int, 4> kDividerCols = {29, 38, 46, 53};

struct Head {
    int col;
    std::string_view text;
};
constexpr Head kHeads[] = {
    {16, "Baud Rate"}, {31, "Parity"}, {41, "Stop"}, {48, "Data"}, {56, "Port"},
};

constexpr int kFirstChoiceRow = 10;  // row index 1; the choices are on rows 10 to 12
constexpr int kSpanWidth = 6;        // cursor and marks

struct Choice {
    int col;
    std::string_view text;
};

// One category of the grid. The field holds the screen row of the chosen value, 0 for none.
struct Category {
    int cursorCol;
    int markCol;
    int rows;  // choice rows from row 10: the data bits have two
    uint8_t SetupRecord::*field;
    Choice choices[4];
};

constexpr int kBaudLow = 0;
constexpr int kBaudHigh = 1;
constexpr int kCategoryCount = 6;

constexpr Category kCategories[kCategoryCount] = {
    {15, 14, 3, &SetupRecord::baudRowLow, {{17, "300"}, {16, "1200"}, {16, "2400"}}},
    // Its fourth row is the faster speeds' cell, drawn as the rate in force shows it.
    {22, 22, 4, &SetupRecord::baudRowHigh, {{23, "4800"}, {23, "9600"}, {22, "19200"}, {}}},
    {32, 32, 3, &SetupRecord::parityRow, {{33, "NONE"}, {33, "ODD"}, {33, "EVEN"}}},
    {40, 40, 3, &SetupRecord::stopBitsRow, {{43, "1"}, {42, "1.5"}, {43, "2"}}},
    {47, 47, 2, &SetupRecord::dataBitsRow, {{50, "7"}, {50, "8"}, {}}},
    {55, 55, 3, &SetupRecord::portRow, {{56, "COM1"}, {56, "COM2"}, {56, "COM3"}}},
};

// A choice of the first baud column is taken off over 8 cells: the mark drawn on opening starts
// at its mark column, one drawn by Enter at its cursor column.
constexpr int kBaudLowClearCol = 13;
constexpr int kBaudLowClearWidth = 8;

constexpr auto kGrid = [] {
    using Grid = ScreenTemplate<kBoxWidth, kBoxHeight>;
    auto at = [](const Grid& t, int row, int col, std::string_view text) {
        return t.with(row - kBoxRow, col - kBoxCol, text);
    };
    Grid t = Grid::framed(kDoubleFrame)
                 .withSeparator(kHeadsTopRow - kBoxRow, kDoubleFrame)
                 .withSeparator(kHeadsBottomRow - kBoxRow, kDoubleFrame)
                 .withSeparator(kTableBottomRow - kBoxRow, kDoubleFrame);
    for (int col : kDividerCols) {
        t = at(t, kHeadsTopRow, col, "\xCB");
        t = at(t, kHeadsBottomRow, col, "\xCE");
        t = at(t, kTableBottomRow, col, "\xCA");
        t = at(t, kHeadsRow, col, "\xBA");
        for (int row = kHeadsBottomRow + 1; row < kTableBottomRow; ++row) {
            t = at(t, row, col, "\xBA");
        }
    }
    for (const Head& h : kHeads) t = at(t, kHeadsRow, h.col, h.text);
    for (const Category& c : kCategories) {
        for (int i = 0; i < c.rows; ++i) {
            if (!c.choices[i].text.empty())
                t = at(t, kFirstChoiceRow + i, c.choices[i].col, c.choices[i].text);
        }
    }
    return t;
}();

// The faster speeds' cell: "Faster" until one of them (or any rate the grid does not show) is
// chosen, then that rate, right-aligned in the cursor's six cells.
constexpr int kFasterCol = 22;
constexpr std::string_view kFasterLabel = "Faster";

std::string fasterCellText(uint32_t rate) {
    if (rate == 0) return std::string(kFasterLabel);
    std::string text = rate <= 999999 ? std::to_string(rate) : shortRateText(rate);
    return std::string(kFasterLabel.size() - text.size(), ' ') + text;
}

void drawFasterCell(uint32_t rate, uint8_t attr) {
    platform::consoleWriteCharStrAtt(kFasterSpeedsRow, kFasterCol, fasterCellText(rate), attr);
}

// Scan codes: every key but S is told by its scan code, so the keypad's arrows work whatever
// NumLock says.
constexpr uint8_t kScanEsc = 0x01;
constexpr uint8_t kScanEnter = 0x1C;
constexpr uint8_t kScanF1 = 0x3B;
constexpr uint8_t kScanUp = 0x48;
constexpr uint8_t kScanLeft = 0x4B;
constexpr uint8_t kScanRight = 0x4D;
constexpr uint8_t kScanDown = 0x50;

// This screen's page of the help viewer.
constexpr int kHelpTopic = 15;

uint8_t swapHalves(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

bool isChoiceRow(const Category& c, int row) {
    return row >= kFirstChoiceRow && row < kFirstChoiceRow + c.rows;
}

// Paints a span over the choice of `c` on `row`; a row the grid does not have (a damaged setup
// file) paints nothing, so nothing outside the choices is ever coloured.
void paintChoice(const Category& c, int row, int col, int width, uint8_t attr) {
    if (isChoiceRow(c, row)) platform::consoleWriteNAttr(row, col, attr, width);
}

// The cursor shows every cell under it with its attribute's halves exchanged.
void paintCursor(int row, int col) {
    for (int i = 0; i < kSpanWidth; ++i) {
        const uint8_t attr = platform::consoleCellAt(row, col + i).attr;
        platform::consoleWriteNAttr(row, col + i, swapHalves(attr), 1);
    }
}

void takeCursorOff(int row, int col, uint8_t normal) {
    for (int i = 0; i < kSpanWidth; ++i) {
        const uint8_t attr = platform::consoleCellAt(row, col + i).attr;
        const uint8_t back = static_cast<uint8_t>(swapHalves(attr) | (normal & 0xF0));
        platform::consoleWriteNAttr(row, col + i, back, 1);
    }
}

// Enter: the value under the cursor becomes its category's choice. The two baud columns hold one
// choice between them, so a baud choice takes the mark off whichever of them had it.
void choose(int category, int row, uint8_t normal, uint8_t highlight) {
    const Category& c = kCategories[category];
    if (category == kBaudLow || category == kBaudHigh) {
        const Category& low = kCategories[kBaudLow];
        const Category& high = kCategories[kBaudHigh];
        paintChoice(low, setupRecord.baudRowLow, kBaudLowClearCol, kBaudLowClearWidth, normal);
        paintChoice(high, setupRecord.baudRowHigh, high.markCol, kSpanWidth, normal);
        setupRecord.baudRowLow = 0;
        setupRecord.baudRowHigh = 0;
    } else {
        paintChoice(c, setupRecord.*c.field, c.cursorCol, kSpanWidth, normal);
    }
    platform::consoleWriteNAttr(row, c.cursorCol, swapHalves(highlight), kSpanWidth);
    setupRecord.*c.field = static_cast<uint8_t>(row);
}

// The next category to the left or right, with wrap-around, passing over those without the
// cursor's row (the data bits have no third row, only the second baud column has a fourth); on a
// row that no other category has, the cursor stays.
int nextCategory(int category, int step, int rowIndex) {
    int next = category;
    do {
        next = (next + step + kCategoryCount) % kCategoryCount;
    } while (next != category && kCategories[next].rows <= rowIndex);
    return next;
}

uint32_t baudRateFromRows(uint32_t fasterRate) {
    switch (setupRecord.baudRowLow) {
        case 0:
            break;
        case 10:
            return 300;
        case 11:
            return 1200;
        default:
            return 2400;
    }
    switch (setupRecord.baudRowHigh) {
        case 10:
            return 4800;
        case 11:
            return 9600;
        case kFasterSpeedsRow:
            if (fasterRate != 0) return fasterRate;
            return 19200;
        default:
            return 19200;
    }
}

// Shown on the free row under the key rows when adapters are plugged in.
constexpr int kDevicesHintRow = kKeyRowsRow + 2;
constexpr std::string_view kDevicesHint = "[D] Serial adapter for the port";
constexpr int kPickerRow = 5;

char portDigitOfRow(uint8_t row) {
    return row == 10 ? '1' : row == 11 ? '2' : '3';
}

// D: the adapters plugged in, over the grid; a letter makes one the device of the port marked
// in the grid. True when one was picked. No adapter: a beep, as for any key without a use.
bool pickAdapter(uint8_t normal, uint8_t highlight) {
    const std::vector<platform::SerialDeviceEntry> devices = listedDevices();
    if (devices.empty()) {
        errorBeep();
        return false;
    }
    const char digit = portDigitOfRow(setupRecord.portRow);
    saveScreenRect(kSlotPopUp, kPickerRow, kDeviceListCol, kDeviceListWidth,
                   deviceListHeight(devices.size()));
    drawDeviceList(kPickerRow,
                   std::string("Serial adapter for COM") + digit + ": its letter, or ESC", devices,
                   normal, highlight);
    int picked = -1;
    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        picked = deviceForKey(key, devices.size());
        if (picked >= 0) break;
        errorBeep();
    }
    restoreScreenRect(kSlotPopUp);
    if (picked < 0) return false;
    platform::setComDevice(digit - '0', devices[static_cast<size_t>(picked)].path);
    return true;
}

// 10, 11, anything else: 0, 1, 2 (parity none, odd, even; one, one and a half, two stop bits).
uint8_t valueOfRow(uint8_t row) {
    return row == 10 ? 0 : row == 11 ? 1 : 2;
}

// The parity of its row; mark and space (rows 13 and 14, which the grid does not show, set by
// --line) stay as they are.
uint8_t parityOfRow(uint8_t row) {
    return row == 13 || row == 14 ? static_cast<uint8_t>(row - 10) : valueOfRow(row);
}

// The data bits of their row; 5 and 6 (rows 8 and 9, set by --line) stay as they are.
uint8_t dataBitsOfRow(uint8_t row) {
    if (row == 8 || row == 9) return static_cast<uint8_t>(row - 3);
    return row == 10 ? 7 : 8;
}

}  // namespace

void lineSettings() {
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    bool save = false;
    hideCursor();
    saveScreenRect(kSlotTerminal, kBoxRow, kBoxCol, kBoxWidth, kBoxHeight);
    drawTemplate(kBoxRow, kBoxCol, kGrid, normal);
    platform::consoleWriteCharStrAtt(kTitleRow, kTitleCol, kTitle, normal);
    for (int i = 0; i < 2; ++i) {
        platform::consoleWriteCharStrAtt(kKeyRowsRow + i, kKeyRowsCol, kKeyRows[i], normal);
    }
    if (!listedDevices().empty())
        platform::consoleWriteCharStrAtt(kDevicesHintRow, kKeyRowsCol, kDevicesHint, normal);
    // The faster speeds' rate: the one in force when its cell holds the choice.
    uint32_t fasterRate = setupRecord.baudRowHigh == kFasterSpeedsRow ? lineRate(setupRecord) : 0;
    drawFasterCell(fasterRate, normal);
    for (const Category& c : kCategories) {
        paintChoice(c, setupRecord.*c.field, c.markCol, kSpanWidth, highlight);
    }
    const uint8_t portRowOnEntry = setupRecord.portRow;
    bool adapterPicked = false;

    int category = 0;
    int rowIndex = 0;
    auto cursorRow = [&] { return kFirstChoiceRow + rowIndex; };
    auto cursorCol = [&] { return kCategories[category].cursorCol; };
    paintCursor(cursorRow(), cursorCol());

    for (;;) {
        const int code = readKey();
        if (code == 'S' || code == 's') {
            save = true;
            break;
        }
        if (code == 'D' || code == 'd') {
            adapterPicked = pickAdapter(normal, highlight) || adapterPicked;
            continue;
        }
        const platform::KeyEvent key = currentKeyEvent();
        const uint8_t scan = key.scanCode;
        if (scan == kScanEsc) break;
        // The keypad's Enter has a scan code of its own.
        if (scan == kScanEnter || (scan == platform::kScanKeypadEnter && key.charCode == '\r')) {
            if (category == kBaudHigh && cursorRow() == kFasterSpeedsRow) {
                // The faster speeds are a list of their own; ESC there chooses nothing.
                const int chosen =
                    ChooseFromList(ChoiceList::FasterBaud, static_cast<int>(fasterRate));
                if (chosen < 0) continue;
                fasterRate = static_cast<uint32_t>(chosen);
                drawFasterCell(fasterRate, normal);
            }
            choose(category, cursorRow(), normal, highlight);
        } else if (scan == kScanLeft || scan == kScanRight) {
            takeCursorOff(cursorRow(), cursorCol(), normal);
            category = nextCategory(category, scan == kScanLeft ? -1 : 1, rowIndex);
            paintCursor(cursorRow(), cursorCol());
        } else if (scan == kScanUp || scan == kScanDown) {
            takeCursorOff(cursorRow(), cursorCol(), normal);
            const int rows = kCategories[category].rows;
            rowIndex = (rowIndex + (scan == kScanUp ? rows - 1 : 1)) % rows;
            paintCursor(cursorRow(), cursorCol());
        } else if (scan == kScanF1) {
            showHelp(kHelpTopic);
        } else {
            errorBeep();
        }
    }

    restoreScreenRect(kSlotTerminal);
    // A port whose device went away is opened again even when its row stayed: the adapter may
    // be back, and the port cannot be used as it is.
    // So is one whose port was given another adapter.
    const bool portChanged = setupRecord.portRow != portRowOnEntry || adapterPicked;
    if ((portChanged || platform::portDeviceGone(portHandle)) && reopenPort() == 255)
        shutdownSequence();
    const uint32_t rate = baudRateFromRows(fasterRate);
    setLineRate(setupRecord, rate);
    if (setBaudRate() != platform::kSerialOk) messageBox(refusedRateText(rate), 2);
    setupRecord.parity = parityOfRow(setupRecord.parityRow);
    setupRecord.stopBits = valueOfRow(setupRecord.stopBitsRow);
    setupRecord.dataBits = dataBitsOfRow(setupRecord.dataBitsRow);
    setLineControl();
    showCursor();
    if (save) saveSetup();
}

}  // namespace korvante
