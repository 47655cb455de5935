#include "ui/event_notice.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/host_terminal/host_terminal.h"
#include "setup/setup_record.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {
namespace {

// A notice's alarm sounding on another thread (a host-started transfer's, on the receive thread)
// while the main loop reads the keys: the ESC that ends it is the notice's, not the host's.
std::atomic<bool> g_alarmShownElsewhere{false};

constexpr auto kNoticeTemplate =
    ScreenTemplate<27, 5>::framed(kDoubleFrame).with(3, 3, "Press ESC to continue");
constexpr int kNoticeRow = 10;
constexpr int kNoticeCol = 25;
constexpr int kEventTextRow = 11;

// Another notice holds the pop-up for as long as its alarm lasts, at most 8 x 255 pairs of
// 100 ms; the console refuses a pop-up only by running out of time.
constexpr int kPopUpWaitMs = 210'000;

struct Event {
    std::string_view text;
    int col;
    bool transfer;
};

uint8_t sharedByte(uint8_t& field) {
    return std::atomic_ref<uint8_t>(field).load(std::memory_order_relaxed);
}

Event currentEvent() {
    if (sharedByte(transferState.transferActive) != 1) return {"Call connected", 31, false};
    if (sharedByte(transferState.transferFailed) == 1) return {" Transfer aborted  ", 29, true};
    return {"Transfer successful", 29, true};
}

// popups is two bytes; read each one on its own so a change from the setup menu is no race.
bool popupsOn() {
    auto* bytes = reinterpret_cast<uint8_t*>(&setupRecord) + offsetof(SetupRecord, popups);
    return sharedByte(bytes[0]) == 1 && sharedByte(bytes[1]) == 0;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The notice's cells, copied from the pop-up screen it was drawn on into the overlay.
void keepNoticeShown() {
    constexpr int width = kNoticeTemplate.width, height = kNoticeTemplate.height;
    uint8_t bytes[width * 2];
    std::vector<platform::Cell> cells;
    cells.reserve(width * height);
    for (int r = 0; r < height; ++r) {
        const size_t got =
            platform::consoleReadCellStr(kNoticeRow + r, kNoticeCol, bytes, sizeof bytes);
        for (size_t i = 0; i + 1 < got; i += 2) cells.push_back({bytes[i], bytes[i + 1]});
        cells.resize(static_cast<size_t>(width) * (r + 1));
    }
    platform::consoleShowOverlay(kNoticeRow, kNoticeCol, width, height, cells.data());
}

}  // namespace

bool dismissNotice(const platform::KeyEvent& key) {
    if (g_alarmShownElsewhere.load() && key.charCode == 0x1B) return true;
    if (!platform::consoleHideOverlay()) return false;
    return key.charCode == 0x1B;
}

void eventPopup() {
    const Event event = currentEvent();
    if (!popupsOn()) {
        soundAlarm();
    } else {
        const bool shown =
            platform::consoleTryPopUp(true, kPopUpWaitMs) || platform::consoleTryPopUp(false, 0);
        if (shown) {
            hideCursor();  // the pop-up's own cursor; the screen underneath keeps its own
            drawTemplate(kNoticeRow, kNoticeCol, kNoticeTemplate,
                         loadSharedByte(setupRecord.popupColors.normal));
            platform::consoleWriteCharStrAtt(kEventTextRow, event.col, event.text,
                                             loadSharedByte(setupRecord.popupColors.highlight));
        }
        // The pop-up is there to reach a user who is elsewhere; on a desktop that is a
        // notification.
        if (!platform::hostHasFocus()) platform::hostNotify("KORVANTE", trimmed(event.text));
        if (shown && mainLoopReadsKeys()) g_alarmShownElsewhere.store(true);
        const bool dismissed = soundAlarm();
        g_alarmShownElsewhere.store(false);
        if (shown) {
            // The user may come back after the alarm: the box stays over the screen until a
            // key, and the ESC it asks for is its own, never the host's.
            if (!dismissed) keepNoticeShown();
            platform::consoleEndPopUp();
        }
    }
    if (event.transfer) {
        std::string line(event.text);
        line += "\r\n";
        platform::consoleWriteTTY(line);
    }
}

}  // namespace korvante
