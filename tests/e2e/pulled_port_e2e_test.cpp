// The real binary with its serial adapter pulled: COM1 is a link to a pty slave (as udev names a
// USB adapter), and closing the master hangs the slave up as pulling the adapter does, the link
// left pointing at nothing. The loss is told once, the program stays usable, and the line
// settings move it to COM2, another pty, where the terminal works.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "e2e/tmux_program.h"

namespace korvante::test {
namespace {

constexpr std::string_view kGone = "COM1 lost: the device is gone. Alt-P to choose a port";

class PulledAdapter : public TmuxProgram {
  protected:
    void SetUp() override {
        TmuxProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        master2_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master2_, 0);
        ASSERT_EQ(grantpt(master2_), 0);
        ASSERT_EQ(unlockpt(master2_), 0);
        slave2_ = ptsname(master2_);
        link_ = dir_ / "ttyUSB-adapter";
        std::filesystem::create_symlink(slave_, link_);
    }
    void TearDown() override {
        if (master2_ >= 0) close(master2_);
        TmuxProgram::TearDown();
    }

    // Reads what the program sent on COM2 until it holds text.
    bool waitForLine2(std::string_view text) {
        return waitFor([&] {
            pollfd p{master2_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[256];
                const ssize_t n = read(master2_, buf, sizeof buf);
                if (n > 0) line2_.append(buf, static_cast<size_t>(n));
            }
            return line2_.find(text) != std::string::npos;
        });
    }

    size_t timesTold() {
        const std::string s = screen();
        size_t n = 0;
        for (size_t at = s.find(kGone); at != std::string::npos; at = s.find(kGone, at + 1)) ++n;
        return n;
    }

    int master2_ = -1;
    std::string slave2_;
    std::string line2_;
    std::filesystem::path link_;
};

TEST_F(PulledAdapter, IsToldOnceAndTheLineSettingsMoveToAnotherPort) {
    startCommand(
        {KORVANTE_BINARY, "--com1", link_.string(), "--com2", slave2_, "--home", home().string()});
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    // A key on the line says the main loop runs (the modem's answer to the init string is over).
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;
    farEndSends("before the pull\r\n");
    ASSERT_TRUE(waitForScreen("before the pull")) << screen();

    close(master_);
    master_ = -1;
    ASSERT_TRUE(waitForScreen(kGone)) << screen();

    // Keys and a paused command still work; a key typed to the dead port is harmless.
    ASSERT_EQ(sendKeys("-l x"), 0);
    ASSERT_EQ(sendKeys("M-e"), 0);
    ASSERT_TRUE(waitForScreen("Half Duplex")) << screen();
    ASSERT_TRUE(waitFor([&] { return screen().find("Half Duplex") == std::string::npos; }));
    ASSERT_EQ(sendKeys("M-e"), 0);
    ASSERT_TRUE(waitForScreen("Full Duplex")) << screen();
    ASSERT_TRUE(waitFor([&] { return screen().find("Full Duplex") == std::string::npos; }));
    EXPECT_EQ(timesTold(), 1u) << screen();

    // COM1's name leads nowhere now: leaving the line settings asks for a port, and COM2 opens.
    ASSERT_EQ(sendKeys("M-p"), 0);
    ASSERT_TRUE(waitForScreen(">>> SETTINGS MENU <<<")) << screen();
    ASSERT_EQ(sendKeys("Escape"), 0);
    ASSERT_TRUE(waitForScreen("COM3 (1,2,3) or ESC to exit:")) << screen();
    ASSERT_EQ(sendKeys("2"), 0);
    ASSERT_TRUE(waitFor([&] { return screen().find("or ESC to exit") == std::string::npos; }));

    ASSERT_EQ(write(master2_, "after the pull\r\n", 16), 16);
    EXPECT_TRUE(waitForScreen("after the pull")) << screen();
    ASSERT_EQ(sendKeys("-l 'on com2'"), 0);
    EXPECT_TRUE(waitForLine2("on com2")) << line2_;
    EXPECT_EQ(timesTold(), 1u) << screen();

    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

// The real binary with COM1 a by-id style link: the adapter pulled (the master closed, the link
// taken away) and plugged in again (a new pty, the link made again) is opened again by itself,
// told once, and the program spends no CPU while it waits.
class AdapterBack : public PulledAdapter {
  protected:
    // The program's CPU time so far, in clock ticks (user and system, all threads).
    long cpuTicks() {
        std::ifstream in("/proc/" + std::to_string(programPid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    size_t count(std::string_view what) {
        const std::string s = screen();
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(AdapterBack, IsOpenedAgainByItselfAndToldOnce) {
    const auto byId = dir_ / "serial" / "by-id";
    std::filesystem::create_directories(byId);
    const auto link = byId / "usb-Maker_Board_Console_A1B2C3-if00-port0";
    std::filesystem::create_symlink(slave_, link);
    // The adapter found by a pattern on the names of a by-id directory of the test's own.
    startCommand({"env", "KORVANTE_SERIAL_BY_ID=" + byId.string(), KORVANTE_BINARY, "--com1",
                  "usb:maker_board*", "--home", home().string()});
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    ASSERT_EQ(sendKeys("-l z"), 0);
    ASSERT_TRUE(waitForLine("z")) << line_;

    close(master_);
    master_ = -1;
    std::filesystem::remove(link);
    ASSERT_TRUE(waitForScreen(kGone)) << screen();
    // Gone: two paused commands come and go, seconds pass, and the program sleeps meanwhile.
    const long before = cpuTicks();
    ASSERT_GE(before, 0);
    for (const char* box : {"Half Duplex", "Full Duplex"}) {
        ASSERT_EQ(sendKeys("M-e"), 0);
        ASSERT_TRUE(waitForScreen(box)) << screen();
        ASSERT_TRUE(waitFor([&] { return screen().find(box) == std::string::npos; }));
    }
    const long spent = cpuTicks() - before;
    EXPECT_LE(spent, 10) << "clock ticks of CPU while the adapter was gone";

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::filesystem::create_symlink(ptsname(master_), link);
    ASSERT_TRUE(waitForScreen("COM1 back")) << screen();
    farEndSends("after the plug\r\n");
    EXPECT_TRUE(waitForScreen("after the plug")) << screen();
    line_.clear();
    ASSERT_EQ(sendKeys("-l k"), 0);
    EXPECT_TRUE(waitForLine("k")) << line_;
    EXPECT_EQ(count("COM1 back"), 1u) << screen();
    EXPECT_EQ(count(kGone), 1u) << screen();

    ASSERT_EQ(sendKeys("M-x"), 0);
    ASSERT_TRUE(waitForScreen("Quit KorvANTE (Y/N)?")) << screen();
    ASSERT_EQ(sendKeys("y"), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); })) << screen();
    expectTerminalGivenBack();
}

}  // namespace
}  // namespace korvante::test
