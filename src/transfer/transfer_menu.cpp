/*
 * Lets the user pick a transfer protocol and runs the matching engine with the port, the directory
 * and the shared flags prepared for it. chooseProtocol yields a row number, and runProtocolRow
 * turns that row and a direction into one of the framings or, for CIS QUICK B and ASCII, into an
 * engine run without the transfer line mode. A framing calls enterTransferLineMode, runs its
 * engine through runWithAlarm or alarmed, then calls leaveTransferLineMode. Engines take their
 * variant from transferState, so flags must be stored before the run and put back after it, or the
 * next transfer inherits them.
 */
#include "transfer/transfer_menu.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "terminal/receive_thread.h"
#include "transfer/ascii_transfer.h"
#include "transfer/cis_b.h"
#include "transfer/received_file.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem.h"
#include "ui/cursor.h"
#include "ui/event_notice.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {
namespace {

// Template positions count from this corner: "XMODEM" at (4, 11) lands on screen row 5 + 4 = 9,
// column 23 + 11 = 34. Moving the box means moving the title, key rows and bar constants too,
// since those are screen positions.
constexpr int kMenuRow = 5;
constexpr int kMenuCol = 23;
constexpr auto kMenuTemplate = ScreenTemplate<33, 16>::framed(kDoubleFrame)
                                   .withSeparator(2, kDoubleFrame)
                                   .with(4, 11, "XMODEM")
                                   .with(5, 11, "XMODEM 1K")
                                   .with(6, 11, "YMODEM")
                                   .with(7, 11, "YMODEM-G")
                                   .with(8, 11, "CIS QUICK B")
                                   .with(9, 11, "ASCII")
                                   .with(10, 11, "ZMODEM")
                                   .withSeparator(12, kDoubleFrame);
constexpr int kTitleRow = 6;
constexpr int kTitleCol = 31;
constexpr std::string_view kTitle = "Transfer Protocols";
constexpr int kKeyRowsRow = 18;
constexpr int kKeyRowsCol = 25;
constexpr std::string_view kKeyRows[2] = {
    " [\x18/\x19] Select    [CR] Choose",
    " [ESC] EXIT      [F1] Help  ",
};
static_assert(kKeyRows[0].size() == 28 && kKeyRows[1].size() == 28);
// The bar rows must match the template's protocol lines, and those lines must keep the order of
// ProtocolRow, because the result is computed from the distance to this row.
constexpr int kFirstBarRow = 9;
constexpr int kLastBarRow = 15;
constexpr int kBarCol = 32;
constexpr int kBarWidth = 16;
constexpr int kHelpTopic = 25;  // upload and download share their pages

// The automatic XON/XOFF bits of flowReplace, off during a transfer: the data is binary.
constexpr uint8_t kNoXonXoff = 0xFC;
// A receiver waits up to 3 seconds per read, a sender 1 second. With the XMODEM limit of 100
// silent reads in a row, a sender gives up after about 100 seconds of silence.
constexpr uint16_t kReceiveTimeout = 300;  // hundredths of a second
constexpr uint16_t kSendTimeout = 100;
constexpr platform::LineControl kTransferLineControl{8, 0, 0};

// Holds a screen row, not a ProtocolRow value, and outlives the menu so that the next opening
// starts where the bar was left.
std::atomic<int> barRow{kFirstBarRow};
std::function<void(TransferEngine)> testEngine;  // set only while no transfer runs

// Exchanges foreground and background of a text attribute. 0x1F shifts to 0x1F0 and 0x01, which
// combine to 0x1F1; the cast keeps 0xF1.
uint8_t swapNibbles(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

void paintBar(int row, uint8_t attr) {
    platform::consoleWriteNAttr(row, kBarCol, attr, kBarWidth);
}

// A test engine takes the place of the whole switch, so the frame around a run can be observed
// without a real transfer.
void runEngine(TransferEngine engine) {
    if (testEngine) {
        testEngine(engine);
        return;
    }
    switch (engine) {
        case TransferEngine::XmodemTransfer:
            xmodemTransfer();
            break;
        case TransferEngine::YmodemReceive:
            ymodemReceive();
            break;
        case TransferEngine::YmodemSendBatch:
            ymodemSendBatch();
            break;
        case TransferEngine::BSession:
            runBSession();
            break;
        case TransferEngine::AsciiDownload:
            asciiDownload();
            break;
        case TransferEngine::AsciiUpload:
            asciiUpload();
            break;
        case TransferEngine::ZmodemReceive:
            zmodemReceive();
            break;
        case TransferEngine::ZmodemSendBatch:
            zmodemSendBatch();
            break;
        case TransferEngine::ZmodemSendToWaitingReceiver:
            zmodemSendBatchToWaitingReceiver();
            break;
    }
}

// The engine between transferActive 1 and 0, and the completion alarm while the flag still says
// a transfer ended. An engine that never opened its status window was left at its prompt (ESC
// or an empty name): no transfer happened and nothing is announced.
void runWithAlarm(TransferEngine engine) {
    transferStore(transferState.transferActive, 1);
    const int openings = statusWindowOpenings();
    runEngine(engine);
    if (statusWindowOpenings() != openings) eventPopup();
    transferStore(transferState.transferActive, 0);
}

// runWithAlarm for an engine run on named files.
template <class Run>
void alarmed(Run run) {
    transferStore(transferState.transferActive, 1);
    const int openings = statusWindowOpenings();
    // Called directly, not through runEngine, so a test engine does not replace runs on named
    // files.
    run();
    if (statusWindowOpenings() != openings) eventPopup();
    transferStore(transferState.transferActive, 0);
}

}  // namespace

uint16_t chooseProtocol() {
    // The colours are read once, so one opening of the menu keeps the same set throughout.
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    const uint8_t bar = swapNibbles(normal);
    hideCursor();
    // Must come before the drawing, as restoreScreenRect writes these cells back at the end. The
    // file-name prompt uses the same slot, so the menu has to be gone before an engine opens that
    // prompt; returning the row instead of running it here ensures that.
    saveScreenRect(kSlotTerminal, kMenuRow, kMenuCol, kMenuTemplate.width, kMenuTemplate.height);
    drawTemplate(kMenuRow, kMenuCol, kMenuTemplate, normal);
    platform::consoleWriteCharStrAtt(kTitleRow, kTitleCol, kTitle, highlight);
    for (int i = 0; i < 2; ++i) {
        platform::consoleWriteCharStrAtt(kKeyRowsRow + i, kKeyRowsCol, kKeyRows[i], highlight);
    }
    int row = barRow.load();
    paintBar(row, bar);

    // 0 is a real choice (XMODEM), so leaving without one needs a value outside the rows.
    uint16_t result = kRowEscape;
    for (;;) {
        const int key = readKey();
        if (key == kKeyEnter) {
            // With the bar on ASCII at row 14 this gives 14 - 9 = 5, which is kRowAscii.
            result = static_cast<uint16_t>(row - kFirstBarRow);
            break;
        }
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            paintBar(row, normal);
            if (key == kKeyUp) {
                // The bar wraps: up from row 9 goes to 15, and down from 15 goes to 9.
                row = row == kFirstBarRow ? kLastBarRow : row - 1;
            } else {
                row = row == kLastBarRow ? kFirstBarRow : row + 1;
            }
            // Stored on each move, not on Enter, so the position is also remembered after ESC.
            barRow.store(row);
            paintBar(row, bar);
            continue;
        }
        if (key == kKeyF1) {
            showHelp(kHelpTopic);
            continue;
        }
        errorBeep();
    }
    restoreScreenRect(kSlotTerminal);
    showCursor();
    return result;
}

int protocolBarRow() {
    return barRow.load();
}

// The direction parameter picks the framing but is not stored. The XMODEM engine reads
// transferState.uploading instead, so the caller must have set that flag to the same direction.
void runProtocolRow(uint16_t row, bool uploading) {
    switch (row) {
        case kRowXmodem:
        case kRowXmodem1K:
            // Written for both rows, so a 1 left by an earlier 1K or YMODEM transfer does not turn
            // plain XMODEM into XMODEM 1K.
            transferStore(transferState.oneKBlocks, row == kRowXmodem1K ? 1 : 0);
            uploading ? xmodemUpload() : xmodemDownload();
            break;
        case kRowYmodemG:
            // The plain YMODEM row does not clear this flag; it relies on the flag being 0 before
            // the menu opens.
            transferStore(transferState.streaming, 1);
            [[fallthrough]];
        case kRowYmodem:
            uploading ? ymodemUpload() : ymodemDownload();
            break;
        case kRowCisQuickB:
            // The B session has its own framing and raises its own alarm.
            transferStore(transferState.transferActive, 1);
            transferStore(transferState.bFromMenu, 1);
            runEngine(TransferEngine::BSession);
            transferStore(transferState.transferActive, 0);
            transferStore(transferState.bFromMenu, 0);
            break;
        case kRowZmodem:
            uploading ? zmodemUpload() : zmodemDownload();
            break;
        case kRowAscii:
            if (uploading) {
                // The upload raises no alarm.
                runEngine(TransferEngine::AsciiUpload);
                transferStore(transferState.transferActive, 0);
            } else {
                if (enterDownloadDirectoryForReceiving())
                    runWithAlarm(TransferEngine::AsciiDownload);
                else
                    transferStore(transferState.transferFailed, 1);
                RestoreDirectory();
            }
            break;
        default:
            break;
    }
}

// The settings are filled in first and handed over by a single applyDcb. Each call needs a
// matching leaveTransferLineMode, which also lowers the priority again.
void enterTransferLineMode(uint16_t readTimeout) {
    dcbSettings.flowReplace =
        static_cast<uint8_t>(flowReplaceFor(setupRecord.flowControl) & kNoXonXoff);
    dcbSettings.readTimeout = readTimeout;
    dcbSettings.timeoutMode = platform::kReadModeNormal;
    applyDcb();
    // Straight to the driver: the terminal's setLineControl would first wait for the
    // transmitter to drain.
    platform::portSetLineControl(portHandle, kTransferLineControl);
    raisePriority();
}

void leaveTransferLineMode() {
    normalPriority();
    // This waits for the transmitter to drain, so the engine's last bytes, such as a final ACK or
    // the CANs of an abort, leave before the line format changes. The flow control and timeout
    // settings follow after that wait.
    setLineControl();
    dcbSettings.flowReplace = flowReplaceFor(setupRecord.flowControl);
    dcbSettings.readTimeout = 0;
    dcbSettings.timeoutMode = platform::kReadModeWait;
    applyDcb();
}

// The directory is restored and the line mode left on both paths. When the download directory
// cannot be entered, no engine runs and transferFailed is the only sign of it.
void xmodemDownload() {
    enterTransferLineMode(kReceiveTimeout);
    if (enterDownloadDirectoryForReceiving())
        runWithAlarm(TransferEngine::XmodemTransfer);
    else
        transferStore(transferState.transferFailed, 1);
    RestoreDirectory();
    leaveTransferLineMode();
}

// Runs the same engine as xmodemDownload; transferState.uploading decides that it sends. The
// directory is not changed, so a relative name is looked up in the current one.
void xmodemUpload() {
    enterTransferLineMode(kSendTimeout);
    runWithAlarm(TransferEngine::XmodemTransfer);
    leaveTransferLineMode();
}

void ymodemDownload() {
    transferStore(transferState.oneKBlocks, 1);
    enterTransferLineMode(kReceiveTimeout);
    if (enterDownloadDirectoryForReceiving()) {
        transferStore(transferState.transferActive, 1);
        // receiverStart sends this character to ask for the file, so "G" has to be in place before
        // the engine starts.
        if (transferLoad(transferState.streaming) == 1) transferStore(transferState.startChar, 'G');
        runWithAlarm(TransferEngine::YmodemReceive);
        // Put back because XMODEM downloads ask with the same field and would otherwise open with
        // "G".
        transferStore(transferState.startChar, 'C');
    } else {
        transferStore(transferState.transferFailed, 1);
    }
    RestoreDirectory();
    leaveTransferLineMode();
}

void ymodemUpload() {
    transferStore(transferState.oneKBlocks, 1);
    // While this is 1, xmodemSend does not drain the line for an early start request, and it ends
    // an empty file with EOT instead of sending nothing. Left at 1, it would change later XMODEM
    // uploads in the same way.
    transferStore(transferState.batchSending, 1);
    enterTransferLineMode(kSendTimeout);
    runWithAlarm(TransferEngine::YmodemSendBatch);
    leaveTransferLineMode();
    transferStore(transferState.batchSending, 0);
}

void zmodemDownload() {
    enterTransferLineMode(kReceiveTimeout);
    if (!enterDownloadDirectoryForReceiving()) {
        // A host that started the download must not wait for it, nor offer it again and again.
        zmodemCancelSender();
        transferStore(transferState.transferFailed, 1);
    } else {
        runWithAlarm(TransferEngine::ZmodemReceive);
        // Under the notice: what was kept of a download that did not finish, the host's name
        // shown as text.
        if (!testEngine && transferLoad(transferState.transferFailed) != 0) {
            // Asked before RestoreDirectory, while the download directory is still the current
            // one.
            const std::string partial = zmodemPartialFile();
            if (!partial.empty())
                platform::consoleWriteTTY("Partial file kept: " + shownName(partial) + "\r\n");
        }
    }
    RestoreDirectory();
    leaveTransferLineMode();
}

void zmodemUpload() {
    enterTransferLineMode(kSendTimeout);
    runWithAlarm(TransferEngine::ZmodemSendBatch);
    leaveTransferLineMode();
}

// Differs from zmodemUpload only in the engine it runs; the framing is the same.
void zmodemUploadToWaitingReceiver() {
    enterTransferLineMode(kSendTimeout);
    runWithAlarm(TransferEngine::ZmodemSendToWaitingReceiver);
    leaveTransferLineMode();
}

void xmodemDownloadFile(const std::string& name) {
    // xmodemTransferFile takes its direction from this flag. It creates the file as new, so a name
    // that already exists ends in transferFailed and the old file stays as it was.
    transferStore(transferState.uploading, 0);
    enterTransferLineMode(kReceiveTimeout);
    if (enterDownloadDirectoryForReceiving()) {
        alarmed([&] { xmodemTransferFile(name); });
    } else {
        transferStore(transferState.transferFailed, 1);
    }
    RestoreDirectory();
    leaveTransferLineMode();
}

void uploadFiles(uint16_t row, const std::vector<std::string>& paths) {
    transferStore(transferState.uploading, 1);
    // Cleared up front because the XMODEM loop tests it after each file; a 1 from an earlier
    // transfer could otherwise end the loop too soon.
    transferStore(transferState.transferFailed, 0);
    transferStore(transferState.oneKBlocks, row == kRowXmodem ? 0 : 1);
    transferStore(transferState.streaming, row == kRowYmodemG ? 1 : 0);
    enterTransferLineMode(kSendTimeout);
    switch (row) {
        case kRowXmodem:
        case kRowXmodem1K:
            // One file at a time: XMODEM has no batch, so each is its own transfer.
            for (const std::string& path : paths) {
                alarmed([&] { xmodemTransferFile(path); });
                // If the second of three files cannot be opened, the first has been sent and the
                // third is not tried.
                if (transferLoad(transferState.transferFailed) != 0) break;
            }
            break;
        case kRowYmodem:
        case kRowYmodemG:
            transferStore(transferState.batchSending, 1);
            alarmed([&] { ymodemSendFiles(paths); });
            transferStore(transferState.batchSending, 0);
            break;
        case kRowZmodem:
            alarmed([&] { zmodemSend(paths); });
            break;
        default:
            // Reached by the CIS QUICK B and ASCII rows as well as by unknown ones; the line mode
            // is still left below.
            transferStore(transferState.transferFailed, 1);
            break;
    }
    // xmodemSend reads this flag too: left at 1, a later XMODEM upload would not wait for the
    // reply to each block.
    transferStore(transferState.streaming, 0);
    transferStore(transferState.uploading, 0);
    leaveTransferLineMode();
}

void setTransferEngineForTests(std::function<void(TransferEngine)> engine) {
    // An empty function tests as false in runEngine, which brings the real engines back.
    testEngine = std::move(engine);
}

void resetTransferMenuState() {
    barRow.store(kFirstBarRow);
    testEngine = nullptr;
}

}  // namespace korvante
