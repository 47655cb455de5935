/*
 * Shows short texts in a window centred on an 80-column screen and closes it after a set time or a
 * key. The message and the question build their box with the same helper, while the file-name box
 * is drawn straight onto the screen and stays there.
 */
#include "ui/message_box.h"

#include "platform/console/console.h"
#include "platform/system/timer.h"
#include "setup/setup_record.h"
#include "ui/key_reader.h"
#include "ui/templates.h"
#include "ui/window.h"

namespace korvante {
namespace {

constexpr int kMessageRow = 10;

// Drawn at row 10, column 2, the label covers columns 4 to 12 of row 12, so typing can start at
// 13.
constexpr auto kFileNameTemplate =
    ScreenTemplate<76, 5>::framed(kDoubleFrame).with(2, 2, "Filename:");

// The box of messageBox, shown; nullptr when no window can be had.
Window* showMessageWindow(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(kMessageBoxMaxText)) {
        text = text.substr(0, kMessageBoxMaxText);
    }
    const int length = static_cast<int>(text.size());
    // A text of 20 characters gives column (80 - 20) / 2 - 2 = 28 and width 24; one of 76 gives
    // column 0 and width 80, the full row.
    Window* w = windowCreate(kMessageRow, (80 - length) / 2 - 2, length + 4, 3);
    if (w == nullptr) return nullptr;
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    w->borderAttr = attr;
    w->textAttr = attr;
    windowFrame(w);
    windowPrint(w, 1, 2, text);
    windowShow(w);
    return w;
}

bool isYes(int key) {
    return key == 'Y' || key == 'y';
}

}  // namespace

int messageBox(std::string_view text, int seconds) {
    Window* w = showMessageWindow(text);
    if (w == nullptr) return 0;
    int result = 0;
    if (seconds < 0) {
        result = isYes(readKey()) ? 1 : 0;
    } else {
        platform::sleepMs(static_cast<uint32_t>(seconds) * 1000u);
    }
    windowClose(w);
    return result;
}

int askYesNo(std::string_view text, int timeoutMs, bool keysFromMainLoop) {
    // Another thread's pop-up (a notice sounding its alarm) is waited for within the same time.
    if (keysFromMainLoop && !platform::consoleTryPopUp(true, timeoutMs)) return 0;
    Window* w = showMessageWindow(text);
    int result = 0;
    if (w != nullptr) {
        const int key =
            keysFromMainLoop ? keyFromMainLoopWithin(timeoutMs) : readKeyWithin(timeoutMs);
        result = isYes(key) ? 1 : 0;
        windowClose(w);
    }
    // Needed even when no window was had, since the pop-up screen was taken above. The window is
    // closed first, while that screen is still held.
    if (keysFromMainLoop) platform::consoleEndPopUp();
    return result;
}

void fileNameBox() {
    drawTemplate(10, 2, kFileNameTemplate, loadSharedByte(setupRecord.popupColors.normal));
}

std::string notPlainFileText(const std::string& path) {
    constexpr std::string_view kRefused = " is not a plain file: not used";
    constexpr auto kMost = static_cast<std::size_t>(kMessageBoxMaxText);
    if (path.size() + kRefused.size() <= kMost) return path + std::string(kRefused);
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The refusal takes 30 characters, which leaves 46 of the 76 for the name; a longer name loses
    // its end.
    if (name.size() > kMost - kRefused.size()) name.resize(kMost - kRefused.size());
    return name + std::string(kRefused);
}

}  // namespace korvante
