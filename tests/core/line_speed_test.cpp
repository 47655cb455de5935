// The fast line speeds on a real tty: the whole program with COM1 on a pty's slave, each way of
// choosing a speed (the line settings, the entry editor, a directory entry, --line), read back
// from the device; old setup and directory files read as before; a rate the device refuses.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "platform/serial/tty_speed.h"
#include "program_fixture.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"

namespace korvante::test {
namespace {

constexpr uint8_t kUp = 0x48;
constexpr uint8_t kDown = 0x50;
constexpr uint8_t kRight = 0x4D;

class PtyLineTest : public ProgramTest {
  protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        char name[128];
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        slave = name;
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
    }

    // Starts the program with COM1 on the pty and waits for the init string there.
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--com1", slave};
        args.insert(args.end(), extra.begin(), extra.end());
        program.start(args);
        ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
        ASSERT_TRUE(waitForLine("S0=0")) << line;
        line.clear();
    }

    // Reads the master until `text` came, or the rig's wait ran out.
    bool waitForLine(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + kRigWait;
        while (line.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    termios settings() {
        termios t{};
        EXPECT_EQ(::tcgetattr(master, &t), 0);
        return t;
    }
    // The device's output speed in bits per second, however it was set.
    uint32_t deviceRate() {
        uint32_t rate = 0;
        EXPECT_TRUE(platform::ttyOutputSpeed(master, rate));
        return rate;
    }
    // Waits until the device runs at `named` as tcgetattr names it.
    bool waitForSpeed(speed_t named) {
        return waitUntil([&] { return cfgetospeed(&(termiosNow = settings())) == named; });
    }

    SetupRecord savedSetup() {
        SetupRecord r{};
        const std::string bytes = Rig::readFile(rig.programDir() / "KORVANTE.INI");
        EXPECT_EQ(bytes.size(), sizeof r);
        std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
        return r;
    }

    // A directory file of the old layout's bytes with the given entries from slot 1 on.
    void writeDirectory(const std::vector<DirectoryEntry>& entries) {
        DirectoryBlock block{};
        std::memcpy(block.header, kDirectoryHeader.data(), kDirectoryHeader.size());
        for (int i = 0; i < ManualDialSlot; ++i) block.slots[i] = EmptyEntry;
        for (std::size_t i = 0; i < entries.size(); ++i) block.slots[i] = entries[i];
        Rig::writeFile(rig.programDir() / "KORVANTE.DIR",
                       std::string_view(reinterpret_cast<const char*>(&block), sizeof block));
    }
    static DirectoryEntry entry(const char* name, uint16_t baud, uint8_t spare) {
        DirectoryEntry e = EmptyEntry;
        std::memcpy(e.name, name, std::strlen(name));
        std::memcpy(e.number + 8, "5551234", 7);
        e.baud = baud;
        e.spare = spare;
        e.inUse = 1;
        return e;
    }

    // Alt-P, the cursor to the Faster cell (the second baud column, up from its first row),
    // Enter, `downs` lines down the list from where it starts (38400, or the faster rate in
    // force), Enter, then `leave` (ESC or S).
    void chooseFaster(int downs, const char* leave = "\x1b") {
        rig.pressAlt('p');
        ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
        rig.pressGrey(kRight);
        rig.pressGrey(kUp);
        rig.typeKeys("\r");
        ASSERT_TRUE(rig.waitForScreen("460800")) << rig.screenText();
        for (int i = 0; i < downs; ++i) rig.pressGrey(kDown);
        rig.typeKeys("\r");
        rig.typeKeys(leave);
        ASSERT_TRUE(keysHandled());
    }

    int master = -1;
    std::string slave;
    std::string line;
    termios termiosNow{};
};

TEST_F(PtyLineTest, TheLineSettingsSetTheFasterSpeedsAndSaveThemInTheOldLayout) {
    start();
    ASSERT_EQ(cfgetospeed(&(termiosNow = settings())), static_cast<speed_t>(B1200));
    chooseFaster(2);  // 38400, 57600, 115200
    EXPECT_TRUE(waitForSpeed(B115200));
    EXPECT_EQ(lineRate(setupRecord), 115200u);
    // ESC does not save: the file still has the old rate.
    EXPECT_EQ(uint16_t{savedSetup().baudRate}, 1200);

    // The cell now shows the rate, and the list starts on it.
    rig.pressAlt('p');
    ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
    EXPECT_EQ(rig.screenRow(13).substr(22, 6), "115200");
    rig.typeKeys("\x1b");
    ASSERT_TRUE(keysHandled());

    chooseFaster(3, "s");  // from 115200 on to 921600, and S saves
    EXPECT_TRUE(waitForSpeed(B921600));
    EXPECT_EQ(deviceRate(), 921600u);
    const SetupRecord saved = savedSetup();
    EXPECT_EQ(uint16_t{saved.baudRate}, 57600);  // what an old reader runs at
    EXPECT_EQ(lineRate(saved), 921600u);
    EXPECT_EQ(saved.baudRowHigh, kFasterSpeedsRow);
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(PtyLineTest, ASavedFastRateAndAnOldSetupFileStartAtTheirRates) {
    writeSetup([](SetupRecord& r) { ASSERT_TRUE(setLineRate(r, 230400)); });
    start();
    EXPECT_TRUE(waitForSpeed(B230400));
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(PtyLineTest, AnOldSetupFileStartsAtItsRate) {
    // An old file: 9600 and zeros where the extension is now.
    writeSetup([](SetupRecord& r) { r.baudRate = 9600; });
    start();
    EXPECT_TRUE(waitForSpeed(B9600));
    EXPECT_EQ(program.stop(), 0);
}

// A directory entry's speed, from the file and from the entry editor, reaches the device when
// the entry is dialled; an old entry dials at its old speed.
TEST_F(PtyLineTest, DirectoryEntriesDialAtTheirSpeedsOldAndNew) {
    writeDirectory({entry("OLD BBS", 19200, 0), entry("FAST BOARD", 57600, 2),
                    entry("FASTER BOARD", 57600, 16)});
    setDialPauseForTests(0);
    start();
    rig.pressAlt('d');
    ASSERT_TRUE(rig.waitForScreen("F1 - HELP")) << rig.screenText();
    // The directory's BAUD column shows the fast speeds in five places.
    EXPECT_TRUE(rig.waitForScreen("115k2"));
    EXPECT_TRUE(rig.waitForScreen("921k6"));

    // The editor: [A]dd two entries, at 115200 and 921600 (the list's ninth and twelfth lines,
    // down from 1200), each with the defaults for the rest.
    for (int downs : {7, 10}) {
        rig.typeKeys("a");
        ASSERT_TRUE(rig.waitForScreen("Edit Entry"));
        rig.typeKeys("NEW ONE\r5559876\r");
        for (int i = 0; i < downs; ++i) rig.pressGrey(kDown);
        rig.typeKeys("\r\r\r\r\r");  // speed, parity, data, stop, script
        // The directory screen reads its own keys: the form's going is the sign.
        ASSERT_TRUE(waitUntil([&] {
            return rig.screenText().find("Edit Entry") == std::string::npos;
        })) << rig.screenText();
    }

    // Each entry in turn, from the first: dialled at its speed.
    const speed_t speeds[] = {B19200, B115200, B921600, B115200, B921600};
    for (std::size_t n = 0; n < std::size(speeds); ++n) {
        SCOPED_TRACE(n + 1);
        if (n > 0) rig.pressGrey(kDown);
        line.clear();
        rig.typeKeys("\r");
        ASSERT_TRUE(waitForLine(n < 3 ? "5551234" : "5559876")) << line;
        EXPECT_TRUE(waitForSpeed(speeds[n]));
        rig.typeKeys("\x1b");  // stop dialling
    }
    rig.typeKeys("\x1b");  // leave the directory: it is saved
    ASSERT_TRUE(keysHandled());
    EXPECT_EQ(program.stop(), 0);

    // Saved in the old layout: 57600 for an old reader, the multiple in the spare byte.
    const std::string bytes = Rig::readFile(rig.programDir() / "KORVANTE.DIR");
    ASSERT_EQ(bytes.size(), kDirectoryFileLength);
    DirectoryBlock block{};
    std::memcpy(&block, bytes.data(), sizeof block);
    const struct {
        uint16_t baud;
        uint8_t spare;
    } saved[] = {{19200, 0}, {57600, 2}, {57600, 16}, {57600, 2}, {57600, 16}};
    for (std::size_t n = 0; n < std::size(saved); ++n) {
        EXPECT_EQ(uint16_t{block.slots[n].baud}, saved[n].baud) << n + 1;
        EXPECT_EQ(block.slots[n].spare, saved[n].spare) << n + 1;
    }
}

struct LineCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t rate;
    speed_t named;  // what tcgetattr names it; 0 for a custom rate
    bool twoStopBits;
    bool oddParity;
};

class LineOption : public PtyLineTest, public ::testing::WithParamInterface<LineCase> {};

// Each part of --line is used and what is left out stays as the setup has it (1200, 8N1 with
// one stop bit; the setup's own two stop bits where the case says so); the file is not changed.
TEST_P(LineOption, ReachesTheDeviceForTheRunOnly) {
    const LineCase& c = GetParam();
    writeSetup([&](SetupRecord& r) {
        if (c.name == std::string("FormatLeftOut")) r.stopBits = 2;
    });
    const std::string before = Rig::readFile(rig.programDir() / "KORVANTE.INI");
    start(c.args);
    ASSERT_TRUE(waitUntil([&] { return deviceRate() == c.rate; })) << deviceRate();
    const termios t = settings();
    if (c.named != 0) {
        EXPECT_EQ(cfgetospeed(&t), c.named);
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.oddParity);
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.INI"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, LineOption,
    ::testing::Values(
        LineCase{"Everything", {"--line", "921600,8O2"}, 921600, B921600, true, true},
        LineCase{"SpeedAlone", {"--line", "115200"}, 115200, B115200, false, false},
        LineCase{"FormatLeftOut", {"--line", "115200,"}, 115200, B115200, true, false},
        LineCase{"SpeedLeftOut", {"--line", ",8O2"}, 1200, B1200, true, true},
        LineCase{"FormatAlone", {"--line=7O"}, 1200, B1200, false, true},
        LineCase{"StopBitsAlone", {"--line", ",2"}, 1200, B1200, true, false},
        LineCase{
            "ACustomRate", {"--line", "250000,8N1", "--flow", "xon"}, 250000, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyLineTest, LineAndFlowAreSavedOnlyBySaveSettings) {
    start({"--line", "460800,7E2", "--flow", "rts"});
    EXPECT_TRUE(waitForSpeed(B460800));
    EXPECT_NE(settings().c_cflag & CRTSCTS, 0u);
    rig.pressAlt('p');
    ASSERT_TRUE(rig.waitForScreen(">>> SETTINGS MENU <<<"));
    rig.typeKeys("s");
    ASSERT_TRUE(keysHandled());
    const SetupRecord saved = savedSetup();
    EXPECT_EQ(lineRate(saved), 460800u);
    EXPECT_EQ(saved.dataBits, 7);
    EXPECT_EQ(saved.parity, 2);
    EXPECT_EQ(saved.stopBits, 2);
    EXPECT_EQ(saved.flowControl, 0x80);
    EXPECT_EQ(program.stop(), 0);
}

// A device that takes only the named rates (the rig's loopback is such a UART): the rate of
// --line is refused in words and the line keeps the setup's rate.
TEST_F(ProgramTest, ARateTheDeviceRefusesIsToldAndTheOldRateStays) {
    program.start({"--line", "250000,7E1"});
    ASSERT_TRUE(rig.waitForScreen("The line cannot run at 250000 baud; it stays at 1200"))
        << rig.screenText();
    ASSERT_TRUE(program.waitForMainLoop()) << rig.screenText();
    EXPECT_EQ(rig.port(1).baudRate(), 1200u);
    EXPECT_EQ(lineRate(setupRecord), 1200u);
    EXPECT_EQ(setupRecord.baudRowLow, 11);
    // The rest of --line still holds.
    EXPECT_EQ(rig.port(1).lineControl(), (platform::LineControl{7, 2, 0}));
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace korvante::test
