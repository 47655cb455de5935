// Random host bytes through the receive path: the receive thread's own fetch from a loopback
// port, its byte rules, the ANSI and the VT100 emulation and the console, each input once in each
// emulation, all on this thread. Besides what the sanitizers catch, it stops on any state the
// emulation promises never to reach (a margin off the screen, a cursor off it, a set that is not
// one of the two tables).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "terminal/terminal_parser.h"

namespace {

using namespace korvante;

std::shared_ptr<platform::LoopbackPort> host;
// Bytes of the input the receive path has not fetched yet.
size_t unfetched = 0;

void openPortOnce() {
    if (host) return;
    host = platform::registerLoopback("fuzz");
    if (platform::portOpen("loopback:fuzz", portHandle) != platform::kSerialOk) std::abort();
    // Plain 8-bit line without XON/XOFF (the fuzzer's bytes all reach the program), reads that
    // return with what is there.
    platform::DeviceControlBlock dcb = platform::kInitialDcb;
    dcb.fbFlowReplace = platform::kRtsModeOn;
    dcb.fbTimeout = platform::kReadModeWait;
    dcb.usReadTimeout = 0;
    if (platform::portSetDcb(portHandle, dcb) != platform::kSerialOk) std::abort();
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkInvariants() {
    check(scrollTop >= 1 && scrollBottom <= platform::kConsoleRows && scrollTop <= scrollBottom);
    check(scrollRegionActive <= 1 && shiftOut <= 1);
    check(charsetG0 == &kUsCharset || charsetG0 == &kLineDrawingCharset);
    check(charsetG1 == &kUsCharset || charsetG1 == &kLineDrawingCharset);
    check(paramBuffer.count <= kMaxParamBytes + 1);
    check(cursorKeyMode.load() <= 1 && keypadMode.load() <= 1);
    int row, col;
    platform::consoleGetCursorPos(row, col);
    check(row >= 0 && row < platform::kConsoleRows && col >= 0 && col < platform::kConsoleCols);
}

void runOnce(const uint8_t* data, size_t size, uint8_t emulation) {
    platform::resetConsoleState();
    resetReceiveState();
    resetEmulationState();
    resetCaptureLogState();
    resetPrinterEchoState();
    resetRedisplayState();
    setupRecord.emulation = emulation;
    setupRecord.cisAutoTransfers = 0;  // a B session would wait for its host
    setupRecord.lfAfterCr = size > 0 ? data[0] & 1 : 0;
    resetTerminal();
    applyTerminalColors();

    host->hostSend(std::string_view(reinterpret_cast<const char*>(data), size));
    // Byte by byte through the byte rules, the parser keeping any sequence open between them.
    unfetched = size;
    while (unfetched > 0) {
        --unfetched;
        processByte(fetchByte());
        checkInvariants();
    }
    host->takeLineReceived();  // device-attributes answers
}

// The parser's runs, as the receive thread hands them over: the input in pieces of 1 to 100
// bytes (the lengths taken from the input), every byte included.
void runInPieces(const uint8_t* data, size_t size, uint8_t emulation) {
    platform::resetConsoleState();
    resetEmulationState();
    setupRecord.emulation = emulation;
    resetTerminal();
    uint8_t shown[kReadBufferSize], captured[kReadBufferSize];
    size_t at = 0;
    for (size_t k = 0; at < size; ++k) {
        const size_t n = std::min<size_t>(size - at, 1 + data[k % size] % kReadBufferSize);
        TerminalOutput out{shown, captured};
        check(terminalWrite(data + at, n, out) == n);
        check(out.shownCount <= n && out.capturedCount <= n);
        checkInvariants();
        at += n;
    }
    host->takeLineReceived();
}

// A long run, as the receive thread hands over blocks that joined: the whole input in one
// write, written again from where the parser stopped (its answers filled up).
void runWhole(const uint8_t* data, size_t size, uint8_t emulation) {
    platform::resetConsoleState();
    resetEmulationState();
    setupRecord.emulation = emulation;
    resetTerminal();
    std::vector<uint8_t> shown(size), captured(size);
    size_t at = 0;
    while (at < size) {
        TerminalOutput out{shown.data(), captured.data()};
        const size_t n = terminalWrite(data + at, size - at, out);
        check(n > 0 && out.shownCount <= n && out.capturedCount <= n);
        checkInvariants();
        at += n;
    }
    host->takeLineReceived();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    openPortOnce();
    runOnce(data, size, 0);
    runOnce(data, size, 1);
    runInPieces(data, size, 0);
    runInPieces(data, size, 1);
    runWhole(data, size, 0);
    runWhole(data, size, 1);
    return 0;
}
