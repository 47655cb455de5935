// Settings changed in every setup menu and saved through "Save Settings" come back in a fresh
// start of the program, and nothing else in the setup file changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "support/program_runner.h"
#include "support/rig.h"

namespace korvante::test {
namespace {

constexpr uint8_t kDown = 0x50, kUp = 0x48, kHome = 0x47, kDel = 0x53;

class SetupSaveTest : public RigTest {
  protected:
    std::string iniFile() { return Rig::readFile(rig.programDir() / "KORVANTE.INI"); }
    void press(uint8_t scan, int times = 1) {
        for (int i = 0; i < times; ++i) rig.pressGrey(scan);
    }
    void clearField(int length) {
        press(kHome);
        press(kDel, length);
    }
    bool waitText(int row, int col, std::string_view text) {
        return waitUntil([&] { return rig.screenRow(row).substr(col, text.size()) == text; });
    }
    bool waitGone(std::string_view text) {
        return waitUntil([&] { return rig.screenText().find(text) == std::string::npos; });
    }
    // Opens the next entry of the Setup Options menu and waits for a text only it shows.
    void nextEntry(std::string_view shows) {
        press(kDown);
        rig.typeKeys("\r");
        ASSERT_TRUE(rig.waitForScreen(shows)) << shows;
    }
    void closeSubMenu(std::string_view shows) {
        rig.typeKeys("\x1b");
        ASSERT_TRUE(waitGone(shows)) << shows;
    }
};

TEST_F(SetupSaveTest, EveryMenuChangeSurvivesAFreshStartAndNothingElseMoves) {
    std::string before;
    {
        ProgramRunner program(rig);
        program.start();
        ASSERT_TRUE(program.waitForMainLoop());
        ASSERT_EQ(iniFile().size(), kSetupRecordLength);
        // The record in force: start-up brings the grid rows in step with the port's settings,
        // so it may differ from the file just made in those derived bytes.
        before.assign(reinterpret_cast<const char*>(&setupRecord), kSetupRecordLength);

        rig.pressAlt('s');
        ASSERT_TRUE(rig.waitForScreen("Setup Options"));
        // Modem Setup: init string, carrier timeout, DTR.
        rig.typeKeys("\r");
        ASSERT_TRUE(rig.waitForScreen("Init string....:"));
        rig.typeKeys("c");
        clearField(32);
        rig.typeKeys("ATZ^M\r");
        ASSERT_TRUE(waitText(9, 27, "ATZ^M "));
        press(kUp, 2);
        rig.typeKeys("c45\r");
        ASSERT_TRUE(waitText(14, 27, "45"));
        press(kDown);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(15, 27, "OFF"));
        closeSubMenu("Init string....:");
        // Connect Strings: the 300 baud one.
        nextEntry("Modem Connect Strings");
        rig.typeKeys("c");
        clearField(9);
        rig.typeKeys("CONNECT 300^M\r");
        ASSERT_TRUE(waitText(7, 42, "CONNECT 300^M "));
        closeSubMenu("Modem Connect Strings");
        // Terminal Settings: XON/XOFF, LF after CR, alarm time.
        nextEntry("Terminal Settings");
        press(kDown, 2);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(11, 37, "ON "));
        press(kDown, 2);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(13, 37, "ON "));
        press(kDown, 2);
        rig.typeKeys("c07\r");
        ASSERT_TRUE(waitText(15, 37, "07"));
        closeSubMenu("Terminal Settings");
        // Path/Hot Keys: the download directory and hot key 2's parameters.
        nextEntry("Path/Hot Key Setup");
        rig.typeKeys("c/tmp/dl\r");
        ASSERT_TRUE(waitText(4, 16, "/tmp/dl "));
        press(kDown, 5);
        rig.typeKeys("cx y\r");
        ASSERT_TRUE(waitText(13, 16, "x y "));
        closeSubMenu("Path/Hot Key Setup");
        // Color Setup: the terminal's foreground.
        nextEntry("Terminal screen:");
        rig.typeKeys("cE");
        ASSERT_TRUE(waitText(9, 35, " E"));
        closeSubMenu("Terminal screen:");
        // Protocol Setup: character pacing, auto transfers, B uploads without asking, ZMODEM
        // auto downloads and uploads, and the downloads of incoming calls.
        nextEntry("ASCII UPLOADS");
        press(kDown);
        rig.typeKeys("c");
        clearField(3);
        rig.typeKeys("25\r");
        ASSERT_TRUE(waitText(10, 50, "25 "));
        press(kUp, 2);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(21, 50, "ON "));
        press(kUp);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(20, 50, "OFF"));
        press(kUp);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(19, 50, "OFF"));
        press(kUp);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(18, 50, "ON "));
        press(kUp);
        rig.typeKeys("c");
        ASSERT_TRUE(waitText(17, 50, "ON "));
        closeSubMenu("ASCII UPLOADS");
        // Save Settings.
        press(kDown);
        rig.typeKeys("\r");
        ASSERT_TRUE(waitGone("Setup Options"));
        ASSERT_TRUE(program.stop().has_value());
    }

    // What the menus should have made of the record: the edits are made in place, so a shorter
    // text leaves its terminator and the old bytes after it.
    SetupRecord expected;
    std::memcpy(&expected, before.data(), kSetupRecordLength);
    std::memcpy(expected.initString, "ATZ^M", 6);
    expected.initLength = 5;
    std::memcpy(expected.carrierTimeoutText, "45", 3);
    expected.carrierTimeout = 45;
    expected.dtrControl = 0;
    std::memset(expected.connectStrings[kConnect300], 0, 23);
    std::memcpy(expected.connectStrings[kConnect300], "CONNECT 300\r", 12);
    expected.flowControl = 0x43;
    expected.lfAfterCr = 1;
    std::memcpy(expected.alarmTimeText, "07", 3);
    expected.alarmTime = 7;
    std::memcpy(expected.downloadDir, "/tmp/dl", 8);
    expected.downloadDirLength = 7;
    std::memcpy(expected.hotKeys[1].parameters, "x y", 4);
    expected.hotKeys[1].parametersLength = 3;
    expected.terminalColors.normal = 0x0E;
    expected.charPacing = 25;
    expected.cisAutoTransfers = 1;

    const std::string saved = iniFile();
    ASSERT_EQ(saved.size(), kSetupRecordLength);
    // The switch that has no place in the record is kept beside it.
    const std::string options = Rig::readFile(rig.programDir() / "KORVANTE.OPT");
    EXPECT_NE(options.find("zmodem-auto-download=off\n"), std::string::npos) << options;
    EXPECT_NE(options.find("b-uploads-without-asking=on\n"), std::string::npos) << options;
    EXPECT_NE(options.find("incoming-auto-downloads=on\n"), std::string::npos) << options;
    EXPECT_NE(options.find("zmodem-auto-upload=off\n"), std::string::npos) << options;
    const auto* want = reinterpret_cast<const char*>(&expected);
    for (std::size_t i = 0; i < kSetupRecordLength; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(saved[i]), static_cast<uint8_t>(want[i])) << "byte " << i;
    }

    ProgramRunner again(rig);
    again.start();
    ASSERT_TRUE(again.waitForMainLoop());
    EXPECT_EQ(std::memcmp(&setupRecord, &expected, kSetupRecordLength), 0);
    EXPECT_FALSE(zmodemAutoDownload());
    EXPECT_TRUE(incomingAutoDownloads());
    EXPECT_FALSE(zmodemAutoUpload());
    rig.pressAlt('s');
    ASSERT_TRUE(rig.waitForScreen("Setup Options"));
    rig.typeKeys("\r");
    EXPECT_TRUE(waitText(9, 27, "ATZ^M "));
    EXPECT_TRUE(waitText(14, 27, "45"));
    ASSERT_TRUE(again.stop().has_value());
}

}  // namespace
}  // namespace korvante::test
