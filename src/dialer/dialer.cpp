#include "dialer/dialer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/background_threads.h"
#include "dialer/directory_file.h"
#include "dialer/entry_editor.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/timer.h"
#include "serial/modem_strings.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "ui/event_notice.h"
#include "ui/key_reader.h"
#include "ui/message_box.h"
#include "ui/number_format.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {

using namespace platform;

int lastDialedEntry = 0;
DirectoryEntry* dialedEntry = nullptr;
int dialWindowState = 0;
int dialCount = 1;

namespace {

constexpr int kDefaultPauseMs = 1000;
int gPauseMs = kDefaultPauseMs;

Window* gDialWindow = nullptr;

// The ticks of the last wait, for tests that cannot count them by the clock.
int gLastWaitTicks = 0;
// The modem's words of a connection no connect string named ("CONNECT 19200"), for the dial box;
// empty otherwise.
std::string gConnectWords;

constexpr int kWindowRow = 5;
constexpr int kWindowCol = 5;
constexpr int kWindowWidth = 46;
constexpr int kWindowHeight = 11;
constexpr int kValueCol = 15;
constexpr int kNameWidth = 30;
constexpr int kNumberWidth = 15;
constexpr int kParametersWidth = 30;  // to the window's right border

constexpr uint8_t kScanSpace = 0x39;
constexpr uint8_t kScanDel = 0x53;
constexpr uint8_t kScanEsc = 0x01;

constexpr std::string_view kDirectoryUnusable = "Unable to access directory: Invalid KORVANTE.DIR";

// The parity code of a parity letter: its place in "NOEMS". Any other letter (the editor never
// makes one; a damaged file might) dials without parity rather than with a code the driver
// would refuse or misread.
uint8_t parityCode(char letter) {
    constexpr std::string_view kLetters = "NOEMS";
    const std::size_t at = kLetters.find(letter);
    return at == std::string_view::npos ? 0 : static_cast<uint8_t>(at);
}

void writeByte(uint8_t b) {
    uint16_t written = 0;
    portWrite(portHandle, &b, 1, written);
}

// Reads one byte; false when the read came back empty (the timeout ran out) or failed.
bool readByte(uint8_t& b) {
    uint16_t got = 0;
    return portRead(portHandle, &b, 1, got) == kSerialOk && got == 1;
}

// A stored modem string goes out through its length field, which a damaged setup file may set
// past the end of the field.
template <std::size_t N>
void sendField(const char (&field)[N], uint16_t length) {
    const std::string_view text = lengthText(field, length);
    sendModemString(text.data(), static_cast<uint16_t>(text.size()));
}

// The number characters: below 'A' as they are, 'A'-'F' replaced by their access code. A
// character above 'F' (Hayes dial modifiers such as W or P, typed in the editor) goes to the
// modem unchanged, as the digits do.
void sendNumber(const char (&number)[15]) {
    for (char ch : number) {
        const auto c = static_cast<uint8_t>(ch);
        if (c >= 'A' && c <= 'F') {
            const AccessCode& code = setupRecord.accessCodes[c - 'A'];
            for (char b : lengthText(code.text, code.length)) writeByte(static_cast<uint8_t>(b));
        } else {
            writeByte(c);
        }
    }
}

// The byte-by-byte match of the nine connect strings. A string is its text up to its NUL (the
// whole slot when a damaged file left none); an empty string is the single byte 0, so only a
// received 0 byte completes it.
struct ConnectMatcher {
    uint8_t counters[kConnectStringCount] = {};

    // The result 1-9 of the first string the byte completes, or 0.
    uint8_t feed(uint8_t b) {
        for (int k = 0; k < kConnectStringCount; ++k) {
            const char(&slot)[23] = setupRecord.connectStrings[k];
            const std::size_t length = std::max<std::size_t>(nulText(slot).size(), 1);
            if (b == static_cast<uint8_t>(slot[counters[k]])) {
                if (++counters[k] == length) {
                    counters[k] = 0;
                    return static_cast<uint8_t>(k + 1);
                }
            } else {
                counters[k] = 0;
            }
        }
        return 0;
    }
};

// The modem's own words, a line at a time, for the answers a Hayes modem gives that the connect
// strings may not spell: "CONNECT" with a speed no string names (19200, 4800, 115200, "9600/ARQ"),
// which is a connection all the same, and "NO DIALTONE" for the "NO DIAL TONE" string.
struct ResultLine {
    std::string text;

    // At the end of a line no connect string completed: the result it stands for, or 0. An
    // unnamed CONNECT is the plain CONNECT's result, and its words are kept for the dial box.
    uint8_t feed(uint8_t b) {
        if (b != '\r' && b != '\n') {
            if (text.size() < kConnectStringMax) text.push_back(static_cast<char>(b));
            return 0;
        }
        const std::string line = std::exchange(text, {});
        if (line.size() > 8 && line.rfind("CONNECT ", 0) == 0 && line[8] >= '0' && line[8] <= '9') {
            gConnectWords = line;
            return kConnect300 + 1;
        }
        if (line == "NO DIALTONE") return kNoDialTone + 1;
        return 0;
    }
};

// Waits for the modem's answer: a connect string, SPACE/DEL/ESC at an empty read, or
// carrierTimeout empty reads (the byte wraps, so 0 means 256).
uint8_t waitForResult() {
    ConnectMatcher matcher;
    ResultLine line;
    uint8_t ticks = 0;
    gLastWaitTicks = 0;
    gConnectWords.clear();
    for (;;) {
        uint8_t b = 0;
        if (readByte(b)) {
            if (const uint8_t result = matcher.feed(b)) return result;
            if (const uint8_t result = line.feed(b)) return result;
            continue;
        }
        if (pollKey() != 0) {
            const uint8_t scan = currentKeyEvent().scanCode;
            if (scan == kScanSpace || scan == kScanDel || scan == kScanEsc) {
                return static_cast<uint8_t>(scan | 0x80);
            }
        }
        ++gLastWaitTicks;
        if (++ticks == setupRecord.carrierTimeout) return kDialResultTimeout;
    }
}

// Reads and drops what the line holds until a read comes back empty.
void flushLine() {
    uint8_t b = 0;
    while (readByte(b)) {
    }
}

// A fixed-width text with its leading blanks removed, blank-filled to width.
std::string leftJustified(const char* text, int length, int width) {
    std::string_view s(text, static_cast<std::size_t>(length));
    const std::size_t first = s.find_first_not_of(' ');
    s = first == std::string_view::npos ? std::string_view() : s.substr(first);
    std::string out(s.substr(0, static_cast<std::size_t>(width)));
    out.resize(static_cast<std::size_t>(width), ' ');
    return out;
}

// "1200,N,8,1": the baud without its leading blanks, parity, data bits, stop bits.
std::string parametersText(const DirectoryEntry& e) {
    std::string text = std::to_string(entryRate(e));
    text += ',';
    text += e.parityLetter;
    text += ',';
    text += e.dataBitsChar;
    text += ',';
    switch (e.stopCode) {
        case '0':
            text += "1";
            break;
        case '1':
            text += "1.5";
            break;
        case '2':
            text += "2";
            break;
        default:
            text += e.stopCode;
            break;
    }
    text.resize(kParametersWidth, ' ');
    return text;
}

void openDialWindow() {
    const uint8_t attr = setupRecord.popupColors.normal;
    gDialWindow = windowCreate(kWindowRow, kWindowCol, kWindowWidth, kWindowHeight);
    if (gDialWindow != nullptr) {
        gDialWindow->borderAttr = attr;
        gDialWindow->textAttr = attr;
    }
    windowFrame(gDialWindow);
    windowSeparator(gDialWindow, 2);
    windowShow(gDialWindow);
    dialWindowState = 1;
}

void closeDialWindow() {
    windowClose(gDialWindow);
    gDialWindow = nullptr;
    dialCount = 1;
    dialWindowState = 0;
}

// Asks DialAttempt to close the window, as every dial command does before it returns.
void requestClose(int n) {
    dialWindowState = 2;
    DialAttempt(n);
}

void writeWindowContent(const DirectoryEntry& e) {
    Window* w = gDialWindow;
    windowPrint(w, 1, 10, "Dialing Number");
    windowPrint(w, 3, 2, "      NAME:");
    windowPrint(w, 3, kValueCol, leftJustified(e.name, kNameWidth, kNameWidth));
    windowPrint(w, 4, 2, "    NUMBER:");
    windowPrint(w, 4, kValueCol, leftJustified(e.number, kNumberWidth, kNumberWidth));
    windowPrint(w, 5, 2, "PARAMETERS:");
    windowPrint(w, 5, kValueCol, parametersText(e));
    windowPrint(w, 6, 2, "    STATUS:  Dialing      ");
    windowPrint(w, 7, 2, "DIAL COUNT:");
    windowPrint(w, 7, kValueCol, std::to_string(dialCount));
    ++dialCount;
    windowPrint(w, 9, 3, "[ESC] exit   [DEL] remove  [SPACE] repeat");
}

bool scriptIsBlank(const DirectoryEntry& e) {
    return std::all_of(std::begin(e.script), std::end(e.script), [](char c) { return c == ' '; });
}

// The connect notice, unless the entry has a script of its own to run.
void noticeConnect(const DirectoryEntry& e) {
    if (scriptIsBlank(e)) eventPopup();
}

bool connected(int status) {
    return status >= 0 && status <= kStatusLastConnect;
}

bool directoryUsable() {
    if (directoryState == 1) return true;
    if (directoryState == 0 && EnsureDirectoryLoaded() == 1) return true;
    messageBox(kDirectoryUnusable, 2);
    return false;
}

// The next marked entry after p, cyclically over 1-200 (p itself last); 0 when none is marked.
int nextMarked(int p) {
    for (int i = 1; i <= kDirectoryEntries; ++i) {
        const int q = (p + i - 1) % kDirectoryEntries + 1;
        if (directoryEntry(q).mark != kMarkBlank) return q;
    }
    return 0;
}

}  // namespace

const char* DialStatusText(int statusIndex) {
    static const char* const kTexts[12] = {
        "CONNECT     ", "CONNECT 1200", "CONNECT 2400", "CONNECT 9600",
        "VOICE       ", "BUSY        ", "NO CARRIER  ", "TIMEOUT     ",
        "NO DIALTONE ", "RECYCLING   ", "DELETED     ", "CANCELLED   ",
    };
    if (statusIndex < 0 || statusIndex > 11) return kTexts[kStatusNoCarrier];
    return kTexts[statusIndex];
}

int DialStatusIndex(uint8_t result) {
    if (result >= 1 && result <= 9) return result - 1;
    if (result == kDialResultRecycle) return kStatusRecycling;
    if (result == kDialResultDelete) return kStatusDeleted;
    if (result == kDialResultCancel) return kStatusCancelled;
    return kStatusNoCarrier;
}

int DialNumber(int n) {
    DirectoryEntry& e = directoryEntry(n);
    lastDialedEntry = n;
    dialedEntry = &e;
    char dialBuffer[15];
    std::memcpy(dialBuffer, e.number, sizeof dialBuffer);

    // The entry's line settings become the line settings, and stay so after the call.
    setLineRate(setupRecord, entryRate(e));
    setupRecord.dataBits = static_cast<uint8_t>(e.dataBitsChar - '0');
    setupRecord.stopBits = static_cast<uint8_t>(e.stopCode - '0');
    setupRecord.transmitBreak = 0;
    setupRecord.parity = parityCode(e.parityLetter);

    flushLine();
    setBaudRate();
    setLineControl();

    sendField(setupRecord.dialPrefix, setupRecord.dialPrefixLength);
    sendNumber(dialBuffer);
    sendField(setupRecord.dialSuffix, setupRecord.dialSuffixLength);

    const uint8_t result = waitForResult();
    storeDialResult(result);
    if (result >= 5) hangUp();
    return DialStatusIndex(result);
}

int DialAttempt(int n) {
    if (dialWindowState == 0) openDialWindow();
    if (dialWindowState == 2) {
        closeDialWindow();
        return 0;
    }
    writeWindowContent(directoryEntry(n));
    const int status = DialNumber(n);
    if (status == kStatusConnect && !gConnectWords.empty()) {
        // A connection in the modem's words, since none of the connect strings says it.
        std::string words = gConnectWords.substr(0, kParametersWidth);
        words.resize(std::max<std::size_t>(words.size(), std::strlen(DialStatusText(status))), ' ');
        windowPrint(gDialWindow, 6, kValueCol, words);
    } else {
        windowPrint(gDialWindow, 6, kValueCol, DialStatusText(status));
    }
    sleepMs(static_cast<uint32_t>(gPauseMs));
    return status;
}

int DialEntry(int n) {
    if (n < 1 || n > ManualDialSlot || directoryEntry(n).inUse == 0) {
        errorBeep();
        return -1;
    }
    const DirectoryEntry& e = directoryEntry(n);
    for (;;) {
        const int status = DialAttempt(n);
        if (connected(status)) {
            noticeConnect(e);
            requestClose(n);
            return 1;
        }
        if (status == kStatusDeleted || status == kStatusCancelled) {
            requestClose(n);
            return -1;
        }
        // No separate redial delay: the hang-up, the pause and the next flush space the calls.
        if (pollKey() == kKeyEsc) {
            requestClose(n);
            return -1;
        }
    }
}

int QueueDial() {
    if (!directoryUsable()) return -1;
    int p = 0;
    bool dialed = false;
    for (;;) {
        const int next = nextMarked(p);
        if (next == 0) {
            messageBox("Dialing queue empty", 1);
            if (dialed) requestClose(p);
            return 0;
        }
        p = next;
        DirectoryEntry& e = directoryEntry(p);
        for (;;) {
            const int status = DialAttempt(p);
            dialed = true;
            if (connected(status)) {
                e.mark = kMarkBlank;
                noticeConnect(e);
                requestClose(p);
                return 1;
            }
            if (status == kStatusRecycling) continue;
            if (status == kStatusDeleted) {
                e.mark = kMarkBlank;
                break;
            }
            if (status == kStatusCancelled) {
                requestClose(p);
                return 0;
            }
            const int key = pollKey();
            if (key == 0) break;
            if (key == ' ') continue;
            if (key == kKeyDel) {
                e.mark = kMarkBlank;
                break;
            }
            requestClose(p);
            return 0;
        }
    }
}

int RedialLast() {
    if (lastDialedEntry == 0) {
        messageBox("No number to redial", 1);
        return -1;
    }
    return DialEntry(lastDialedEntry);
}

int ManualDial() {
    // The scratch slot starts empty every time and is never saved.
    DirectoryEntry& slot = directoryEntry(ManualDialSlot);
    slot = EmptyEntry;
    EditEntry(ManualDialSlot);
    if (slot.inUse == 0) return -1;
    return DialEntry(ManualDialSlot);
}

int lastWaitTicksForTests() {
    return gLastWaitTicks;
}

void setDialPauseForTests(int ms) {
    gPauseMs = ms < 0 ? kDefaultPauseMs : ms;
}

void resetDialerState() {
    lastDialedEntry = 0;
    dialedEntry = nullptr;
    dialWindowState = 0;
    dialCount = 1;
    windowClose(gDialWindow);
    gDialWindow = nullptr;
    gPauseMs = kDefaultPauseMs;
    gLastWaitTicks = 0;
}

}  // namespace korvante
