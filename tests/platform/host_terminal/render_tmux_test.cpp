// The renderer's repeats on a real terminal: frames of runs drawn for tmux (which repeats only
// ASCII characters) are shown by tmux, read back with capture-pane, as the console has them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"

namespace korvante::platform {
namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Rows of runs of one character in one colour, ASCII and not, some reaching the last column.
ConsoleFrame runsFrame(std::mt19937& rng) {
    static constexpr uint8_t kChars[] = {'#', '=', ' ', '.', 'x', 0xB0, 0xDB, 0xC4, 0xCD};
    ConsoleFrame f;
    for (auto& row : f.cells) {
        for (int c = 0; c < kConsoleCols;) {
            const Cell cell{kChars[rng() % sizeof kChars], static_cast<uint8_t>(rng() % 128)};
            for (int n = 1 + static_cast<int>(rng() % 24); n > 0 && c < kConsoleCols; --n)
                row[c++] = cell;
        }
    }
    f.cursorRow = static_cast<int>(rng() % kConsoleRows);
    f.cursorCol = static_cast<int>(rng() % kConsoleCols);
    return f;
}

// The frame's rows as capture-pane prints them: UTF-8, trailing blanks left out.
std::string paneText(const ConsoleFrame& f) {
    std::string text;
    for (const auto& row : f.cells) {
        std::string line;
        for (const Cell& cell : row) line += cp437ToUtf8(cell.ch);
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

TEST(RenderTmux, RepeatsDrawnForTmuxShowAsTheConsoleHasThem) {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    char dir[] = "/tmp/korvante-render-tmux-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string bytesPath = std::string(dir) + "/frames";
    const std::string tmux = std::string("LC_ALL=C.UTF-8 tmux -f /dev/null -S ") + dir + "/sock";

    std::mt19937 rng(2027);
    TerminalState state;
    state.terminalRows = kConsoleRows;
    state.repeat = Repeat::kAscii;
    std::string out;
    ConsoleFrame shown = runsFrame(rng);
    renderDiff(nullptr, shown, state, out);
    for (int i = 0; i < 6; ++i) {
        ConsoleFrame next = runsFrame(rng);
        // Half the rows as they were, so a frame also draws runs over a part of a row.
        for (int r = 0; r < kConsoleRows; r += 2)
            std::copy_n(shown.cells[r], kConsoleCols, next.cells[r]);
        renderDiff(&shown, next, state, out);
        shown = next;
    }
    ASSERT_NE(out.find("b"), std::string::npos);
    std::ofstream(bytesPath, std::ios::binary) << out;

    run(tmux + " new-session -d -x 80 -y 25 'cat " + bytesPath + "; exec sleep 60'");
    const std::string want = paneText(shown);
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;) {
        got = run(tmux + " capture-pane -p");
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run(tmux + " kill-server 2>/dev/null");
    std::remove(bytesPath.c_str());
    std::remove((std::string(dir) + "/sock").c_str());
    rmdir(dir);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace korvante::platform
