// Unix programs over an exec: line in VT100 mode, compared cell for cell with a reference
// terminal. Each program runs under `script`, which records every byte it writes to its terminal;
// the receive thread shows the same bytes on the console, and pyte (Debian's python3-pyte) is fed
// the recording on an 80 x 25 screen of its own. The characters, the cursor and the attributes
// that the console can show (bold, reverse, the eight colours; not blink, which pyte does not
// keep) must be the same.
//
// Without python3-pyte, vim, top or vttest the cases that need them are skipped.
//
// Where this program and the reference part on purpose, the screens are named in the vttest case
// and listed in the README.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "platform/console/console.h"
#include "platform/host_terminal/cp437.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/modem_backend.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/child_process.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/program_runner.h"
#include "support/rig.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRows = platform::kConsoleRows;
constexpr int kCols = platform::kConsoleCols;

// How long a screen may take to come to what the reference shows; a screen that differs waits
// all of it, so the differences are what the program shows once everything arrived.
constexpr auto kSettle = 4000ms;

// A python3 that has pyte, or "" when there is none.
std::string pythonWithPyte() {
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = concat(p, " -c 'import pyte' >/dev/null 2>&1");
        if (std::system(cmd.c_str()) == 0) return p;
    }
    return "";
}

bool programThere(const std::string& name) {
    std::string found;
    return platform::findProgram(name, found) == platform::kNoError;
}

// One cell as both sides are compared: the Unicode character and the console attribute.
struct RefCell {
    char32_t ch = ' ';
    int attr = 0x07;
    bool attrComparable = true;  // colours and renditions the console has a way to show
};

struct RefScreen {
    std::vector<RefCell> cells;  // row by row
    int row = 0, col = 0;
    bool valid = false;
    std::string text() const {
        std::string s;
        for (int r = 0; r < kRows; ++r) {
            std::string line;
            for (int c = 0; c < kCols; ++c) {
                const char32_t ch = cells[static_cast<size_t>(r * kCols + c)].ch;
                line += ch < 0x80 && ch >= 0x20 ? static_cast<char>(ch) : '?';
            }
            line.erase(line.find_last_not_of(' ') + 1);
            s += line + "\n";
        }
        return s;
    }
    bool contains(std::string_view t) const { return text().find(t) != std::string::npos; }
};

// pyte's colour names as PC colour indexes (the emulation's table turned round).
int pcColour(const std::string& name, int fallback) {
    static const std::pair<const char*, int> kNames[] = {{"black", 0}, {"blue", 1}, {"green", 2},
                                                         {"cyan", 3},  {"red", 4},  {"magenta", 5},
                                                         {"brown", 6}, {"white", 7}};
    if (name == "default") return fallback;
    for (const auto& [n, i] : kNames)
        if (name == n) return i;
    return -1;
}

// The attribute the console gives a cell of these renditions: bold and underline (which the
// VT100 side shows as bold) brighten the foreground, reverse swaps the two colours.
RefCell refCell(const std::string& field, uint8_t normal) {
    RefCell cell;
    std::istringstream in(field);
    std::string cp, fg, bg, flags;
    std::getline(in, cp, ':');
    std::getline(in, fg, ':');
    std::getline(in, bg, ':');
    std::getline(in, flags, ':');
    cell.ch = static_cast<char32_t>(std::stoul(cp));
    int f = pcColour(fg, normal & 0x07), b = pcColour(bg, (normal >> 4) & 0x07);
    if (f < 0 || b < 0) {
        cell.attrComparable = false;
        return cell;
    }
    if (flags.find('r') != std::string::npos) std::swap(f, b);
    if (flags.find('b') != std::string::npos || flags.find('u') != std::string::npos) f |= 8;
    cell.attr = f | (b << 4);
    return cell;
}

class ReferenceScreenTest : public RigTest {
  protected:
    void SetUp() override {
        python_ = pythonWithPyte();
        if (python_.empty()) GTEST_SKIP() << "python3-pyte is not installed";
        if (!programThere("script")) GTEST_SKIP() << "script (util-linux) is not installed";
        resetProgramState();
    }
    void TearDown() override {
        if (started_) {
            EXPECT_TRUE(stopReceiveThreadForTests());
            platform::portClose(portHandle);
        }
        resetProgramState();
    }

    // Runs command (a shell command line) in VT100 mode under script, on COM1 as exec:.
    void run(const std::string& command) {
        recording_ = rig.currentDir() / "recording.bin";
        const fs::path wrapper = rig.currentDir() / "run.sh";
        Rig::writeFile(wrapper, concat("#!/bin/sh\nexport LANG=C LC_ALL=C SHELL=/bin/sh\n",
                                       "exec script -q -f -O '", recording_.string(), "' -c '",
                                       command, "'\n"));
        storeSharedByte(setupRecord.emulation, 1);
        resetTerminal();
        platform::setModemTerminalType("VT100");
        platform::setComDevice(1, concat("exec:/bin/sh ", wrapper.string()));
        ASSERT_EQ(platform::portOpen("COM1", portHandle), 0);
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        applyDcb();
        startReceiveThread();
        started_ = true;
    }

    RefScreen reference() {
        RefScreen s;
        const std::string cmd =
            concat(python_, " ", KORVANTE_PYTE_SCREEN, " '", recording_.string(), "' 2>&1");
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return s;
        std::string out;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (::pclose(p) != 0) {
            ADD_FAILURE() << "pyte_screen.py failed: " << out;
            return s;
        }
        std::istringstream in(out);
        std::string line;
        std::getline(in, line);
        if (std::sscanf(line.c_str(), "CURSOR %d %d", &s.row, &s.col) != 2) return s;
        const uint8_t normal = setupRecord.terminalColors.normal;
        while (std::getline(in, line)) {
            std::istringstream cells(line);
            std::string field;
            while (cells >> field) s.cells.push_back(refCell(field, normal));
        }
        s.valid = s.cells.size() == static_cast<size_t>(kRows * kCols);
        return s;
    }

    // What differs between the console and the reference, one line each; empty when equal.
    std::vector<std::string> differences(const RefScreen& ref) {
        std::vector<std::string> d;
        if (!ref.valid) return {"no reference screen"};
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                const platform::Cell cell = platform::consoleCellAt(r, c);
                const RefCell& want = ref.cells[static_cast<size_t>(r * kCols + c)];
                char32_t got = platform::cp437ToUnicode(cell.ch);
                if (cell.ch == 0) got = ' ';
                if (got != want.ch) {
                    d.push_back(concat("row ", std::to_string(r), " col ", std::to_string(c),
                                       ": character U+", hex(got), ", reference U+", hex(want.ch)));
                } else if (want.attrComparable && (cell.attr & 0x7F) != want.attr &&
                           !(want.ch == ' ' && (cell.attr & 0x70) == (want.attr & 0x70))) {
                    // A blank's foreground cannot be seen, and the reference knows no blink
                    // (bit 7, blink or a bright background).
                    d.push_back(concat("row ", std::to_string(r), " col ", std::to_string(c),
                                       ": attribute ", hex(cell.attr), ", reference ",
                                       hex(static_cast<char32_t>(want.attr))));
                }
            }
        }
        int row = 0, col = 0;
        platform::consoleGetCursorPos(row, col);
        if (row != ref.row || col != ref.col)
            d.push_back(concat("cursor at ", std::to_string(row), ",", std::to_string(col),
                               ", reference ", std::to_string(ref.row), ",",
                               std::to_string(ref.col)));
        return d;
    }

    static std::string hex(char32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(v));
        return b;
    }

    // Waits until the reference screen shows text in bytes written after the last typed key
    // (the program has drawn that far).
    bool waitForReference(std::string_view text, std::chrono::milliseconds wait = 10000ms) {
        return waitUntil([&] { return recordingSize() > sizeAtKey_ && reference().contains(text); },
                         wait);
    }

    // Waits until the console equals the reference; the differences that stay at the deadline
    // (empty when it came to be equal).
    std::vector<std::string> settle() {
        std::vector<std::string> d;
        waitUntil(
            [&] {
                d = differences(reference());
                return d.empty();
            },
            kSettle);
        return d;
    }

    // The comparison of one screen, named for the failure message.
    void expectSameScreen(const std::string& name) {
        const std::vector<std::string> d = settle();
        if (d.empty()) return;
        std::string list;
        for (size_t i = 0; i < d.size() && i < 12; ++i) list += "  " + d[i] + "\n";
        ADD_FAILURE() << name << ": " << d.size() << " differences from the reference\n"
                      << list << "ours:\n"
                      << rig.screenText() << "\nreference:\n"
                      << reference().text();
    }

    void typeKeys(std::string_view text) {
        sizeAtKey_ = recordingSize();
        for (char ch : text) handleKey(platform::keyForChar(static_cast<uint8_t>(ch)));
    }

    uintmax_t recordingSize() const {
        std::error_code ec;
        const uintmax_t n = fs::file_size(recording_, ec);
        return ec ? 0 : n;
    }

    std::string python_;
    fs::path recording_;
    uintmax_t sizeAtKey_ = 0;
    bool started_ = false;
};

// The harness itself: plain text, cursor positioning and renditions the console has always shown
// come out equal, and a cell written behind the recording's back is found, by its character and
// by its attribute.
TEST_F(ReferenceScreenTest, TheHarnessFindsEqualScreensEqualAndADifferenceDifferent) {
    run("printf \"plain text\\r\\n\\033[7mreverse\\033[0m \\033[1mbold\\033[0m\\r\\n\\033[3;5Hat "
        "3,5\"; "
        "sleep 30");
    ASSERT_TRUE(waitForReference("at 3,5")) << reference().text();
    expectSameScreen("plain text");
    platform::consoleWriteCharStrAtt(10, 10, "X", 0x07);
    const std::vector<std::string> d = differences(reference());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], "row 10 col 10: character U+0058, reference U+0020");
    platform::consoleWriteCharStrAtt(10, 10, " ", 0x70);
    EXPECT_EQ(differences(reference()).size(), 1u) << "a reversed blank differs";
}

// An 80-column line then CR LF: the VT100 waits with the wrap until the next character.
TEST_F(ReferenceScreenTest, AnEightyColumnLineThenANewLine) {
    run("printf \"%080d\\nnext\\n\" 0; sleep 30");
    ASSERT_TRUE(waitForReference("next")) << reference().text();
    expectSameScreen("printf %080d");
}

// top in batch mode fills 79 columns of the pty's 80; told one more than that it fills all 80,
// each line followed by CR LF.
TEST_F(ReferenceScreenTest, TopInBatchMode) {
    if (!programThere("top")) GTEST_SKIP() << "top is not installed";
    run("top -b -n 1; echo top-done; sleep 30");
    ASSERT_TRUE(waitForReference("top-done")) << reference().text();
    expectSameScreen("top -b -n 1");
}

TEST_F(ReferenceScreenTest, TopInBatchModeEightyColumnsWide) {
    if (!programThere("top")) GTEST_SKIP() << "top is not installed";
    run("top -b -n 1 -w 81; echo top-done; sleep 30");
    ASSERT_TRUE(waitForReference("top-done")) << reference().text();
    expectSameScreen("top -b -n 1 -w 81");
}

// vim on a file of numbered lines, scrolled a page, a line and a few lines at a time.
TEST_F(ReferenceScreenTest, VimScrollsAFile) {
    const std::string vim = programThere("vim") ? "vim" : "vim.tiny";
    if (!programThere(vim)) GTEST_SKIP() << "vim is not installed";
    std::string file;
    for (int i = 1; i <= 120; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "line %03d: the quick brown fox jumps over the lazy dog\n",
                      i);
        file += line;
    }
    Rig::writeFile(rig.currentDir() / "lines.txt", file);
    run(vim + " -u NONE -N -i NONE -n -X lines.txt");
    ASSERT_TRUE(waitForReference("line 001")) << reference().text();
    expectSameScreen("vim start");
    const struct {
        const char* name;
        std::string keys;
        const char* shows;
    } steps[] = {
        {"Ctrl-F", "\x06", "line 046"},
        {"Ctrl-E three times", "\x05\x05\x05", "line 049"},
        {"j down the screen", std::string(26, 'j'), "line 052"},
        {"Ctrl-Y twice", "\x19\x19", "line 027"},
        {"Ctrl-B", "\x02", "line 005"},
        {"G to the end", "G", "line 120"},
        {"gg back", "gg", "line 001"},
    };
    for (const auto& s : steps) {
        typeKeys(s.keys);
        if (!waitForReference(s.shows)) {
            ADD_FAILURE() << s.name << ": the reference never showed " << s.shows << "\n"
                          << reference().text();
            continue;
        }
        expectSameScreen(concat("vim ", s.name));
    }
    typeKeys(":q!\r");
}

// vttest's menus 1 (cursor movements) and 2 (screen features), screen by screen: each ends with
// "Push <RETURN>". Three screens are not compared: menu 1's 3 and 4 switch to 132 columns, which
// a VT102 (and tmux) answers by clearing the screen, as this program does, while the reference
// ignores the switch as xterm does by default; menu 2's 15 is drawn wrong by pyte itself (the
// line-drawing row after ESC 8 shown as plain "q").
TEST_F(ReferenceScreenTest, VttestCursorMovementsAndScreenFeatures) {
    if (!programThere("vttest")) GTEST_SKIP() << "vttest is not installed";
    run("vttest");
    ASSERT_TRUE(waitForReference("Enter choice number")) << reference().text();
    expectSameScreen("vttest menu");
    for (const char* menu : {"1", "2"}) {
        typeKeys(concat(menu, "\r"));
        for (int screen = 1; screen <= 20; ++screen) {
            // The screen is whole once its prompt is there in bytes written after the last key.
            const bool atPrompt = waitUntil(
                [&] {
                    if (recordingSize() <= sizeAtKey_) return false;
                    const RefScreen r = reference();
                    return r.contains("Push <RETURN>") || r.contains("Enter choice number");
                },
                10000ms);
            if (!atPrompt) {
                ADD_FAILURE() << "menu " << menu << " screen " << screen << " never asked for "
                              << "RETURN\n"
                              << reference().text();
                break;
            }
            if (reference().contains("Enter choice number")) break;  // back at the menu
            const std::string name = concat(menu, ".", std::to_string(screen));
            if (name != "1.3" && name != "1.4" && name != "2.15") {
                expectSameScreen(concat("vttest menu ", menu, " screen ", std::to_string(screen)));
            }
            typeKeys("\r");
        }
    }
    typeKeys("0\r");
}

}  // namespace
}  // namespace korvante::test
