#include "macros/macros.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "dialer/directory_file.h"
#include "macros/script_launch.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {

KeyMacroSet keyMacros{};
ScriptMacroSet scriptMacros{};
std::string macroFileName{kDefaultKeyMacroFile};
std::string scriptMacroFileName{kDefaultScriptMacroFile};
int macroSelection = 0;
int scriptMacroSelection = 0;

namespace {

constexpr uint32_t kTildePauseMs = 1000;

// Help topics of the two menus.
constexpr int kHelpKeyMacros = 12;
constexpr int kHelpScriptMacros = 14;

void showMenuHelp(int topic) {
    showHelp(topic);
}

// The menu window and the rows and columns inside it.
constexpr int kMenuRow = 1;
constexpr int kMenuCol = 1;
constexpr int kMenuWidth = 78;
constexpr int kMenuHeight = 22;
constexpr int kTitleRow = 1;
constexpr int kTitleCol = 32;
constexpr int kHelpCol = 68;
constexpr int kFirstSlotRow = 4;
constexpr int kLabelCol = 5;
constexpr int kSlotBlanks = 51;
constexpr int kBarWidth = 60;
constexpr int kFileRow = 18;
constexpr int kFileLabelCol = 3;
constexpr int kKeysRow = 19;
constexpr int kSpecialRow = 20;
constexpr int kKeysCol = 3;
constexpr std::string_view kKeysText =
    "[\x18\x19] select    [C]hange entry    [L]oad menu    [S]ave menu    [ESC] quit";
constexpr std::string_view kSpecialText = "Special Characters:  ~ pause   ^ control code";

// The file-name prompt of L and S.
constexpr int kPromptRow = 5;
constexpr int kPromptCol = 3;
constexpr int kPromptWidth = 75;
constexpr int kPromptHeight = 3;

// What tells the two menus apart.
struct MenuLayout {
    std::string_view title;
    std::string_view fileLabel;
    int fileNameCol;
    int fileNameBlanks;
    std::string_view labelPrefix;  // before the key's number
    int textCol;                   // slot texts and the bar
    int helpTopic;
    int promptInputCol;
    std::string_view notThisKind;
    std::string_view cannotOpen;
    std::string_view cannotSave;
};

constexpr MenuLayout kKeyboardLayout{
    .title = "Macro Strings",
    .fileLabel = "Current Macro File:",
    .fileNameCol = 23,
    .fileNameBlanks = 51,
    .labelPrefix = "F",
    .textCol = 11,
    .helpTopic = kHelpKeyMacros,
    .promptInputCol = 11,
    .notThisKind = "Not a macro file",
    .cannotOpen = "Unable to open macro file",
    .cannotSave = "Unable to access file",
};

constexpr MenuLayout kScriptLayout{
    .title = "Script Macro Strings",
    .fileLabel = "Current Script Macro File:",
    .fileNameCol = 30,
    .fileNameBlanks = 47,
    .labelPrefix = "Alt-F",
    .textCol = 15,
    .helpTopic = kHelpScriptMacros,
    .promptInputCol = 12,
    .notThisKind = " Not a script macro file ",
    .cannotOpen = " Unable to open script macro file ",
    .cannotSave = " Unable to access file ",
};

// One set as the commands see it, whichever kind it is.
struct SetView {
    void* bytes;
    std::size_t size;
    char* header;
    std::size_t headerBytes;
    std::string_view headerText;
    char (*slots)[kMacroSlotBytes];
    std::string* fileName;
    int* selection;
};

const MenuLayout& layoutOf(MacroKind kind) {
    return kind == MacroKind::Keyboard ? kKeyboardLayout : kScriptLayout;
}

SetView setOf(MacroKind kind) {
    if (kind == MacroKind::Keyboard) {
        return {.bytes = &keyMacros,
                .size = sizeof keyMacros,
                .header = keyMacros.header,
                .headerBytes = sizeof keyMacros.header,
                .headerText = kKeyMacroHeader,
                .slots = keyMacros.slots,
                .fileName = &macroFileName,
                .selection = &macroSelection};
    }
    return {.bytes = &scriptMacros,
            .size = sizeof scriptMacros,
            .header = scriptMacros.header,
            .headerBytes = sizeof scriptMacros.header,
            .headerText = kScriptMacroHeader,
            .slots = scriptMacros.slots,
            .fileName = &scriptMacroFileName,
            .selection = &scriptMacroSelection};
}

// A slot's text: up to its 0 byte, never beyond its 50 bytes (a file may fill a slot).
std::string_view slotText(const char* slot) {
    return std::string_view(slot, strnlen(slot, kMacroSlotBytes));
}

uint8_t swapNibbles(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

// Written on the main thread, read by tests on theirs.
std::atomic<int> g_lastKeyMacroSlot{-1};
std::atomic<int> g_lastScriptMacroScan{-1};

std::mutex g_pauseHookMutex;
std::function<void(uint32_t)> g_pauseHook;

void macroPause() {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(g_pauseHookMutex);
        hook = g_pauseHook;
    }
    if (hook) {
        hook(kTildePauseMs);
    } else {
        platform::sleepMs(kTildePauseMs);
    }
}

// One byte of a macro: shown first in half duplex, then written alone under the lock, so it
// never lands inside another writer's multi-byte write.
void sendMacroByte(uint8_t b) {
    if (loadSharedByte(setupRecord.halfDuplex) != 0) {
        platform::consoleWriteTTY(std::string_view(reinterpret_cast<const char*>(&b), 1));
    }
    portWriteLock.request();
    uint16_t written = 0;
    platform::portWrite(portHandle, &b, 1, written);
    portWriteLock.clear();
}

// A name for a field of `width` cells: whole when it fits, else its end after "...".
std::string nameForField(const std::string& name, std::size_t width) {
    if (name.size() <= width) return name;
    return "..." + name.substr(name.size() - (width - 3));
}

// The name S starts from. A full path longer than the field would be edited as its first 49
// characters, and Enter would then save under a cut name: it is offered relative to the current
// directory when that fits, otherwise the field starts empty.
std::string offeredName(const std::string& name) {
    if (name.size() <= static_cast<std::size_t>(kMacroTextMax)) return name;
    const std::string current = platform::currentDirectory();
    if (!current.empty() && !name.empty() && name[0] == '/') {
        const std::string relative =
            std::filesystem::path(name).lexically_relative(current).generic_string();
        if (!relative.empty() && relative.size() <= static_cast<std::size_t>(kMacroTextMax)) {
            return relative;
        }
    }
    return {};
}

// The prompt window of L and S: "Filename: " and the name typed into buffer (room for 50
// bytes), starting from its contents when `edit`, empty otherwise. The length typed; 0 when
// nothing was (ESC, or Enter on an empty field).
int askFileName(const MenuLayout& layout, char* buffer, bool edit) {
    Window* w = windowCreate(kPromptRow, kPromptCol, kPromptWidth, kPromptHeight);
    if (w == nullptr) {
        errorBeep();
        return 0;
    }
    const ColorPair colors{loadSharedByte(setupRecord.popupColors.normal),
                           loadSharedByte(setupRecord.popupColors.highlight)};
    w->borderAttr = colors.normal;
    w->textAttr = colors.normal;
    windowFrame(w);
    windowPrint(w, 1, 2, "Filename: ");
    windowShow(w);
    showCursor();
    const int row = kPromptRow + 1;
    const int col = kPromptCol + layout.promptInputCol;
    const int length = edit ? lineEdit(row, col, buffer, kMacroTextMax, colors.highlight)
                            : promptLine(row, col, buffer, kMacroTextMax, colors.highlight);
    hideCursor();
    windowClose(w);
    return length;
}

// The open menu: its window, what it shows and its colours.
class MenuScreen {
  public:
    explicit MenuScreen(MacroKind kind) : layout_(layoutOf(kind)), set_(setOf(kind)) {
        normal_ = loadSharedByte(setupRecord.macroColors.normal);
        bar_ = swapNibbles(normal_);
        int& sel = *set_.selection;
        if (sel < 0 || sel >= kMacroSlots) sel = 0;
    }

    bool open() {
        w_ = windowCreate(kMenuRow, kMenuCol, kMenuWidth, kMenuHeight);
        if (w_ == nullptr) return false;
        w_->borderAttr = normal_;
        w_->textAttr = normal_;
        windowFrame(w_);
        windowSeparator(w_, 2);
        windowSeparator(w_, 17);
        windowPrint(w_, kTitleRow, kTitleCol, layout_.title);
        windowPrint(w_, kTitleRow, kHelpCol, "F1 - HELP");
        for (int k = 0; k < kMacroSlots; ++k) {
            std::string label(layout_.labelPrefix);
            std::string number = std::to_string(k + 1);
            number.resize(3, ' ');
            label += number + ":";
            windowPrint(w_, kFirstSlotRow + k, kLabelCol, label);
        }
        windowPrint(w_, kFileRow, kFileLabelCol, layout_.fileLabel);
        windowPrint(w_, kKeysRow, kKeysCol, kKeysText);
        windowPrint(w_, kSpecialRow, kKeysCol, kSpecialText);
        drawContents();
        windowShow(w_);
        paintBar(bar_);
        return true;
    }

    void close() {
        windowClose(w_);
        w_ = nullptr;
    }

    // Every slot, the file name and the bar, as the set is now.
    void drawContents() {
        for (int k = 0; k < kMacroSlots; ++k) drawSlot(k);
        const auto width = static_cast<std::size_t>(layout_.fileNameBlanks);
        windowPrint(w_, kFileRow, layout_.fileNameCol, std::string(width, ' '));
        windowPrint(w_, kFileRow, layout_.fileNameCol, nameForField(*set_.fileName, width));
        paintBar(bar_);
    }

    void drawSlot(int k) {
        windowPrint(w_, kFirstSlotRow + k, layout_.textCol, std::string(kSlotBlanks, ' '));
        windowPrint(w_, kFirstSlotRow + k, layout_.textCol, slotText(set_.slots[k]));
    }

    void move(int step) {
        int& sel = *set_.selection;
        paintBar(normal_);
        sel = (sel + step + kMacroSlots) % kMacroSlots;
        paintBar(bar_);
    }

    // C: the selected slot edited in place; it counts at once, and is stored only by S.
    void editSelected() {
        const int sel = *set_.selection;
        showCursor();
        lineEdit(kMenuRow + kFirstSlotRow + sel, kMenuCol + layout_.textCol, set_.slots[sel],
                 kMacroTextMax, bar_);
        hideCursor();
        // Drawn again whatever the outcome: after ESC the field shows the text it had, and a
        // 50-character slot from a file, edited as its first 49, loses its last cell.
        drawSlot(sel);
        paintBar(bar_);
    }

  private:
    void paintBar(uint8_t attr) {
        windowPaint(w_, kFirstSlotRow + *set_.selection, layout_.textCol, kBarWidth, attr);
    }

    const MenuLayout& layout_;
    SetView set_;
    uint8_t normal_ = 0;
    uint8_t bar_ = 0;
    Window* w_ = nullptr;
};

void runMenu(MacroKind kind) {
    hideCursor();
    MenuScreen menu(kind);
    if (!menu.open()) {
        errorBeep();
        showCursor();
        return;
    }
    for (;;) {
        const int key = readKey();
        switch (key) {
            case kKeyEsc:
                menu.close();
                showCursor();
                return;
            case kKeyDown:
                menu.move(1);
                break;
            case kKeyUp:
                menu.move(-1);
                break;
            case 'C':
            case 'c':
                menu.editSelected();
                break;
            case 'L':
            case 'l':
                if (LoadMacroFile(kind) == 0) menu.drawContents();
                break;
            case 'S':
            case 's':
                SaveMacroFile(kind);
                menu.drawContents();
                break;
            case kKeyF1:
                showMenuHelp(layoutOf(kind).helpTopic);
                break;
            default:
                errorBeep();
                break;
        }
    }
}

}  // namespace

void LoadDefaultMacros() {
    if (FindDataFile(macroFileName, &keyMacros, sizeof keyMacros, kKeyMacroHeader) == 4)
        messageBox(notPlainFileText(macroFileName), 2);
    if (FindDataFile(scriptMacroFileName, &scriptMacros, sizeof scriptMacros, kScriptMacroHeader) ==
        4)
        messageBox(notPlainFileText(scriptMacroFileName), 2);
}

void SendKeyMacro(int slot) {
    g_lastKeyMacroSlot.store(slot);
    if (slot < 0 || slot >= kMacroSlots) return;
    const char* text = keyMacros.slots[slot];
    // The text ends at its 0 byte or the slot's end; nothing past it is looked at.
    std::size_t length = 0;
    while (length < kMacroSlotBytes && text[length] != '\0') ++length;
    expandMacroText(
        std::string_view(text, length), [](uint8_t c) { sendMacroByte(c); },
        [] {
            macroPause();
            return true;
        });
}

void RunScriptMacro(uint8_t scan) {
    g_lastScriptMacroScan.store(scan);
    const int slot = scan - 0x68;
    if (slot < 0 || slot >= kMacroSlots) return;
    if (loadSharedByte(scriptRunning) != 0) return;
    pauseReceiver();
    const std::string name = platform::dosToLinuxPath(slotText(scriptMacros.slots[slot]));
    platform::FileHandle file = platform::kNoFileHandle;
    if (!name.empty() && openScriptFile(name, file) == platform::kNoError) {
        HandOverScript(file, name);
    } else {
        showScriptError();
    }
    resumeReceiver();
}

void MacroMenu() {
    runMenu(MacroKind::Keyboard);
}

void ScriptMacroMenu() {
    runMenu(MacroKind::Script);
}

int LoadMacroFile(MacroKind kind) {
    const MenuLayout& layout = layoutOf(kind);
    const SetView set = setOf(kind);
    char typed[kMacroTextMax + 1] = {};
    const int length = askFileName(layout, typed, false);
    if (length == 0) return -1;
    std::string name = platform::dosToLinuxPath(typed);
    const int result = FindDataFile(name, set.bytes, set.size, set.headerText);
    if (result == 0) {
        *set.fileName = name;
        return 0;
    }
    if (result == 4) {
        messageBox(notPlainFileText(name), 1);
    } else {
        messageBox(result == 3 ? layout.notThisKind : layout.cannotOpen, 1);
    }
    return result;
}

int SaveMacroFile(MacroKind kind) {
    const MenuLayout& layout = layoutOf(kind);
    const SetView set = setOf(kind);
    char typed[kMacroTextMax + 1] = {};
    const std::string offered = offeredName(*set.fileName);
    std::memcpy(typed, offered.data(), offered.size());
    const int length = askFileName(layout, typed, true);
    if (length == 0) return -1;
    const std::string name = platform::dosToLinuxPath(typed);

    std::memset(set.header, 0, set.headerBytes);
    std::memcpy(set.header, set.headerText.data(), set.headerText.size());
    // A file another open holds exclusively is not replaced under it.
    constexpr uint16_t kMode =
        platform::kAccessReadWrite | platform::kShareDenyReadWrite | platform::kOpenNoInherit;
    platform::FileHandle held = platform::kNoFileHandle;
    bool saved = platform::fileOpen(name, platform::kOpenExisting, kMode, held) !=
                 platform::kErrorSharingViolation;
    if (held != platform::kNoFileHandle) platform::fileClose(held);
    // Written beside the old file and renamed over it: a failed save leaves the old file whole.
    saved = saved && platform::fileSaveReplacing(name, set.bytes, set.size) == platform::kNoError;
    if (!saved) {
        messageBox(layout.cannotSave, 1);
        return 1;
    }
    *set.fileName = name;
    return 0;
}

int lastKeyMacroSlotForTests() {
    return g_lastKeyMacroSlot.load();
}

int lastScriptMacroScanForTests() {
    return g_lastScriptMacroScan.load();
}

void setMacroPauseHookForTests(std::function<void(uint32_t ms)> hook) {
    std::lock_guard lock(g_pauseHookMutex);
    g_pauseHook = std::move(hook);
}

void resetMacrosState() {
    keyMacros = KeyMacroSet{};
    scriptMacros = ScriptMacroSet{};
    macroFileName = kDefaultKeyMacroFile;
    scriptMacroFileName = kDefaultScriptMacroFile;
    macroSelection = 0;
    scriptMacroSelection = 0;
    g_lastKeyMacroSlot.store(-1);
    g_lastScriptMacroScan.store(-1);
    std::lock_guard lock(g_pauseHookMutex);
    g_pauseHook = nullptr;
}

}  // namespace korvante
