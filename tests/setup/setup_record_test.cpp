/*
 * Pins down the setup record byte by byte and checks the functions that read and change it. A
 * table of offsets, sizes and default bytes is expanded into an expected image, and copies of real
 * records taken with memcpy are compared with it field by field. The later tests start from a
 * fresh default record, change some fields through the helpers and check either the fields or the
 * raw bytes. Two tests write to the global setupRecord. Both end with it reset, so they can run in
 * any order with the rest.
 */
#include "setup/setup_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvante {
namespace {

using namespace std::string_view_literals;

// Equals the end of the last table row, offset 1031 plus 1 byte. A field added to the record has
// to change this number and the table together.
constexpr std::size_t kImageSize = 1032;
using Image = std::array<uint8_t, kImageSize>;

// Copies the object's raw bytes, so a comparison sees the exact layout and not just the field
// values. The static_assert stops the build if the record's size changes, before memcpy could read
// too much or too little.
Image imageOf(const SetupRecord& record) {
    static_assert(sizeof(SetupRecord) == kImageSize);
    Image image;
    std::memcpy(image.data(), &record, kImageSize);
    return image;
}

// Taken while static objects are built, before any test can touch the global.
const Image startupImage = imageOf(setupRecord);

// The default file, field by field, typed from the record's layout table. A row's bytes shorter
// than its size are followed by zeros: only text fields that are zero beyond their text and
// fields whose default is zero or empty are written short.
struct Row {
    std::size_t offset;
    std::size_t size;
    const char* field;
    // A view carries its own length, so NUL bytes inside or at the end of a row's bytes count as
    // data.
    std::string_view bytes;
};

// The sv suffix takes the length from the literal. Built from a plain char pointer, the view would
// end at the leading NUL and be empty.
constexpr std::string_view kUnusedCode =
    "\0                                   "sv;  // NUL + 35 blanks
// Catches a miscounted run of blanks: 1 NUL and 35 blanks must fill the 36-byte text field
// exactly, as a short row would be padded with zeros instead.
static_assert(kUnusedCode.size() == 36);

// Rows must stay in offset order without gaps, since each one has to start where the previous one
// ends. Two-byte numbers are stored low byte first: initLength "\x20\x00" is 32, the length of the
// init string, where ^M counts as two characters, a caret and an M. The connect strings hold a
// real carriage return instead. Access codes repeat every 37 bytes (36 of text, 1 of length) and
// hot keys every 112 (54 + 2 + 54 + 2).
const Row kDefaultRows[] = {
    {0, 24, "signature", "KorvANTE 3.0  Setup File"sv},
    {24, 41, "initString", "ATE1 S7=255 S11=55 V1 X3 S0=0 ^M"sv},
    {65, 2, "initLength", "\x20\x00"sv},
    {67, 11, "dialPrefix", "ATDT"sv},
    {78, 2, "dialPrefixLength", "\x04\x00"sv},
    {80, 11, "dialSuffix", "^M"sv},
    {91, 2, "dialSuffixLength", "\x02\x00"sv},
    {93, 16, "answerString", "ATS0=1^M"sv},
    {109, 2, "answerLength", "\x08\x00"sv},
    {111, 16, "hangupString", "+++~~~ATH^M"sv},
    {127, 2, "hangupLength", "\x0B\x00"sv},
    {129, 1, "carrierTimeout", "\x3C"sv},
    {130, 3, "carrierTimeoutText", "60\0"sv},
    {133, 3, "alarmTimeText", "03\0"sv},
    {136, 1, "alarmTime", "\x03"sv},
    {137, 1, "dtrControl", "\x01"sv},
    {138, 23, "connectStrings[0]", "CONNECT\r"sv},
    {161, 23, "connectStrings[1]", "CONNECT 1200\r"sv},
    {184, 23, "connectStrings[2]", "CONNECT 2400\r"sv},
    {207, 23, "connectStrings[3]", "CONNECT 9600\r"sv},
    {230, 23, "connectStrings[4]", "VOICE\r"sv},
    {253, 23, "connectStrings[5]", "BUSY\r"sv},
    {276, 23, "connectStrings[6]", "NO CARRIER\r"sv},
    {299, 23, "connectStrings[7]", "TIMEOUT\r"sv},
    {322, 23, "connectStrings[8]", "NO DIAL TONE\r"sv},
    {345, 36, "accessCodes[A].text", kUnusedCode},
    {381, 1, "accessCodes[A].length", "\0"sv},
    {382, 36, "accessCodes[B].text", kUnusedCode},
    {418, 1, "accessCodes[B].length", "\0"sv},
    {419, 36, "accessCodes[C].text", kUnusedCode},
    {455, 1, "accessCodes[C].length", "\0"sv},
    {456, 36, "accessCodes[D].text", kUnusedCode},
    {492, 1, "accessCodes[D].length", "\0"sv},
    {493, 36, "accessCodes[E].text", kUnusedCode},
    {529, 1, "accessCodes[E].length", "\0"sv},
    {530, 36, "accessCodes[F].text", kUnusedCode},
    {566, 1, "accessCodes[F].length", "\0"sv},
    {567, 2, "terminalColors", "\x07\x0F"sv},
    {569, 2, "dialingColors", "\x07\x09"sv},
    {571, 2, "macroColors", "\x07\x09"sv},
    {573, 2, "helpColors", "\x07\x0F"sv},
    {575, 2, "popupColors", "\x07\x0F"sv},
    {577, 1, "reserved1", "\x01"sv},
    {578, 1, "halfDuplex", "\0"sv},
    {579, 1, "lfAfterCr", "\0"sv},
    {580, 1, "baudRowLow", "\x0A"sv},
    {581, 1, "baudRowHigh", "\0"sv},
    {582, 1, "parityRow", "\x0A"sv},
    {583, 1, "stopBitsRow", "\x0A"sv},
    {584, 1, "dataBitsRow", "\x0B"sv},
    {585, 1, "portRow", "\x0A"sv},
    {586, 2, "baudRate", "\xB0\x04"sv},  // 1200
    {588, 1, "dataBits", "\x08"sv},
    {589, 1, "parity", "\0"sv},
    {590, 1, "stopBits", "\0"sv},
    {591, 1, "transmitBreak", "\0"sv},
    {592, 5, "portName", "COM1\0"sv},
    {597, 1, "flowControl", "\x40"sv},
    {598, 1, "downloadPriority", "\0"sv},
    {599, 2, "reserved2", "\x00\x01"sv},
    {601, 65, "downloadDir", ""sv},
    {666, 2, "downloadDirLength", "\x00\x00"sv},
    {668, 54, "hotKeys[0].path", ""sv},
    {722, 2, "hotKeys[0].pathLength", "\x00\x00"sv},
    {724, 54, "hotKeys[0].parameters", ""sv},
    {778, 2, "hotKeys[0].parametersLength", "\x00\x00"sv},
    {780, 54, "hotKeys[1].path", ""sv},
    {834, 2, "hotKeys[1].pathLength", "\x00\x00"sv},
    {836, 54, "hotKeys[1].parameters", ""sv},
    {890, 2, "hotKeys[1].parametersLength", "\x00\x00"sv},
    {892, 54, "hotKeys[2].path", ""sv},
    {946, 2, "hotKeys[2].pathLength", "\x00\x00"sv},
    {948, 54, "hotKeys[2].parameters", ""sv},
    {1002, 2, "hotKeys[2].parametersLength", "\x00\x00"sv},
    {1004, 2, "hotKeyModes[0]", "\x00\x00"sv},
    {1006, 2, "hotKeyModes[1]", "\x00\x00"sv},
    {1008, 2, "hotKeyModes[2]", "\x00\x00"sv},
    {1010, 2, "popups", "\x01\x00"sv},
    {1012, 2, "reserved3", "\x01\x00"sv},
    {1014, 1, "asciiLineEnd", "\0"sv},
    {1015, 4, "charPacing", "\x00\x00\x00\x00"sv},
    {1019, 4, "crPacing", "\x00\x00\x00\x00"sv},
    {1023, 1, "cisAutoTransfers", "\0"sv},
    {1024, 1, "rateExtensionHigh", "\0"sv},
    {1025, 2, "turnaroundChar", "\x00\x00"sv},
    {1027, 2, "rateExtensionLow", "\x00\x00"sv},
    {1029, 1, "asciiViewOutput", "\x01"sv},
    {1030, 1, "emulation", "\0"sv},
    {1031, 1, "reserved6", "\0"sv},
};

// The expected image; fails the test if the rows leave a gap, overlap or overrun a field.
Image expectedDefaultImage() {
    // Zero-filled at the start, which supplies the bytes a short row leaves out: the 32 characters
    // of initString are followed by 9 zeros up to its 41.
    Image image{};
    std::size_t next = 0;
    for (const Row& row : kDefaultRows) {
        EXPECT_EQ(row.offset, next) << "rows do not tile the record at " << row.field;
        EXPECT_LE(row.bytes.size(), row.size) << row.field;
        // The second bound is needed because EXPECT_LE records a failure and carries on, so an
        // overlong row would otherwise spill into the next field.
        for (std::size_t i = 0; i < row.bytes.size() && i < row.size; ++i) {
            image.at(row.offset + i) = static_cast<uint8_t>(row.bytes[i]);
        }
        // Advances by the field's size, not by the bytes given: initString at 24 with size 41 puts
        // the next row at 65.
        next = row.offset + row.size;
    }
    EXPECT_EQ(next, kImageSize) << "rows do not end at the end of the record";
    return image;
}

// Compares field by field so a failure names the field and the byte.
void expectImage(const Image& actual, const char* what) {
    // Built anew for each comparison, so a faulty table also shows up as a failure in the test
    // that uses it.
    const Image expected = expectedDefaultImage();
    for (const Row& row : kDefaultRows) {
        // Runs over the whole field, so leftovers after a short text are caught too.
        for (std::size_t i = 0; i < row.size; ++i) {
            const std::size_t at = row.offset + i;
            // Widened to int so that a failure prints numbers; gtest shows a uint8_t as a
            // character.
            EXPECT_EQ(int{actual[at]}, int{expected[at]})
                << what << ": " << row.field << " byte " << i << " (offset " << at << ")";
        }
    }
}

TEST(SetupRecordDefaults, ImageMatchesLayoutTableByteForByte) {
    expectImage(imageOf(defaultSetupRecord()), "defaultSetupRecord");
}

// Uses the copy taken at start-up because other tests write to the global, and its current bytes
// would depend on the order of the tests.
TEST(SetupRecordDefaults, GlobalStartsWithDefaults) {
    expectImage(startupImage, "start-up");
}

// Touches fields from the first text to the last byte of the record, offset 1031, so a reset that
// restores only part of it fails. The values only need to differ from the defaults; 999, for
// instance, is far longer than the init string's field.
TEST(SetupRecordDefaults, ResetRestoresChangedGlobal) {
    setupRecord.initString[0] = 'X';
    setupRecord.initLength = 999;
    setupRecord.connectStrings[kNoDialTone][3] = '?';
    setupRecord.accessCodes[5].text[0] = '9';
    setupRecord.accessCodes[5].length = 1;
    setupRecord.popupColors.highlight = 0x1E;
    setupRecord.baudRate = 19200;
    setupRecord.hotKeys[2].parametersLength = 54;
    setupRecord.hotKeyModes[1] = 1;
    setupRecord.crPacing = 999;
    setupRecord.emulation = 1;
    setupRecord.reserved6 = 0xFF;
    resetSetupState();
    expectImage(imageOf(setupRecord), "after reset");
}

// The field has no terminator, so only the length and the array's size can end the text. A length
// of 6 or 65535, the largest a two-byte length can hold, is cut to the 5 characters there are.
TEST(SetupRecordText, LengthTextUsesLengthButNeverLeavesTheField) {
    const char field[5] = {'A', 'B', 'C', 'D', 'E'};
    struct Case {
        std::size_t length;
        std::string_view expected;
    } cases[] = {{0, ""}, {3, "ABC"}, {5, "ABCDE"}, {6, "ABCDE"}, {65535, "ABCDE"}};
    for (const Case& c : cases) EXPECT_EQ(lengthText(field, c.length), c.expected) << c.length;
}

// The full field has no NUL, so reading must end at the array's bound of 4. In the last one the
// NUL comes first, and the "60" behind it must not appear.
TEST(SetupRecordText, NulTextStopsAtNulOrFieldEnd) {
    const char withNul[6] = {'B', 'U', 'S', 'Y', '\r', '\0'};
    const char full[4] = {'C', 'O', 'M', '2'};
    const char empty[3] = {'\0', '6', '0'};
    EXPECT_EQ(nulText(withNul), "BUSY\r");
    EXPECT_EQ(nulText(full), "COM2");
    EXPECT_EQ(nulText(empty), "");
}

TEST(SetupRecordText, DefaultFieldsReadThroughHelpers) {
    const SetupRecord r = defaultSetupRecord();
    EXPECT_EQ(lengthText(r.initString, r.initLength), "ATE1 S7=255 S11=55 V1 X3 S0=0 ^M");
    EXPECT_EQ(lengthText(r.hangupString, r.hangupLength), "+++~~~ATH^M");
    EXPECT_EQ(lengthText(r.accessCodes[0].text, r.accessCodes[0].length), "");
    EXPECT_EQ(nulText(r.connectStrings[kNoCarrier]), "NO CARRIER\r");
    EXPECT_EQ(portDigit(r), '1');
}

// One of the two row fields holds the choice and the other is 0. Rates from 300 to 2400 use the
// low one, 4800 and up the high one, and rates without a row of their own, such as 110 or 250000,
// share high row 13. The default record holds low row 10 beside 1200 baud, while the update gives
// 11, so the rows follow the rate only once updateBaudRows has run.
TEST(SetupRecordRows, BaudRowsFollowTheRate) {
    struct Case {
        uint32_t rate;
        uint8_t low;
        uint8_t high;
    } cases[] = {{300, 10, 0},    {1200, 11, 0},   {2400, 12, 0},  {4800, 0, 10},
                 {9600, 0, 11},   {19200, 0, 12},  {38400, 0, 13}, {110, 0, 13},
                 {115200, 0, 13}, {921600, 0, 13}, {250000, 0, 13}};
    for (const Case& c : cases) {
        SetupRecord r = defaultSetupRecord();
        ASSERT_TRUE(setLineRate(r, c.rate));
        updateBaudRows(r);
        EXPECT_EQ(int{r.baudRowLow}, int{c.low}) << c.rate;
        EXPECT_EQ(int{r.baudRowHigh}, int{c.high}) << c.rate;
    }
}

// The line speed in the old layout: `baudRate` is the rate whenever an old reader could use it;
// any other rate is the three bytes of the extension beside a 57600 that old readers run at.
TEST(SetupRecordRate, RatesRoundTripAndTheOldFieldAlwaysHoldsARateOldReadersUse) {
    // The extension is the rate in three bytes, lowest first, with the highest stored apart at
    // 1024. So 115200 is 0x01C200 and gives 00, C2, 01. 62500 would fit the two-byte field but
    // still goes to the extension, and 16777215 is the most three bytes can hold.
    struct Case {
        uint32_t rate;
        uint16_t oldField;
        std::string_view extension;  // bytes 1027, 1028, 1024
    } cases[] = {
        {300, 300, "\0\0\0"sv},
        {1200, 1200, "\0\0\0"sv},
        {19200, 19200, "\0\0\0"sv},
        {38400, 38400, "\0\0\0"sv},
        {57600, 57600, "\0\0\0"sv},
        {115200, 57600, "\x00\xC2\x01"sv},
        {230400, 57600, "\x00\x84\x03"sv},
        {460800, 57600, "\x00\x08\x07"sv},
        {921600, 57600, "\x00\x10\x0E"sv},
        {250000, 57600, "\x90\xD0\x03"sv},
        {62500, 57600, "\x24\xF4\x00"sv},
        {16777215, 57600, "\xFF\xFF\xFF"sv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SetupRecord r = defaultSetupRecord();
        r.rateExtensionHigh = 0x55;  // a stale extension goes when a rate is set
        ASSERT_TRUE(setLineRate(r, c.rate));
        EXPECT_EQ(uint16_t{r.baudRate}, c.oldField);
        const Image image = imageOf(r);
        EXPECT_EQ(image[1027], uint8_t(c.extension[0]));
        EXPECT_EQ(image[1028], uint8_t(c.extension[1]));
        EXPECT_EQ(image[1024], uint8_t(c.extension[2]));
        // Written and read again.
        SetupRecord back{};
        // Only the bytes are carried over, which shows that the rate can be recovered from a saved
        // record alone.
        std::memcpy(&back, image.data(), sizeof back);
        EXPECT_EQ(lineRate(back), c.rate);
    }
}

TEST(SetupRecordRate, AnOldRecordReadsAsBeforeAndAnOldVersionsChangeWins) {
    // Files of the old layout hold 0 in the extension's bytes.
    for (uint16_t old : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600}) {
        SetupRecord r = defaultSetupRecord();
        r.baudRate = old;
        EXPECT_EQ(lineRate(r), old);
    }
    // An old version chose 9600 over a saved 115200: it kept the extension's bytes, but the old
    // field no longer holds the 57600 they go with.
    SetupRecord r = defaultSetupRecord();
    ASSERT_TRUE(setLineRate(r, 115200));
    r.baudRate = 9600;
    EXPECT_EQ(lineRate(r), 9600u);

    // Rates outside what the record holds are refused and change nothing.
    ASSERT_TRUE(setLineRate(r, 921600));
    // 0x1000000 is one more than three bytes can hold. At the low end 49 is refused, while 110 is
    // accepted in the baud row test.
    for (uint32_t bad : {0u, 49u, 0x1000000u}) {
        EXPECT_FALSE(setLineRate(r, bad)) << bad;
        // Starting from 921600 puts both the old field and the extension in use, so a refused call
        // that had already cleared either would show here.
        EXPECT_EQ(lineRate(r), 921600u);
    }
}

// Parity and stop bits count up from row 10, so value 2 lands on row 12. Data bits have 7 on row
// 10 and 8 on row 11.
TEST(SetupRecordRows, LineControlRowsFollowTheLineControl) {
    struct Case {
        uint8_t dataBits, parity, stopBits;
        uint8_t dataRow, parityRow, stopRow;
    } cases[] = {{8, 0, 0, 11, 10, 10}, {7, 1, 1, 10, 11, 11}, {7, 2, 2, 10, 12, 12}};
    for (const Case& c : cases) {
        SetupRecord r = defaultSetupRecord();
        r.dataBits = c.dataBits;
        r.parity = c.parity;
        r.stopBits = c.stopBits;
        updateLineControlRows(r);
        EXPECT_EQ(int{r.dataBitsRow}, int{c.dataRow});
        EXPECT_EQ(int{r.parityRow}, int{c.parityRow});
        EXPECT_EQ(int{r.stopBitsRow}, int{c.stopRow});
    }
}

// The receive thread reads single-byte settings while the menus change them; under
// ThreadSanitizer this shows the shared-byte accessors make that race-free.
TEST(SetupRecordShared, ByteChangedByOneThreadIsReadByAnother) {
    // Brings emulation to 0 first, so a read that comes before the writer's first store still sees
    // one of the two permitted values.
    resetSetupState();
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i) storeSharedByte(setupRecord.emulation, uint8_t(i & 1));
        storeSharedByte(setupRecord.emulation, 1);
    });
    // How the threads interleave is not fixed, so the loop can only require that each value read
    // is 0 or 1.
    bool onlyKnownValues = true;
    for (int i = 0; i < 2000; ++i) {
        const uint8_t v = loadSharedByte(setupRecord.emulation);
        onlyKnownValues = onlyKnownValues && v <= 1;
    }
    // The join orders the writer's last store before the read below, which makes the final 1
    // certain. It also has to come before the reset, or the writer could change the record again
    // afterwards.
    writer.join();
    EXPECT_TRUE(onlyKnownValues);
    EXPECT_EQ(int{loadSharedByte(setupRecord.emulation)}, 1);
    resetSetupState();
}

}  // namespace
}  // namespace korvante
