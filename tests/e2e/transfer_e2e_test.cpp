// A download in the real binary: korvante runs in a tmux pane of 80 x 25 with COM1 on a
// pseudo-terminal, and lrzsz's sx sends a file from the master side of it. PgDn, the menu,
// XMODEM, a file name, the status window with its fields, "Transfer successful", the file on disk.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "e2e/tmux_program.h"
#include "transfer/terminal_peer.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

using TransferEndToEnd = TmuxProgram;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(TransferEndToEnd, XmodemDownloadFromSx) {
    if (!programOnPath("sx")) GTEST_SKIP() << "sx (lrzsz) is not installed";
    std::mt19937 rng(11);
    std::string content(5000, '\0');
    for (auto& c : content) c = static_cast<char>(rng() & 0xFF);
    fs::create_directories(dir_ / "far");
    std::ofstream(dir_ / "far" / "send.bin", std::ios::binary) << content;

    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    // A key on the line says the main loop runs.
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;

    ASSERT_EQ(sendKeys("NPage"), 0);
    ASSERT_TRUE(waitForScreen("Transfer Protocols")) << screen();
    const std::string menu = screen();
    for (const char* row : {"XMODEM", "XMODEM 1K", "YMODEM", "YMODEM-G", "CIS QUICK B", "ASCII"})
        EXPECT_NE(menu.find(row), std::string::npos) << row << "\n" << menu;
    ASSERT_EQ(sendKeys("Enter"), 0);
    ASSERT_TRUE(waitForScreen("Xmodem Download")) << screen();
    ASSERT_EQ(sendKeys("-l GOT.BIN"), 0);
    ASSERT_EQ(sendKeys("Enter"), 0);

    // The receiver waits for the sender: the window is up with its fields and the clock runs.
    ASSERT_TRUE(waitForScreen("Filename: GOT.BIN")) << screen();
    ASSERT_TRUE(waitForScreen("El. Time: 00:00:0")) << screen();
    const std::string window = screen();
    for (const char* field : {"Xmodem Download", "Mode:", "Block:", "Bytes:", "Status"})
        EXPECT_NE(window.find(field), std::string::npos) << field << "\n" << window;

    // sx on the far side of the line: it writes to the master and reads what arrives there.
    const int far = ::dup(master_);
    ASSERT_GE(far, 0);
    TerminalPeer sx({"sx", "-q", "send.bin"}, far, (dir_ / "far").string(),
                    (dir_ / "sx.log").string());
    ASSERT_TRUE(sx.started());
    ASSERT_TRUE(waitForScreen("Transfer successful")) << screen() << sx.log();
    int code = -1;
    EXPECT_TRUE(sx.wait(kE2eWait, &code)) << sx.log();
    EXPECT_EQ(code, 0) << sx.log();

    // No download directory is set: the file is in the current one, in whole blocks padded
    // with 1A hex.
    const std::string got = readFile(dir_ / "GOT.BIN");
    ASSERT_EQ(got.size(), 40u * 128u);
    EXPECT_EQ(got.substr(0, content.size()), content);
    EXPECT_EQ(got.substr(content.size()), std::string(got.size() - content.size(), '\x1A'));

    // ESC ends the notice's alarm, which would otherwise take the next keys.
    ASSERT_EQ(sendKeys("Escape"), 0);
    ASSERT_TRUE(waitFor([&] { return screen().find("Press ESC") == std::string::npos; }))
        << screen();
    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

// SIGTERM or SIGHUP in the middle of a download: the program ends through its shutdown, the
// terminal is given back, and the partial file stays with whole blocks of what was sent.
class SignalDuringDownload : public TmuxProgram, public ::testing::WithParamInterface<int> {};

TEST_P(SignalDuringDownload, KeepsThePartialFileAndGivesTheTerminalBack) {
    if (!programOnPath("sx")) GTEST_SKIP() << "sx (lrzsz) is not installed";
    std::mt19937 rng(12);
    std::string content(4 * 1024 * 1024, '\0');
    for (auto& c : content) c = static_cast<char>(rng() & 0xFF);
    fs::create_directories(dir_ / "far");
    std::ofstream(dir_ / "far" / "send.bin", std::ios::binary) << content;

    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;
    ASSERT_EQ(sendKeys("NPage"), 0);
    ASSERT_TRUE(waitForScreen("Transfer Protocols")) << screen();
    ASSERT_EQ(sendKeys("Enter"), 0);
    ASSERT_TRUE(waitForScreen("Xmodem Download")) << screen();
    ASSERT_EQ(sendKeys("-l PART.BIN"), 0);
    ASSERT_EQ(sendKeys("Enter"), 0);
    ASSERT_TRUE(waitForScreen("Filename: PART.BIN")) << screen();

    const int far = ::dup(master_);
    ASSERT_GE(far, 0);
    TerminalPeer sx({"sx", "-q", "send.bin"}, far, (dir_ / "far").string(),
                    (dir_ / "sx.log").string());
    ASSERT_TRUE(sx.started());
    const fs::path part = dir_ / "PART.BIN";
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return fs::file_size(part, ec) >= 64 * 128 && !ec;
    })) << screen();
    const pid_t pid = programPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, GetParam()), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();

    const std::string got = readFile(part);
    EXPECT_GE(got.size(), 64u * 128u);
    EXPECT_LT(got.size(), content.size()) << "the signal came in the middle";
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_TRUE(got == content.substr(0, got.size())) << "what was kept is what was sent";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringDownload, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

}  // namespace
}  // namespace korvante::test
