// A dial through the real binary: korvante in a tmux pane of 80 x 25 on a private tmux server,
// COM1 on a pseudo-terminal whose master this test holds and plays as the modem. Alt-D opens the
// directory, Enter dials its first entry, and the dial window shows the call and its status.
#include <cstring>
#include <fstream>
#include <string>

#include "dialer/directory_file.h"
#include "e2e/tmux_program.h"

namespace korvante::test {
namespace {

class DialEndToEnd : public TmuxProgram {
  protected:
    // A directory whose first entry is the system this test's modem answers for.
    void writeDirectory() {
        DirectoryBlock block{};
        std::memcpy(block.header, kDirectoryHeader.data(), kDirectoryHeader.size());
        for (DirectoryEntry& e : block.slots) e = EmptyEntry;
        DirectoryEntry& e = block.slots[0];
        std::memcpy(e.name, "E2E Test BBS", 12);
        std::memcpy(e.number + 8, "5551234", 7);
        e.baud = 2400;
        e.inUse = 1;
        std::ofstream(home() / "KORVANTE.DIR", std::ios::binary)
            .write(reinterpret_cast<const char*>(&block), sizeof block);
    }
};

TEST_F(DialEndToEnd, AltDEnterDialsTheEntryAndTheWindowShowsTheConnect) {
    writeDirectory();
    startProgram();
    ASSERT_TRUE(waitForLine(kDefaultInitLine)) << line_;
    farEndSends("\r\nOK\r\n");

    sendKeys("M-d");
    ASSERT_TRUE(waitForScreen("Current Directory:")) << screen();
    ASSERT_TRUE(waitForScreen("E2E Test BBS")) << screen();
    sendKeys("Enter");

    ASSERT_TRUE(waitForLine("ATDT        5551234\r")) << line_;
    ASSERT_TRUE(waitForScreen("STATUS:  Dialing")) << screen();
    const std::string dialing = screen();
    EXPECT_NE(dialing.find("Dialing Number"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("NAME:  E2E Test BBS"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("NUMBER:  5551234"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("PARAMETERS:  2400,N,8,1"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("DIAL COUNT:  1"), std::string::npos) << dialing;
    EXPECT_NE(dialing.find("[ESC] exit   [DEL] remove  [SPACE] repeat"), std::string::npos);

    farEndSends("ATDT        5551234\r\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(waitForScreen("STATUS:  CONNECT 2400")) << screen();
    EXPECT_TRUE(waitForScreen("Call connected")) << screen();
    // The call is up: the directory is left, and the notice waits for its ESC, which the host
    // never gets; then the terminal screen is back.
    EXPECT_TRUE(waitFor([&] {
        const std::string s = screen();
        return s.find("Current Directory:") == std::string::npos &&
               s.find("Dialing Number") == std::string::npos;
    })) << screen();
    EXPECT_TRUE(waitForScreen("Press ESC to continue")) << screen();
    const size_t sentBefore = line_.size();
    sendKeys("Escape");
    EXPECT_TRUE(waitFor([&] {
        const std::string s = screen();
        return s.find("Current Directory:") == std::string::npos &&
               s.find("Dialing Number") == std::string::npos &&
               s.find("Call connected") == std::string::npos;
    })) << screen();
    // Nothing was hung up: the connect string ended the dial.
    EXPECT_EQ(line_.find("ATH"), std::string::npos) << line_;
    // The next key typed reaches the host with no ESC ahead of it.
    sendKeys("z");
    ASSERT_TRUE(waitForLine("z")) << line_;
    EXPECT_EQ(line_.find('\x1b', sentBefore), std::string::npos) << line_;
}

}  // namespace
}  // namespace korvante::test
