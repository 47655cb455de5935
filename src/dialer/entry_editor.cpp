#include "dialer/entry_editor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "dialer/directory_file.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/number_format.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {

namespace {

constexpr int kFormRow = 5;
constexpr int kFormCol = 5;
constexpr int kValueCol = 12;

// Rows inside the form's window, counted from its top border as row 0. The title is on row 1 and
// the separator on row 2; with a height of 11 the script on row 9 is the last row above the bottom
// border.
enum FormRow : int {
    kNameRow = 3,
    kNumberRow = 4,
    kBaudRow = 5,
    kParityRow = 6,
    kDataRow = 7,
    kStopRow = 8,
    kScriptRow = 9,
};

// One line of a list and the value stored for it. The two can differ: the stop code '0' stands
// behind the line "  1", and '1' behind "1.5".
struct Choice {
    std::string_view line;
    int value;
};

// The size includes the border: six baud lines of 5 characters need width 7 and height 8. A line
// added to a list must raise both count and height, and the lines of one list must be equally
// long.
struct ChoiceWindow {
    int width;
    int height;
    int row;
    int col;
    const Choice* choices;
    int count;
};

constexpr Choice kBaudChoices[] = {{"   300", 300},    {"  1200", 1200},   {"  2400", 2400},
                                   {"  4800", 4800},   {"  9600", 9600},   {" 19200", 19200},
                                   {" 38400", 38400},  {" 57600", 57600},  {"115200", 115200},
                                   {"230400", 230400}, {"460800", 460800}, {"921600", 921600}};
constexpr int kBaudChoiceCount = static_cast<int>(std::size(kBaudChoices));
// The line-settings grid's own rows end at 19200; the rest of the list is its faster speeds.
constexpr int kFirstFasterChoice = 6;
constexpr int kFasterChoiceCount = kBaudChoiceCount - kFirstFasterChoice;
// The speed field of the form: the longest speed of the list.
constexpr int kBaudWidth = 6;
constexpr Choice kParityChoices[] = {{"NONE", 'N'}, {"EVEN", 'E'}, {"ODD ", 'O'}};
constexpr Choice kDataChoices[] = {{"7", '7'}, {"8", '8'}};
constexpr Choice kStopChoices[] = {{"  1", '0'}, {"1.5", '1'}, {"  2", '2'}};

ChoiceWindow choiceWindow(ChoiceList list) {
    switch (list) {
        case ChoiceList::Baud:
            return {8, kBaudChoiceCount + 2, 7, 43, kBaudChoices, kBaudChoiceCount};
        case ChoiceList::Parity:
            return {6, 5, 10, 44, kParityChoices, 3};
        case ChoiceList::DataBits:
            return {3, 4, 11, 47, kDataChoices, 2};
        case ChoiceList::FasterBaud:
            // Below the grid's "Faster" cell (row 13, columns 22 to 27).
            return {8,
                    kFasterChoiceCount + 2,
                    14,
                    21,
                    kBaudChoices + kFirstFasterChoice,
                    kFasterChoiceCount};
        case ChoiceList::StopBits:
            break;
    }
    return {5, 5, 10, 45, kStopChoices, 3};
}

// Exchanges foreground and background for the highlight: 0x1F becomes 0xF1. The cast drops the
// bits shifted above the low byte.
uint8_t swapHalves(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

// The stop bits as the form shows them.
std::string_view stopText(char code) {
    switch (code) {
        case '1':
            return "1.5";
        case '2':
            return "2  ";
        default:
            return "1  ";
    }
}

std::string baudText(uint32_t baud) {
    std::string text = std::to_string(baud);
    text.resize(std::max<std::size_t>(text.size(), kBaudWidth), ' ');
    return text;
}

// A blank-padded field as editable text: the padding is not part of it.
std::string trimRight(std::string_view text) {
    std::size_t end = text.find('\0');
    // The text ends at the first NUL, if there is one, and blanks are dropped only before that
    // point. A field of nothing but blanks gives an empty string.
    if (end == std::string_view::npos) end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    return std::string(text.substr(0, end));
}

// Drops leading blanks and anything from the first NUL on; trailing blanks stay, so the number
// gets a trimRight after editing.
std::string trimLeft(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    std::string s(text.substr(start));
    const std::size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// Stores text into a fixed field, blank-filled on the right.
template <std::size_t N>
void storePadded(char (&field)[N], std::string_view text) {
    // The fill comes first so that a shorter text leaves no remains of the old one. Text longer
    // than N is cut, and no terminator is added.
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

// Edits text in the form's field; false when the user pressed ESC.
bool editField(int row, int width, std::string& text, uint8_t attr) {
    // The zeroed buffer keeps the copied text terminated. The width must not exceed kLineEditMax,
    // and longer text is cut to it before editing.
    char buffer[kLineEditMax + 1] = {};
    std::memcpy(buffer, text.data(),
                text.size() < static_cast<std::size_t>(width) ? text.size()
                                                              : static_cast<std::size_t>(width));
    // The line editor gets screen positions, unlike the window calls, so the form's origin is
    // added: the name on form row 3 is edited at row 8, column 17.
    const int length = lineEdit(kFormRow + row, kFormCol + kValueCol, buffer, width, attr);
    // lineEdit gives 0 both for ESC and for CR on an emptied field: the key tells them apart.
    if (length == 0 && keyCodeOf(currentKeyEvent()) == kKeyEsc) return false;
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

}  // namespace

// Every value in the lists is positive, so -1 cannot be mistaken for a choice.
int ChooseFromList(ChoiceList list, int current) {
    const ChoiceWindow cw = choiceWindow(list);
    Window* w = windowCreate(cw.row, cw.col, cw.width, cw.height);
    if (w == nullptr) return -1;
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = swapHalves(normal);
    w->borderAttr = normal;
    w->textAttr = normal;
    windowFrame(w);
    // Stays 0 when no line matches, so an entry with an unlisted value opens on the first line.
    int selected = 0;
    for (int i = 0; i < cw.count; ++i) {
        windowPrint(w, 1 + i, 1, cw.choices[i].line);
        if (cw.choices[i].value == current) selected = i;
    }
    // The first line's length serves for all of them, since the lines of a list are padded to one
    // width.
    const int lineWidth = static_cast<int>(cw.choices[0].line.size());
    windowShow(w);
    windowPaint(w, 1 + selected, 1, lineWidth, highlight);

    int result = -1;
    for (;;) {
        const int key = readKey();
        if (key == kKeyEnter) {
            result = cw.choices[selected].value;
            break;
        }
        if (key == kKeyEsc) break;
        if (key != kKeyUp && key != kKeyDown) continue;
        windowPaint(w, 1 + selected, 1, lineWidth, normal);
        // Adding count - 1 moves up without going negative: with six lines, Up from 0 gives 5 % 6
        // = 5, and Down from 5 gives 6 % 6 = 0.
        selected =
            key == kKeyDown ? (selected + 1) % cw.count : (selected + cw.count - 1) % cw.count;
        windowPaint(w, 1 + selected, 1, lineWidth, highlight);
    }
    windowClose(w);
    return result;
}

void EditEntry(int n) {
    if (n < 1 || n > ManualDialSlot) return;
    DirectoryEntry e = directoryEntry(n);

    Window* w = windowCreate(kFormRow, kFormCol, 45, 11);
    if (w == nullptr) {
        errorBeep();
        return;
    }
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = swapHalves(normal);
    w->borderAttr = normal;
    w->textAttr = normal;
    windowFrame(w);
    windowSeparator(w, 2);
    windowPrint(w, 1, 13, "Edit Entry");
    windowPrint(w, kNameRow, 3, "  NAME :");
    windowPrint(w, kNumberRow, 1, "NUMBER :");
    windowPrint(w, kBaudRow, 1, "  BAUD :");
    windowPrint(w, kParityRow, 1, "PARITY :");
    windowPrint(w, kDataRow, 1, "  DATA :");
    windowPrint(w, kStopRow, 1, "  STOP :");
    windowPrint(w, kScriptRow, 1, "SCRIPT :");
    windowPrint(w, kNumberRow, kValueCol, trimLeft(std::string_view(e.number, sizeof e.number)));
    windowPrint(w, kBaudRow, kValueCol, baudText(entryRate(e)));
    windowPrint(w, kParityRow, kValueCol, std::string_view(&e.parityLetter, 1));
    windowPrint(w, kDataRow, kValueCol, std::string_view(&e.dataBitsChar, 1));
    windowPrint(w, kStopRow, kValueCol, stopText(e.stopCode));
    windowPrint(w, kScriptRow, kValueCol, trimRight(std::string_view(e.script, sizeof e.script)));
    windowShow(w);

    auto abandon = [&] {
        hideCursor();
        windowClose(w);
    };

    showCursor();
    std::string name = trimRight(std::string_view(e.name, sizeof e.name));
    if (!editField(kNameRow, 30, name, highlight)) return abandon();
    storePadded(e.name, name);
    windowPaint(w, kNameRow, kValueCol, 30, normal);

    std::string number = trimLeft(std::string_view(e.number, sizeof e.number));
    if (!editField(kNumberRow, 15, number, highlight)) return abandon();
    hideCursor();
    // Right-justified: trailing blanks move to the front, blanks inside stay.
    const std::string digits = trimRight(number);
    std::memset(e.number, ' ', sizeof e.number);
    std::memcpy(e.number + sizeof e.number - digits.size(), digits.data(), digits.size());
    windowPaint(w, kNumberRow, kValueCol, 15, normal);
    if (digits.empty()) return abandon();

    // Each list field is highlighted while its list is open and shows the new value after.
    struct ListField {
        ChoiceList list;
        int row;
        int width;
    };
    const ListField fields[] = {{ChoiceList::Baud, kBaudRow, kBaudWidth},
                                {ChoiceList::Parity, kParityRow, 1},
                                {ChoiceList::DataBits, kDataRow, 1},
                                {ChoiceList::StopBits, kStopRow, 3}};
    for (const ListField& f : fields) {
        windowPaint(w, f.row, kValueCol, f.width, highlight);
        int current = 0;
        switch (f.list) {
            case ChoiceList::Baud:
            case ChoiceList::FasterBaud:
                current = static_cast<int>(entryRate(e));
                break;
            case ChoiceList::Parity:
                current = e.parityLetter;
                break;
            case ChoiceList::DataBits:
                current = e.dataBitsChar;
                break;
            case ChoiceList::StopBits:
                current = e.stopCode;
                break;
        }
        const int chosen = ChooseFromList(f.list, current);
        if (chosen < 0) return abandon();
        std::string shown;
        switch (f.list) {
            case ChoiceList::Baud:
            case ChoiceList::FasterBaud:
                setEntryRate(e, static_cast<uint32_t>(chosen));  // every rate of the list fits
                shown = baudText(entryRate(e));
                break;
            case ChoiceList::Parity:
                e.parityLetter = static_cast<char>(chosen);
                shown.assign(1, e.parityLetter);
                break;
            case ChoiceList::DataBits:
                e.dataBitsChar = static_cast<char>(chosen);
                shown.assign(1, e.dataBitsChar);
                break;
            case ChoiceList::StopBits:
                e.stopCode = static_cast<char>(chosen);
                shown = stopText(e.stopCode);
                break;
        }
        windowPrint(w, f.row, kValueCol, shown);
        windowPaint(w, f.row, kValueCol, f.width, normal);
    }

    showCursor();
    std::string script = trimRight(std::string_view(e.script, sizeof e.script));
    // ESC here keeps the script the entry had; the rest of the edit stands.
    if (editField(kScriptRow, 8, script, highlight)) storePadded(e.script, script);
    e.scriptEnd = 0;
    hideCursor();

    e.inUse = 1;
    directoryEntry(n) = e;
    if (n <= kDirectoryEntries) directoryModified = 1;
    windowClose(w);
    hideCursor();
}

}  // namespace korvante
