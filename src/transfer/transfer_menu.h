// The "Transfer Protocols" menu that PgUp and PgDn open, the transfer frame around it, and the
// framings that put the port into its transfer line mode around the XMODEM, YMODEM and ZMODEM
// engines and put everything back afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvante {

// The menu's rows, as chooseProtocol returns them.
enum ProtocolRow : uint16_t {
    kRowXmodem = 0,
    kRowXmodem1K = 1,
    kRowYmodem = 2,
    kRowYmodemG = 3,
    kRowCisQuickB = 4,
    kRowAscii = 5,
    kRowZmodem = 6,
    kRowEscape = 255,
};

// Shows the menu with the bar on the row last highlighted (XMODEM at first) and returns the row
// chosen with Enter, or 255 after ESC; the screen and cursor are as they were on return.
// Unknown keys beep; F1 beeps too until the help viewer exists. Main thread only.
uint16_t chooseProtocol();
// The screen row of the bar (9 to 15), kept across openings.
int protocolBarRow();

// The row's action after PgUp or PgDn (ESC's 255, or any unknown row, does nothing).
void runProtocolRow(uint16_t row, bool uploading);

// The framings. Each leaves the outcome in transferState.transferFailed and raises the
// completion alarm when the engine got as far as its status window.
void xmodemDownload();
void xmodemUpload();
void ymodemDownload();
void ymodemUpload();
// ZMODEM into the download directory (also what a host's ZRQINIT starts), and a batch of the
// files a wildcard names.
void zmodemDownload();
void zmodemUpload();
// The upload a host's waiting ZMODEM receiver asked for: the prompt, then the batch; ESC there
// cancels the receiver.
void zmodemUploadToWaitingReceiver();

// The framings for named files, run by scripts: nobody is asked for a name. An XMODEM download
// into `name` in the download directory (oneKBlocks as set), and an upload of `paths` with the
// protocol of `row` (XMODEM and XMODEM 1K send the files one by one, stopping at the first that
// fails; an unknown row fails). The outcome is in transferState.transferFailed.
void xmodemDownloadFile(const std::string& name);
void uploadFiles(uint16_t row, const std::vector<std::string>& paths);

// The transfer line mode: flowReplace = flowControl without XON/XOFF, `readTimeout`
// (hundredths of a second) in normal mode, through applyDcb; 8 data bits, no parity, one stop
// bit straight to the driver (no drain wait); raisePriority. Failures of the driver are ignored.
void enterTransferLineMode(uint16_t readTimeout);
// Back to the terminal's: normalPriority, setLineControl with the setup's values, flowReplace =
// flowControl, readTimeout 0 in wait-for-something mode, applyDcb.
void leaveTransferLineMode();

// What the framings and rows run, so tests can look at the frame from inside an engine run.
enum class TransferEngine : uint8_t {
    XmodemTransfer,
    YmodemReceive,
    YmodemSendBatch,
    BSession,
    AsciiDownload,
    AsciiUpload,
    ZmodemReceive,
    ZmodemSendBatch,
    ZmodemSendToWaitingReceiver,
};
// Tests: `engine` runs in place of every engine (an empty function puts the engines back).
void setTransferEngineForTests(std::function<void(TransferEngine)> engine);

// The bar back on XMODEM, the real engines in place.
void resetTransferMenuState();

}  // namespace korvante
