// The line-settings grid: its box over the screen, the marks and the cursor, the keys, and what
// leaving does to the port on the rig's loopbacks and to KORVANTE.INI in the program directory.
#include "setup/line_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands.h"
#include "core/program_fixture.h"
#include "core/startup.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/serial_devices.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_fixture.h"
#include "support/concat.h"
#include "support/fake_adapter.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using platform::LineChange;
using platform::LineControl;
using platform::LineSignal;

constexpr uint8_t kNormal = 0x1E;
constexpr uint8_t kHighlight = 0x1F;  // shares the background, as the colour menu keeps it

constexpr uint8_t kUp = 0x48;
constexpr uint8_t kDown = 0x50;
constexpr uint8_t kLeft = 0x4B;
constexpr uint8_t kRight = 0x4D;

constexpr std::string_view kPortPrompt = "COM3 (1,2,3) or ESC to exit:";

std::string bytesOf(const SetupRecord& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A row of the 51-cell box from column 12: `left`, `fill` and `right`, with `divider` (when not
// NUL) at the four columns between the categories, and texts at their screen columns.
std::string boxRow(char left, char fill, char right, char divider,
                   std::initializer_list<std::pair<int, std::string_view>> texts = {}) {
    std::string s(51, fill);
    s.front() = left;
    s.back() = right;
    if (divider != '\0')
        for (int col : {29, 38, 46, 53}) s[static_cast<size_t>(col - 12)] = divider;
    for (const auto& [col, text] : texts)
        s.replace(static_cast<size_t>(col - 12), text.size(), text);
    return s;
}

std::string plainRow(std::initializer_list<std::pair<int, std::string_view>> texts = {}) {
    return boxRow('\xBA', ' ', '\xBA', '\0', texts);
}

std::string gridRow(std::initializer_list<std::pair<int, std::string_view>> texts = {}) {
    return boxRow('\xBA', ' ', '\xBA', '\xBA', texts);
}

// A six-cell span of the grid: a mark, or the cursor.
struct Span {
    int row;
    int col;
};

// The marks of the default settings given to the port: 1200 baud, no parity, one stop bit,
// eight data bits, COM1; each at its category's mark column.
const std::vector<Span> kDefaultMarks = {{11, 14}, {10, 32}, {10, 40}, {11, 47}, {10, 55}};

class LineSettingsTest : public PortFixture {
  protected:
    LineSettingsTest() { resetStartupState(); }
    ~LineSettingsTest() override {
        // A screen a failed assertion left waiting is ended before the world is reset.
        while (screen_.valid() &&
               screen_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            rig.typeKeys("\x1b");
        }
        resetStartupState();
    }

    std::filesystem::path iniPath() const { return rig.programDir() / "KORVANTE.INI"; }
    std::string readIni() const { return Rig::readFile(iniPath()); }

    // As start-up leaves things: KORVANTE.INI holding `r` loaded, COM1 open, the speed and the
    // line format given to the port (which puts the grid rows in step with them).
    void startUp(SetupRecord r = defaultSetupRecord()) {
        r.popupColors = {kNormal, kHighlight};
        Rig::writeFile(iniPath(), bytesOf(r));
        ASSERT_EQ(loadSetup(), 0);
        openComPort(1);
        setupRecord.portRow = 10;
        setBaudRate();
        setLineControl();
    }

    // Opens the grid and waits until it is complete: the cursor is painted last.
    void open(const std::vector<Span>& marks = kDefaultMarks) {
        screen_ = runAside([] { lineSettings(); });
        ASSERT_TRUE(waitLook(marks, {10, 15})) << look();
    }
    // Types the key that leaves and waits until the screen has returned.
    void leave(std::string_view key = "\x1b") {
        rig.typeKeys(key);
        ASSERT_EQ(screen_.wait_for(kRigWait), std::future_status::ready);
        screen_.get();
    }
    void press(std::initializer_list<uint8_t> scans) {
        for (uint8_t s : scans) rig.pressGrey(s);
    }

    // Rows 9 to 13, columns 13 to 61 as letters: n normal, H highlight, c and C the same with
    // their halves exchanged (the cursor), ? anything else. Rows end with "|".
    std::string look() {
        std::string s;
        for (int r = 9; r <= 13; ++r) {
            for (int c = 13; c <= 61; ++c) s += letterOf(rig.cellAttr(r, c));
            s += '|';
        }
        return s;
    }
    // What look() should give with these marks and the cursor over them.
    static std::string lookOf(const std::vector<Span>& marks, Span cursor) {
        auto inSpan = [](Span sp, int r, int c) {
            return sp.row == r && c >= sp.col && c < sp.col + 6;
        };
        std::string s;
        for (int r = 9; r <= 13; ++r) {
            for (int c = 13; c <= 61; ++c) {
                bool marked = false;
                for (Span m : marks) marked = marked || inSpan(m, r, c);
                const bool under = inSpan(cursor, r, c);
                s += marked ? (under ? 'C' : 'H') : (under ? 'c' : 'n');
            }
            s += '|';
        }
        return s;
    }
    bool waitLook(const std::vector<Span>& marks, Span cursor) {
        const std::string want = lookOf(marks, cursor);
        const bool ok = waitUntil([&] { return look() == want; });
        EXPECT_EQ(look(), want);
        return ok;
    }

    int changesOfSignal(LineSignal s, int n = 1) {
        return static_cast<int>(changesOf(s, n).size());
    }

    std::future<void> screen_;

  private:
    static char letterOf(uint8_t attr) {
        if (attr == kNormal) return 'n';
        if (attr == kHighlight) return 'H';
        if (attr == 0xE1) return 'c';
        if (attr == 0xF1) return 'C';
        return '?';
    }
};

TEST_F(LineSettingsTest, TheBoxIsDrawnOverTheScreenAndTheScreenComesBack) {
    startUp();
    paintPattern();
    platform::consoleSetCursorPos(3, 7);
    const auto before = screenCells();
    open();

    const std::vector<std::string> rows = {
        boxRow('\xC9', '\xCD', '\xBB', '\0'),
        plainRow(),
        plainRow({{28, ">>> SETTINGS MENU <<<"}}),
        plainRow(),
        boxRow('\xCC', '\xCD', '\xB9', '\xCB'),
        gridRow({{16, "Baud Rate"}, {31, "Parity"}, {41, "Stop"}, {48, "Data"}, {56, "Port"}}),
        boxRow('\xCC', '\xCD', '\xB9', '\xCE'),
        gridRow(),
        gridRow({{17, "300"}, {23, "4800"}, {33, "NONE"}, {43, "1"}, {50, "7"}, {56, "COM1"}}),
        gridRow({{16, "1200"}, {23, "9600"}, {33, "ODD"}, {42, "1.5"}, {50, "8"}, {56, "COM2"}}),
        gridRow({{16, "2400"}, {22, "19200"}, {33, "EVEN"}, {43, "2"}, {56, "COM3"}}),
        gridRow({{22, "Faster"}}),
        boxRow('\xCC', '\xCD', '\xB9', '\xCA'),
        plainRow(),
        plainRow({{15, "[\x18/\x19/\x1B/\x1A] Move cursor  [CR] Select  [ESC] Exit"}}),
        plainRow({{15, "[S] Save to disk                    [F1]  Help"}}),
        plainRow(),
        boxRow('\xC8', '\xCD', '\xBC', '\0'),
    };
    for (int r = 0; r < 18; ++r) {
        EXPECT_EQ(cellsText(2 + r, 12, 51), rows[r]) << "row " << 2 + r;
        // Outside the choice rows everything is in the normal colours.
        if (r < 8 || r > 10) {
            for (int c = 12; c <= 62; ++c) EXPECT_EQ(rig.cellAttr(2 + r, c), kNormal) << r << c;
        }
    }
    for (int r = 10; r <= 12; ++r) {
        EXPECT_EQ(rig.cellAttr(r, 12), kNormal);
        EXPECT_EQ(rig.cellAttr(r, 62), kNormal);
    }
    // Nothing beyond the box.
    for (int r = 1; r <= 20; ++r) {
        for (int c : {11, 63}) EXPECT_EQ(platform::consoleCellAt(r, c), before[r * 80 + c]);
    }
    for (int c = 12; c <= 62; ++c) {
        EXPECT_EQ(platform::consoleCellAt(1, c), before[80 + c]);
        EXPECT_EQ(platform::consoleCellAt(20, c), before[20 * 80 + c]);
    }
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);

    leave();
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 7);
}

TEST_F(LineSettingsTest, EnterOn9600MovesTheMarkAndEscRunsThePortAtItWithoutSaving) {
    startUp();
    const std::string fileBefore = readIni();
    const platform::PortHandle handle = portHandle;
    open();
    EXPECT_EQ(cellsText(11, 16, 4), "1200");

    press({kRight, kDown});
    ASSERT_TRUE(waitLook(kDefaultMarks, {11, 22}));
    rig.typeKeys("\r");
    ASSERT_TRUE(waitLook({{11, 22}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {11, 22}));
    press({kLeft});
    ASSERT_TRUE(waitLook({{11, 22}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {11, 15}));
    EXPECT_EQ(setupRecord.baudRowLow, 0);
    EXPECT_EQ(setupRecord.baudRowHigh, 11);
    // Chosen, not yet given to the port.
    EXPECT_EQ(rig.port().baudRate(), 1200u);

    leave();
    EXPECT_EQ(rig.port().baudRate(), 9600u);
    EXPECT_EQ(uint16_t{setupRecord.baudRate}, 9600);
    EXPECT_EQ(portHandle, handle);  // the port column did not change: the port stays open
    EXPECT_EQ(readIni(), fileBefore);

    // The next opening shows 9600 marked and starts on "300" again.
    open({{11, 22}, {10, 32}, {10, 40}, {11, 47}, {10, 55}});
    leave();
}

TEST_F(LineSettingsTest, ABaudChoiceTakesTheMarkOffEitherBaudColumn) {
    startUp();
    open();
    // Down to 1200, already marked from its mark column: Enter marks it from the cursor column.
    press({kDown});
    rig.typeKeys("\r");
    ASSERT_TRUE(waitLook({{11, 15}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {11, 15}));
    // 19200 takes that mark off; 2400 takes the one of 19200 off.
    press({kDown, kRight});
    rig.typeKeys("\r");
    ASSERT_TRUE(waitLook({{12, 22}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {12, 22}));
    press({kLeft});
    rig.typeKeys("\r");
    ASSERT_TRUE(waitLook({{12, 15}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {12, 15}));
    leave();
    EXPECT_EQ(rig.port().baudRate(), 2400u);
    EXPECT_EQ(setupRecord.baudRowLow, 12);
    EXPECT_EQ(setupRecord.baudRowHigh, 0);
}

TEST_F(LineSettingsTest, LeftAndRightWrapAndTheBottomRowSkipsTheDataBits) {
    startUp();
    open();
    struct Step {
        uint8_t key;
        Span cursor;
    };
    const std::vector<Step> walk = {
        // Up from "300" wraps to "2400"; Right then passes over the empty data-bits cell.
        {kUp, {12, 15}},
        {kRight, {12, 22}},
        {kRight, {12, 32}},
        {kRight, {12, 40}},
        {kRight, {12, 55}},
        {kRight, {12, 15}},
        {kLeft, {12, 55}},
        {kLeft, {12, 40}},
        {kLeft, {12, 32}},
        // Down from the bottom row wraps to the top, where the data bits are not skipped.
        {kDown, {10, 32}},
        {kRight, {10, 40}},
        {kRight, {10, 47}},
        {kRight, {10, 55}},
        {kLeft, {10, 47}},
        {kLeft, {10, 40}},
    };
    for (const Step& s : walk) {
        SCOPED_TRACE(testing::Message() << "cursor to " << s.cursor.row << "," << s.cursor.col);
        press({s.key});
        // The marks the cursor passed over are there again as they were.
        ASSERT_TRUE(waitLook(kDefaultMarks, s.cursor));
    }
    leave();
}

TEST_F(LineSettingsTest, TheDataBitsColumnWrapsOverItsTwoRows) {
    startUp();
    open();
    press({kRight, kRight, kRight, kRight});
    ASSERT_TRUE(waitLook(kDefaultMarks, {10, 47}));
    struct Step {
        uint8_t key;
        int row;
    };
    for (const Step& s : {Step{kUp, 11}, Step{kUp, 10}, Step{kDown, 11}, Step{kDown, 10}}) {
        SCOPED_TRACE(s.row);
        press({s.key});
        ASSERT_TRUE(waitLook(kDefaultMarks, {s.row, 47}));
    }
    leave();
}

// Parity, stop bits and data bits picked in the grid, each by its row index (0 to 2), and the
// line format the port gets when the grid is left.
struct FormatCase {
    LineControl start;
    int parity, stop, data;
    LineControl expected;
};

void PrintTo(const FormatCase& fc, std::ostream* os) {
    *os << "rows " << fc.parity << fc.stop << fc.data << " give " << int{fc.expected.dataBits}
        << "/" << int{fc.expected.parity} << "/" << int{fc.expected.stopBits};
}

class LineFormat : public LineSettingsTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormat, ChoicesReachThePortsLineControl) {
    const FormatCase& fc = GetParam();
    SetupRecord r = defaultSetupRecord();
    r.dataBits = fc.start.dataBits;
    r.parity = fc.start.parity;
    r.stopBits = fc.start.stopBits;
    startUp(r);
    std::vector<Span> marks = {{11, 14},
                               {10 + fc.start.parity, 32},
                               {10 + fc.start.stopBits, 40},
                               {fc.start.dataBits == 7 ? 10 : 11, 47},
                               {10, 55}};
    open(marks);
    // Along the top row to each category, down to the choice, Enter, and back up.
    for (int category : {2, 3, 4}) {
        const int rowIndex = category == 2 ? fc.parity : category == 3 ? fc.stop : fc.data;
        press({kRight});
        if (category == 2) press({kRight});
        for (int i = 0; i < rowIndex; ++i) press({kDown});
        rig.typeKeys("\r");
        for (int i = 0; i < rowIndex; ++i) press({kUp});
        marks[category - 1] = {10 + rowIndex, marks[category - 1].col};
    }
    ASSERT_TRUE(waitLook(marks, {10, 47}));
    EXPECT_EQ(rig.port().lineControl(), fc.start);

    leave();
    EXPECT_EQ(rig.port().lineControl(), fc.expected);
    EXPECT_EQ(setupRecord.dataBits, fc.expected.dataBits);
    EXPECT_EQ(setupRecord.parity, fc.expected.parity);
    EXPECT_EQ(setupRecord.stopBits, fc.expected.stopBits);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineFormat,
                         testing::Values(FormatCase{{8, 0, 0}, 1, 1, 0, {7, 1, 1}},  // odd, 1.5, 7
                                         FormatCase{{8, 0, 0}, 2, 2, 1, {8, 2, 2}},  // even, 2, 8
                                         FormatCase{{7, 2, 2}, 0, 0, 1, {8, 0, 0}}   // none, 1, 8
                                         ));

TEST_F(LineSettingsTest, LeavingReappliesEverySettingAndOnlySSaves) {
    startUp();
    // KORVANTE.INI changed behind the program's back: only a save writes over it.
    SetupRecord other = defaultSetupRecord();
    other.baudRate = 300;
    std::memcpy(other.initString, "CHANGED", 8);
    struct Case {
        std::string_view key;
        bool saves;
    };
    for (const Case& c : {Case{"\x1b", false}, Case{"S", true}, Case{"s", true}}) {
        SCOPED_TRACE(c.key);
        Rig::writeFile(iniPath(), bytesOf(other));
        const int speeds = changesOfSignal(LineSignal::BaudRate);
        const int formats = changesOfSignal(LineSignal::LineControl);
        open();
        leave(c.key);
        EXPECT_EQ(changesOfSignal(LineSignal::BaudRate), speeds + 1);
        EXPECT_EQ(changesOfSignal(LineSignal::LineControl), formats + 1);
        EXPECT_EQ(rig.port().baudRate(), 1200u);
        EXPECT_EQ(rig.port().lineControl(), (LineControl{8, 0, 0}));
        EXPECT_EQ(readIni(), c.saves ? bytesOf(setupRecord) : bytesOf(other));
    }
}

TEST_F(LineSettingsTest, OtherKeysBeepAndTheKeypadMovesAndSelects) {
    startUp();
    open();
    rig.pressKey(0x3C);  // F2
    rig.typeKeys("x\t");
    rig.pressGrey(0x47);  // Home
    rig.pressAlt('s');
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 5; })) << errorBeepsHeard();
    ASSERT_TRUE(waitLook(kDefaultMarks, {10, 15}));
    EXPECT_EQ(screen_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Keys are told by their scan codes: the keypad's digits with NumLock on are its arrows.
    rig.pressKey(platform::keyForKeypad('2'));
    ASSERT_TRUE(waitLook(kDefaultMarks, {11, 15}));
    rig.pressKey(platform::keyForKeypad('6'));
    rig.pressKey(platform::keyForKeypad('\r'));
    ASSERT_TRUE(waitLook({{11, 22}, {10, 32}, {10, 40}, {11, 47}, {10, 55}}, {11, 22}));
    EXPECT_EQ(errorBeepsHeard(), 5);
    leave();
    EXPECT_EQ(rig.port().baudRate(), 9600u);
}

TEST_F(LineSettingsTest, F1ShowsTheLineSettingsTopicAndTheGridGoesOnAsItWas) {
    startUp();
    open();
    press({kRight});
    ASSERT_TRUE(waitLook(kDefaultMarks, {10, 22}));
    const auto before = screenCells();
    rig.pressKey(0x3B);
    ASSERT_TRUE(waitUntil([] { return helpPageShown(15, 0); }));
    rig.pressGrey(0x51);  // PgDn
    ASSERT_TRUE(waitUntil([] { return helpPageShown(15, 1); }));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(waitUntil([&] { return screenCells() == before; }));
    press({kDown});
    ASSERT_TRUE(waitLook(kDefaultMarks, {11, 22}));
    EXPECT_EQ(errorBeepsHeard(), 0);
    leave();
}

TEST_F(LineSettingsTest, APortThatCannotBeOpenedAsksAfterTheGridHasClosed) {
    startUp();
    platform::setComDevice(2, "loopback:absent");
    paintPattern();
    const auto before = screenCells();
    open();
    press({kRight, kRight, kRight, kRight, kRight, kDown});
    rig.typeKeys("\r");
    ASSERT_TRUE(waitLook({{11, 14}, {10, 32}, {10, 40}, {11, 47}, {11, 55}}, {11, 55}));
    rig.typeKeys("\x1b");

    ASSERT_TRUE(rig.waitForScreen(kPortPrompt));
    // Everything of the grid the prompt does not cover is the screen as it was.
    for (int r = 2; r <= 19; ++r) {
        for (int c = 12; c <= 62; ++c) {
            if (r >= 10 && r <= 14 && c >= 21 && c <= 58) continue;
            ASSERT_EQ(platform::consoleCellAt(r, c), before[r * 80 + c]) << r << "," << c;
        }
    }
    EXPECT_EQ(screen_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // COM3 taken at the prompt gets the settings.
    leave("3");
    EXPECT_FALSE(rig.port(1).isOpen());
    EXPECT_FALSE(rig.port(2).isOpen());
    EXPECT_TRUE(rig.port(3).isOpen());
    EXPECT_STREQ(setupRecord.portName, "COM3");
    EXPECT_EQ(setupRecord.portRow, 12);
    EXPECT_EQ(rig.port(3).baudRate(), 1200u);
    EXPECT_EQ(changesOfSignal(LineSignal::LineControl, 3), 1);
    EXPECT_EQ(screenCells(), before);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

class LineSettingsProgram : public ProgramTest {};

TEST_F(LineSettingsProgram, EscAtThePortPromptEndsTheProgram) {
    startToMainLoop(1, {"--com2", "loopback:absent"});
    rig.pressAlt('p');
    ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
    for (uint8_t scan : {kRight, kRight, kRight, kRight, kRight, kDown}) rig.pressGrey(scan);
    rig.typeKeys("\r\x1b");
    ASSERT_TRUE(rig.waitForScreen(kPortPrompt)) << rig.screenText();
    rig.typeKeys("\x1b");
    EXPECT_EQ(program.waitForExit(), 0);
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(rig.port(n).isOpen()) << n;
}

// D lists the serial adapters plugged in over the grid; a letter makes one the device of the
// port marked in the grid, opened when the grid is left even though the port's row stayed.
// Without adapters there is neither the hint nor the list: D is a key without a use.
TEST_F(LineSettingsTest, DPicksAnAdapterPluggedInForTheMarkedPort) {
    startUp();
    open();
    EXPECT_EQ(cellsText(18, 15, 31), std::string(31, ' '));
    rig.typeKeys("d");
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 1; })) << errorBeepsHeard();
    leave();

    const auto byId = rig.currentDir() / "by-id";
    std::filesystem::create_directories(byId);
    FakeAdapter board;
    ASSERT_FALSE(board.slave.empty());
    const auto link = byId / "usb-Maker_Board_Console_A1B2C3-if00-port0";
    std::filesystem::create_symlink(board.slave, link);
    platform::setSerialDeviceDirectory(byId.string());
    rig.hostSends("for the loopback");
    open();
    EXPECT_EQ(cellsText(18, 15, 31), "[D] Serial adapter for the port");
    const auto before = rig.screenText();
    rig.typeKeys("d");
    ASSERT_TRUE(rig.waitForScreen("Serial adapter for COM1: its letter, or ESC"));
    EXPECT_EQ(cellsText(7, 4, 47),
              concat("A  ", board.slave.substr(5), std::string(11 - (board.slave.size() - 5), ' '),
                     " ", "usb-Maker_Board_Console_A1B2C3-if00-port0")
                  .substr(0, 47));
    rig.typeKeys("z");  // no such letter: a beep, the list stays
    ASSERT_TRUE(waitUntil([] { return errorBeepsHeard() == 2; })) << errorBeepsHeard();
    rig.typeKeys("\x1b");  // ESC leaves the list alone, and the grid as it was
    ASSERT_TRUE(waitUntil([&] { return rig.screenText() == before; })) << rig.screenText();
    rig.typeKeys("da");
    ASSERT_TRUE(waitUntil([&] { return rig.screenText() == before; })) << rig.screenText();
    EXPECT_TRUE(rig.port(1).isOpen()) << "opened on leaving, not before";
    leave();
    EXPECT_EQ(platform::comDevice(1), link.string());
    EXPECT_EQ(platform::portDevicePath(portHandle), link.string());
    EXPECT_FALSE(rig.port(1).isOpen());
    EXPECT_STREQ(setupRecord.portName, "COM1");
    uint16_t written = 0;
    ASSERT_EQ(platform::portWrite(portHandle, "ok", 2, written), platform::kSerialOk);
    EXPECT_TRUE(board.waitForLine("ok"));
}

}  // namespace
}  // namespace korvante::test
