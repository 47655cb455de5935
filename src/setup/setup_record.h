// The setup record: every user setting in one fixed 1032-byte layout that is stored byte for byte
// as the setup file. One global instance lives for the whole run and every part of the program
// reads and writes its fields directly.
//
// Multi-byte integers are little-endian in the file; the host is little-endian, so they are plain
// members of the packed struct. Read and assign them by value: never bind a reference or a pointer
// to a multi-byte member, it may be unaligned.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace korvante {

static_assert(std::endian::native == std::endian::little,
              "the setup record is read from and written to the file in place");

constexpr std::size_t kSetupRecordLength = 1032;  // read and written as one block
constexpr std::string_view kSetupSignature = "KorvANTE 3.0  Setup File";  // first 24 bytes

constexpr int kConnectStringCount = 9;
constexpr int kAccessCodeCount = 6;  // codes "A" to "F"
constexpr int kHotKeyCount = 3;      // Alt-J, Alt-K, Alt-U in that order

// Longest texts the editors accept; a field may be one byte longer to hold the NUL.
constexpr std::size_t kInitStringMax = 40;
constexpr std::size_t kDialPrefixMax = 10;
constexpr std::size_t kDialSuffixMax = 10;
constexpr std::size_t kAnswerStringMax = 15;
constexpr std::size_t kHangupStringMax = 15;
constexpr std::size_t kConnectStringMax = 22;
constexpr std::size_t kAccessCodeMax = 35;
constexpr std::size_t kDownloadDirMax = 54;
constexpr std::size_t kHotKeyTextMax = 54;  // fills the field, no NUL

// Slots of `connectStrings`, in the order the dialer and the menu use them.
enum ConnectSlot : int {
    kConnect300 = 0,
    kConnect1200 = 1,
    kConnect2400 = 2,
    kConnect9600 = 3,
    kModemVoice = 4,
    kModemBusy = 5,
    kNoCarrier = 6,
    kModemTimeout = 7,
    kNoDialTone = 8,
};

#pragma pack(push, 1)

// Normal and highlight attribute bytes of one kind of screen.
struct ColorPair {
    uint8_t normal;
    uint8_t highlight;
};

// One telephone access code; `length` characters of `text` replace the code's letter.
struct AccessCode {
    char text[36];  // NUL-terminated, at most 35 characters
    uint8_t length;
};

// The program a user hot key starts, and its parameters; the lengths are the authority.
struct HotKeyStrings {
    char path[54];
    uint16_t pathLength;
    char parameters[54];
    uint16_t parametersLength;
};

struct SetupRecord {
    char signature[24];  // no terminator
    char initString[41];
    uint16_t initLength;
    char dialPrefix[11];
    uint16_t dialPrefixLength;
    char dialSuffix[11];
    uint16_t dialSuffixLength;
    char answerString[16];
    uint16_t answerLength;
    char hangupString[16];
    uint16_t hangupLength;
    uint8_t carrierTimeout;      // seconds, the value used
    char carrierTimeoutText[3];  // two digits and NUL, what the menu edits
    char alarmTimeText[3];       // two digits and NUL, what the menu edits
    uint8_t alarmTime;           // seconds, the value used; 0 silences the alarm
    uint8_t dtrControl;          // 1: hang up by lowering DTR; 0: by sending hangupString
    char connectStrings[kConnectStringCount][23];  // control characters stored as themselves
    AccessCode accessCodes[kAccessCodeCount];
    ColorPair terminalColors;
    ColorPair dialingColors;
    ColorPair macroColors;
    ColorPair helpColors;
    ColorPair popupColors;
    uint8_t reserved1;
    uint8_t halfDuplex;
    uint8_t lfAfterCr;
    uint8_t baudRowLow;   // 10, 11, 12: 300, 1200, 2400 baud; else 0
    uint8_t baudRowHigh;  // 10, 11, 12: 4800, 9600, 19200 (or any other rate); else 0
    uint8_t parityRow;
    uint8_t stopBitsRow;
    uint8_t dataBitsRow;
    uint8_t portRow;
    uint16_t baudRate;      // read and set the line speed through lineRate and setLineRate
    uint8_t dataBits;       // 7 or 8
    uint8_t parity;         // 0 none, 1 odd, 2 even
    uint8_t stopBits;       // 0 one, 1 one and a half, 2 two
    uint8_t transmitBreak;  // completes the line-control block; always 0
    char portName[5];       // "COMn", NUL-terminated
    uint8_t flowControl;    // bits 0+1: XON/XOFF; bits 6-7: 01 RTS on, 10 RTS/CTS handshake
    uint8_t downloadPriority;
    uint8_t reserved2[2];
    char downloadDir[65];  // NUL-terminated, at most 54 characters
    uint16_t downloadDirLength;
    HotKeyStrings hotKeys[kHotKeyCount];
    uint16_t hotKeyModes[kHotKeyCount];  // 1 foreground, 0 background session
    uint16_t popups;                     // 1 popup and alarm, 0 alarm only
    uint8_t reserved3[2];
    uint8_t asciiLineEnd;  // 0 ignore, 1 add, 2 strip
    uint32_t charPacing;   // milliseconds after each character
    uint32_t crPacing;     // tenths of a second after each line end
    uint8_t cisAutoTransfers;
    uint8_t rateExtensionHigh;  // bits 16-23 of a line speed `baudRate` cannot hold (see lineRate)
    uint16_t turnaroundChar;    // low byte is the character; 0: no waiting
    uint16_t rateExtensionLow;  // bits 0-15 of that line speed
    uint8_t asciiViewOutput;
    uint8_t emulation;  // 0 ANSI, 1 VT100
    uint8_t reserved6;
};

#pragma pack(pop)

static_assert(std::is_standard_layout_v<SetupRecord> && std::is_trivially_copyable_v<SetupRecord>);
static_assert(sizeof(ColorPair) == 2);
static_assert(offsetof(ColorPair, normal) == 0);
static_assert(offsetof(ColorPair, highlight) == 1);
static_assert(sizeof(AccessCode) == 37);
static_assert(offsetof(AccessCode, text) == 0);
static_assert(offsetof(AccessCode, length) == 36);
static_assert(sizeof(HotKeyStrings) == 112);
static_assert(offsetof(HotKeyStrings, path) == 0);
static_assert(offsetof(HotKeyStrings, pathLength) == 54);
static_assert(offsetof(HotKeyStrings, parameters) == 56);
static_assert(offsetof(HotKeyStrings, parametersLength) == 110);
static_assert(sizeof(SetupRecord) == kSetupRecordLength);
static_assert(offsetof(SetupRecord, signature) == 0);
static_assert(offsetof(SetupRecord, initString) == 24);
static_assert(offsetof(SetupRecord, initLength) == 65);
static_assert(offsetof(SetupRecord, dialPrefix) == 67);
static_assert(offsetof(SetupRecord, dialPrefixLength) == 78);
static_assert(offsetof(SetupRecord, dialSuffix) == 80);
static_assert(offsetof(SetupRecord, dialSuffixLength) == 91);
static_assert(offsetof(SetupRecord, answerString) == 93);
static_assert(offsetof(SetupRecord, answerLength) == 109);
static_assert(offsetof(SetupRecord, hangupString) == 111);
static_assert(offsetof(SetupRecord, hangupLength) == 127);
static_assert(offsetof(SetupRecord, carrierTimeout) == 129);
static_assert(offsetof(SetupRecord, carrierTimeoutText) == 130);
static_assert(offsetof(SetupRecord, alarmTimeText) == 133);
static_assert(offsetof(SetupRecord, alarmTime) == 136);
static_assert(offsetof(SetupRecord, dtrControl) == 137);
static_assert(offsetof(SetupRecord, connectStrings) == 138);
static_assert(offsetof(SetupRecord, accessCodes) == 345);
static_assert(offsetof(SetupRecord, terminalColors) == 567);
static_assert(offsetof(SetupRecord, dialingColors) == 569);
static_assert(offsetof(SetupRecord, macroColors) == 571);
static_assert(offsetof(SetupRecord, helpColors) == 573);
static_assert(offsetof(SetupRecord, popupColors) == 575);
static_assert(offsetof(SetupRecord, reserved1) == 577);
static_assert(offsetof(SetupRecord, halfDuplex) == 578);
static_assert(offsetof(SetupRecord, lfAfterCr) == 579);
static_assert(offsetof(SetupRecord, baudRowLow) == 580);
static_assert(offsetof(SetupRecord, baudRowHigh) == 581);
static_assert(offsetof(SetupRecord, parityRow) == 582);
static_assert(offsetof(SetupRecord, stopBitsRow) == 583);
static_assert(offsetof(SetupRecord, dataBitsRow) == 584);
static_assert(offsetof(SetupRecord, portRow) == 585);
static_assert(offsetof(SetupRecord, baudRate) == 586);
static_assert(offsetof(SetupRecord, dataBits) == 588);
static_assert(offsetof(SetupRecord, parity) == 589);
static_assert(offsetof(SetupRecord, stopBits) == 590);
static_assert(offsetof(SetupRecord, transmitBreak) == 591);
static_assert(offsetof(SetupRecord, portName) == 592);
static_assert(offsetof(SetupRecord, flowControl) == 597);
static_assert(offsetof(SetupRecord, downloadPriority) == 598);
static_assert(offsetof(SetupRecord, reserved2) == 599);
static_assert(offsetof(SetupRecord, downloadDir) == 601);
static_assert(offsetof(SetupRecord, downloadDirLength) == 666);
static_assert(offsetof(SetupRecord, hotKeys) == 668);
static_assert(offsetof(SetupRecord, hotKeyModes) == 1004);
static_assert(offsetof(SetupRecord, popups) == 1010);
static_assert(offsetof(SetupRecord, reserved3) == 1012);
static_assert(offsetof(SetupRecord, asciiLineEnd) == 1014);
static_assert(offsetof(SetupRecord, charPacing) == 1015);
static_assert(offsetof(SetupRecord, crPacing) == 1019);
static_assert(offsetof(SetupRecord, cisAutoTransfers) == 1023);
static_assert(offsetof(SetupRecord, rateExtensionHigh) == 1024);
static_assert(offsetof(SetupRecord, turnaroundChar) == 1025);
static_assert(offsetof(SetupRecord, rateExtensionLow) == 1027);
static_assert(offsetof(SetupRecord, asciiViewOutput) == 1029);
static_assert(offsetof(SetupRecord, emulation) == 1030);
static_assert(offsetof(SetupRecord, reserved6) == 1031);

// The compiled-in defaults, the record a new setup file is filled with. Never fails.
SetupRecord defaultSetupRecord();

// The settings of this run: defaults until the setup file is loaded over them.
extern SetupRecord setupRecord;

// Puts `setupRecord` back to the compiled-in defaults. Never fails.
void resetSetupState();

// The first `length` characters of a text field with a length beside it; a length beyond the
// field (a damaged file) is cut at the field's end, so readers never run past it.
template <std::size_t N>
constexpr std::string_view lengthText(const char (&field)[N], std::size_t length) {
    return std::string_view(field, length < N ? length : N);
}

// A NUL-terminated text field up to its NUL; the whole field when it holds no NUL.
template <std::size_t N>
constexpr std::string_view nulText(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// The port digit, the fourth character of `portName` ('1' to '3' in a sound record; whatever
// the file holds otherwise). Names the system semaphores of this port.
constexpr char portDigit(const SetupRecord& record) {
    return record.portName[3];
}

// The port's flow-replacement byte for a `flowControl` value: only the XON/XOFF bits and the RTS
// mode; bits a damaged file sets beyond those (which the driver refuses, so that no later change
// of the port's timeouts would take effect) are dropped, and the RTS mode 11 becomes 01 (on).
constexpr uint8_t flowReplaceFor(uint8_t flowControl) {
    uint8_t flow = flowControl & 0xC3;
    if ((flow & 0xC0) == 0xC0) flow = static_cast<uint8_t>((flow & 0x03) | 0x40);
    return flow;
}

// The line-settings grid's row of the faster speeds (38400 and up, or any rate outside the grid),
// in the second baud column below 19200.
constexpr uint8_t kFasterSpeedsRow = 13;

// Line speeds the setup record holds: from the lowest rate the serial driver knows to the most
// the three bytes of the extension below hold.
constexpr uint32_t kLowestLineRate = 50;
constexpr uint32_t kHighestLineRate = 0xFFFFFF;
// What `baudRate` holds beside a line speed of the extension: a rate that every reader of the
// record, this program's older versions too, can give its serial driver.
constexpr uint16_t kExtendedRateFallback = 57600;

// The line speed in force. The record's layout predates the fast lines, so the rate is stored in
// two places that a reader of the old layout never misreads:
// - a rate of at most 65535 that the termios driver names (300 ... 57600) is `baudRate` itself,
//   with the extension (`rateExtensionLow` | `rateExtensionHigh` << 16) 0;
// - any other rate (115200, 921600, a custom 250000 or 74880) is the extension, with `baudRate`
//   57600, which an old reader uses instead and which its own grid can never choose.
// So the extension counts only beside 57600: an old version that changes the rate and saves leaves
// the extension as it was but `baudRate` at a rate of its grid, and that rate is read.
uint32_t lineRate(const SetupRecord& record);
// Stores a line speed (kLowestLineRate to kHighestLineRate; others are refused with false and
// nothing changes) as lineRate reads it. The grid rows are not touched.
bool setLineRate(SetupRecord& record, uint32_t rate);

// Recomputes `baudRowLow` and `baudRowHigh` from the line speed for the line-settings grid:
// 300, 1200, 2400 in the first column, 4800, 9600, 19200 in the second (rows 10 to 12), and
// every other rate on the second column's fourth row (13), the faster speeds. Never fails.
void updateBaudRows(SetupRecord& record);

// Recomputes `dataBitsRow`, `parityRow` and `stopBitsRow` from the line control. Never fails.
void updateLineControlRows(SetupRecord& record);

// Reads a single-byte field that another thread may change meanwhile (`emulation`, `lfAfterCr`,
// `cisAutoTransfers`, the colours). Both sides must use these two for such fields.
inline uint8_t loadSharedByte(uint8_t& field) {
    return std::atomic_ref<uint8_t>(field).load(std::memory_order_relaxed);
}

// Writes a single-byte field that another thread may be reading.
inline void storeSharedByte(uint8_t& field, uint8_t value) {
    std::atomic_ref<uint8_t>(field).store(value, std::memory_order_relaxed);
}

}  // namespace korvante
