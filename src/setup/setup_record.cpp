/*
 * Builds the default setup record at compile time and keeps the live one, which starts as a copy
 * of it and can be put back to it at run time. The rest translates between values and the layout:
 * a line speed is split over the old 16-bit field and a three-byte extension, and menu rows are
 * derived from the speed and line control. Storing a speed leaves the rows alone, so the row
 * update has to come after it.
 */
#include "setup/setup_record.h"

namespace korvante {
namespace {

// Copies text to the start of a field whose other bytes are already zero.
template <std::size_t N>
constexpr void putText(char (&field)[N], std::string_view text) {
    // Text longer than the field is cut without a word, and text that fills it gets no NUL: the
    // 24-byte signature ends up that way.
    for (std::size_t i = 0; i < text.size() && i < N; ++i) field[i] = text[i];
}

constexpr SetupRecord makeDefaults() {
    SetupRecord r{};  // every byte not set below is zero
    putText(r.signature, kSetupSignature);
    putText(r.initString, "ATE1 S7=255 S11=55 V1 X3 S0=0 ^M");
    // Lengths are counted by hand and must follow any change of the text. The caret form counts as
    // two characters, so "^M" adds 2 here.
    r.initLength = 32;
    putText(r.dialPrefix, "ATDT");
    r.dialPrefixLength = 4;
    putText(r.dialSuffix, "^M");
    r.dialSuffixLength = 2;
    putText(r.answerString, "ATS0=1^M");
    r.answerLength = 8;
    putText(r.hangupString, "+++~~~ATH^M");
    r.hangupLength = 11;
    r.carrierTimeout = 60;
    putText(r.carrierTimeoutText, "60");
    putText(r.alarmTimeText, "03");
    r.alarmTime = 3;
    r.dtrControl = 1;

    // The modem's result texts arrive with their carriage return, so it is part of the match.
    putText(r.connectStrings[kConnect300], "CONNECT\r");
    putText(r.connectStrings[kConnect1200], "CONNECT 1200\r");
    putText(r.connectStrings[kConnect2400], "CONNECT 2400\r");
    putText(r.connectStrings[kConnect9600], "CONNECT 9600\r");
    putText(r.connectStrings[kModemVoice], "VOICE\r");
    putText(r.connectStrings[kModemBusy], "BUSY\r");
    putText(r.connectStrings[kNoCarrier], "NO CARRIER\r");
    putText(r.connectStrings[kModemTimeout], "TIMEOUT\r");
    putText(r.connectStrings[kNoDialTone], "NO DIAL TONE\r");

    // An unused access code is a NUL followed by blanks, as the codes screen leaves it.
    for (AccessCode& code : r.accessCodes) {
        // Starting at 1 keeps the NUL at index 0, so the text reads as empty, in line with its
        // zero length.
        for (std::size_t i = 1; i < sizeof(code.text); ++i) code.text[i] = ' ';
    }

    r.terminalColors = {0x07, 0x0F};
    r.dialingColors = {0x07, 0x09};
    r.macroColors = {0x07, 0x09};
    r.helpColors = {0x07, 0x0F};
    r.popupColors = {0x07, 0x0F};
    r.reserved1 = 0x01;
    r.baudRowLow = 10;
    r.parityRow = 10;
    r.stopBitsRow = 10;
    r.dataBitsRow = 11;
    r.portRow = 10;
    r.baudRate = 1200;
    r.dataBits = 8;
    putText(r.portName, "COM1");
    r.flowControl = 0x40;  // RTS held on, no XON/XOFF
    r.reserved2[1] = 0x01;
    r.popups = 1;
    r.reserved3[0] = 0x01;
    r.asciiViewOutput = 1;
    return r;
}

constexpr SetupRecord kDefaults = makeDefaults();

}  // namespace

// Initialised from a constant, so the record is already filled when other files' static
// initialisers run.
constinit SetupRecord setupRecord = kDefaults;

SetupRecord defaultSetupRecord() {
    return kDefaults;
}

void resetSetupState() {
    setupRecord = kDefaults;
}

namespace {

// The termios rates that fit the old 16-bit field.
constexpr uint16_t kClassicRates[] = {50,   75,   110,  134,  150,  200,   300,   600,
                                      1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};

bool isClassicRate(uint32_t rate) {
    for (uint16_t r : kClassicRates)
        if (r == rate) return true;
    return false;
}

}  // namespace

uint32_t lineRate(const SetupRecord& record) {
    const uint32_t extension = static_cast<uint32_t>(record.rateExtensionLow) |
                               static_cast<uint32_t>(record.rateExtensionHigh) << 16;
    // With 57600 in the field, low 0xC200 and high 1 give 65536 + 49664 = 115200; a zero extension
    // means 57600 itself.
    if (record.baudRate == kExtendedRateFallback && extension != 0) return extension;
    return record.baudRate;
}

bool setLineRate(SetupRecord& record, uint32_t rate) {
    // Checked before any write, so a refused rate leaves the record as it was.
    if (rate < kLowestLineRate || rate > kHighestLineRate) return false;
    if (isClassicRate(rate)) {
        record.baudRate = static_cast<uint16_t>(rate);
        // Clearing matters most for 57600, where a leftover extension would be read instead of it.
        record.rateExtensionLow = 0;
        record.rateExtensionHigh = 0;
    } else {
        record.baudRate = kExtendedRateFallback;
        record.rateExtensionLow = static_cast<uint16_t>(rate & 0xFFFF);
        record.rateExtensionHigh = static_cast<uint8_t>(rate >> 16);
    }
    return true;
}

void updateBaudRows(SetupRecord& record) {
    const uint32_t rate = lineRate(record);
    uint8_t low = 0;
    uint8_t high = 0;
    switch (rate) {
        case 300:
            low = 10;
            break;
        case 1200:
            low = 11;
            break;
        case 2400:
            low = 12;
            break;
        case 4800:
            high = 10;
            break;
        case 9600:
            high = 11;
            break;
        case 19200:
            high = 12;
            break;
        default:
            // Also taken by classic rates without a row of their own, such as 600 or 38400.
            high = kFasterSpeedsRow;
            break;
    }
    // One of the two is always 0, which leaves a single column marked.
    record.baudRowLow = low;
    record.baudRowHigh = high;
}

void updateLineControlRows(SetupRecord& record) {
    // 7 and 8 data bits give rows 10 and 11; parity and stop bits count from 0, hence the
    // different offset.
    record.dataBitsRow = static_cast<uint8_t>(record.dataBits + 3);
    record.parityRow = static_cast<uint8_t>(record.parity + 10);
    record.stopBitsRow = static_cast<uint8_t>(record.stopBits + 10);
}

}  // namespace korvante
