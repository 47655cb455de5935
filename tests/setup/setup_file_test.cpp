// KORVANTE.INI in the rig's program directory: first run, refusals, short and long files, saving,
// the flow-control flags, and the directory switches.
#include "setup/setup_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/files.h"
#include "serial/port_fixture.h"
#include "setup/extra_settings.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;
using namespace platform;

std::string bytesOf(const SetupRecord& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

class SetupFileTest : public PortFixture {
  protected:
    fs::path iniPath() const { return rig.programDir() / "KORVANTE.INI"; }
    void writeIni(const std::string& bytes) { Rig::writeFile(iniPath(), bytes); }
    std::string readIni() const { return Rig::readFile(iniPath()); }

    // Loads a file that must be refused, checks the message shown, and answers it with a key.
    void expectRefusal(const std::vector<std::string>& lines) {
        fillScreen();
        auto result = runAside([] { return loadSetup(); });
        ASSERT_TRUE(rig.waitForScreen("any key to exit KorvANTE."));
        // The screen was cleared first, then the box drawn in the popup colours kept in memory.
        EXPECT_EQ(rig.screenRow(0), std::string(80, ' '));
        EXPECT_EQ(rig.screenRow(24), std::string(80, ' '));
        EXPECT_EQ(rig.cellChar(9, 24), 0xC9);
        EXPECT_EQ(rig.cellChar(9, 55), 0xBB);
        EXPECT_EQ(rig.cellChar(15, 24), 0xC8);
        EXPECT_EQ(rig.cellChar(15, 55), 0xBC);
        EXPECT_EQ(rig.cellChar(12, 23), ' ');
        EXPECT_EQ(rig.cellChar(12, 56), ' ');
        ASSERT_EQ(lines.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            std::string inner = concat(" ", lines[i]);
            inner.resize(30, ' ');
            EXPECT_EQ(cellsText(10 + i, 24, 32), concat("\xBA", inner, "\xBA"));
        }
        for (int r = 9; r <= 15; ++r)
            for (int c = 24; c <= 55; ++c) ASSERT_EQ(rig.cellAttr(r, c), 0x3F) << r << "," << c;
        EXPECT_TRUE(consoleGetCursorType().hidden);
        rig.typeKeys(" ");
        EXPECT_EQ(result.get(), 255);
        EXPECT_FALSE(consoleGetCursorType().hidden);
        EXPECT_EQ(cellsText(12, 24, 32), std::string(32, ' '));  // the cleared cells are back
    }
};

TEST_F(SetupFileTest, FirstRunCreatesTheDefaultFileInTheProgramDirectory) {
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_EQ(readIni(), bytesOf(defaultSetupRecord()));
    EXPECT_EQ(fs::file_size(iniPath()), 1032u);
    EXPECT_EQ(bytesOf(setupRecord), bytesOf(defaultSetupRecord()));
    EXPECT_EQ(fs::current_path(), rig.currentDir());
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.INI"));
}

TEST_F(SetupFileTest, OnlyTheProgramDirectoryIsLookedIn) {
    SetupRecord mine = defaultSetupRecord();
    mine.baudRate = 9600;
    writeIni(bytesOf(mine));
    Rig::writeFile(rig.currentDir() / "KORVANTE.INI", "not a setup file");
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_EQ(+setupRecord.baudRate, 9600);
    EXPECT_EQ(fs::current_path(), rig.currentDir());
}

TEST_F(SetupFileTest, ASignatureOneCharacterOffIsRefusedAndTheFileLeftAlone) {
    SetupRecord other = defaultSetupRecord();
    other.signature[11] = '1';        // "KorvANTE 3.1  Setup File"
    other.popupColors.normal = 0x00;  // black on black: the refused file's colours are not used
    other.baudRate = 300;
    const std::string bytes = bytesOf(other) + "tail";
    writeIni(bytes);
    setupRecord.popupColors.normal = 0x3F;
    expectRefusal({"The file KorvANTE.INI is not", "a valid initialization file.",
                   "Please rename or delete it", "before using KorvANTE. Press",
                   "any key to exit KorvANTE."});
    EXPECT_EQ(readIni(), bytes);
    EXPECT_EQ(+setupRecord.baudRate, 1200);  // the settings stay as they were
    EXPECT_EQ(fs::current_path(), rig.currentDir());
}

const std::vector<std::string> kCannotOpen = {
    "The file KorvANTE.INI cannot", "be opened for reading and", "writing. Please check it",
    "before using KorvANTE. Press", "any key to exit KorvANTE."};

TEST_F(SetupFileTest, AFileThatCannotBeOpenedForWritingIsReportedAndNeverTouched) {
    // A directory of that name, and a file another program holds for itself: both exist and
    // cannot be opened for reading and writing.
    fs::create_directory(iniPath());
    setupRecord.popupColors.normal = 0x3F;
    expectRefusal(kCannotOpen);
    EXPECT_NE(saveSetup(), 0);
    fs::remove(iniPath());

    resetSetupFileState();
    writeIni("held elsewhere");
    FileHandle other = kNoFileHandle;
    ASSERT_EQ(
        fileOpen(iniPath().string(), kOpenExisting, kAccessReadWrite | kShareDenyReadWrite, other),
        0);
    setupRecord.popupColors.normal = 0x3F;
    expectRefusal(kCannotOpen);
    EXPECT_NE(saveSetup(), 0);
    fileClose(other);
    EXPECT_EQ(readIni(), "held elsewhere");
}

TEST_F(SetupFileTest, AShortFileKeepsTheDefaultsBeyondItsEnd) {
    // Only the signature.
    writeIni(std::string(kSetupSignature));
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_EQ(bytesOf(setupRecord), bytesOf(defaultSetupRecord()));
    EXPECT_EQ(fs::file_size(iniPath()), 24u);  // loading writes nothing

    // Up to the middle of the record: its values up to there, the defaults after.
    resetSetupFileState();
    SetupRecord mine = defaultSetupRecord();
    mine.baudRate = 2400;
    mine.emulation = 1;
    writeIni(bytesOf(mine).substr(0, 600));
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_EQ(+setupRecord.baudRate, 2400);
    EXPECT_EQ(setupRecord.emulation, 0);

    // The next save writes the whole record.
    EXPECT_EQ(saveSetup(), 0);
    EXPECT_EQ(readIni(), bytesOf(setupRecord));
}

TEST_F(SetupFileTest, SavingRewritesTheRecordAndNeverTruncates) {
    const std::string tail(968, '\x5A');
    writeIni(bytesOf(defaultSetupRecord()) + tail);
    ASSERT_EQ(loadSetup(), 0);

    setupRecord.baudRate = 19200;
    std::strcpy(setupRecord.dialPrefix, "ATDP");
    EXPECT_EQ(saveSetup(), 0);
    setupRecord.emulation = 1;
    EXPECT_EQ(saveSetup(), 0);  // again from position 0

    const std::string file = readIni();
    ASSERT_EQ(file.size(), 2000u);
    EXPECT_EQ(file.substr(0, 1032), bytesOf(setupRecord));
    EXPECT_EQ(file.substr(1032), tail);

    // The handle stays open: the current directory does not matter, and closing ends saving.
    fs::current_path(rig.programDir().parent_path());
    setupRecord.baudRate = 300;
    EXPECT_EQ(saveSetup(), 0);
    EXPECT_EQ(readIni().substr(0, 1032), bytesOf(setupRecord));
    closeSetupFile();
    setupRecord.baudRate = 4800;
    EXPECT_NE(saveSetup(), 0);
    EXPECT_EQ(readIni().substr(0, 1032).substr(586, 2), "\x2c\x01");  // still 300
}

// KORVANTE.OPT, beside the record: what a hand-edited or damaged file makes of the switch.
TEST_F(SetupFileTest, TheOptionsFileIsReadLineByLineAndBadLinesKeepTheDefault) {
    struct Case {
        const char* name;
        const char* text;
        bool zmodemAuto;
        bool incomingAuto = false;
        bool pageKeys = false;
    };
    const Case cases[] = {
        {"no file", nullptr, true},
        {"off", "zmodem-auto-download=off\n", false},
        {"blanks and CR LF", "  zmodem-auto-download = no \r\n", false},
        {"comment, unknown name, then off", "# x\nsomething=1\nzmodem-auto-download=0", false},
        {"a bad value keeps the default", "zmodem-auto-download=maybe\n", true},
        {"no equals sign", "zmodem-auto-download off\n", true},
        {"binary junk", "\x01\xff=\x7f\n==\n", true},
        {"the last line wins", "zmodem-auto-download=off\nzmodem-auto-download=on\n", true},
        {"incoming calls allowed", "incoming-auto-downloads=on\nzmodem-auto-download=off\n", false,
         true},
        {"incoming calls, a bad value", "incoming-auto-downloads=always\n", true, false},
        {"page keys to the host", "page-keys-to-host=on\n", true, false, true},
        {"page keys, a bad value", "page-keys-to-host=sometimes\n", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetSetupFileState();
        fs::remove(rig.programDir() / "KORVANTE.OPT");
        if (c.text) Rig::writeFile(rig.programDir() / "KORVANTE.OPT", c.text);
        ASSERT_EQ(loadSetup(), 0);
        EXPECT_EQ(zmodemAutoDownload(), c.zmodemAuto);
        EXPECT_EQ(incomingAutoDownloads(), c.incomingAuto);
        EXPECT_EQ(pageKeysToHost(), c.pageKeys);
    }
    // Saving writes it whole; the record's file keeps its 1032 bytes.
    setZmodemAutoDownload(false);
    setIncomingAutoDownloads(true);
    setPageKeysToHost(true);
    EXPECT_EQ(saveSetup(), 0);
    EXPECT_EQ(readIni().size(), 1032u);
    resetSetupFileState();
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_FALSE(zmodemAutoDownload());
    EXPECT_TRUE(incomingAutoDownloads());
    EXPECT_TRUE(pageKeysToHost());
}

// The capture's timestamps: off unless the file turns them on, saved as the file's last line.
TEST_F(SetupFileTest, CaptureTimestampsAreOffUnlessTheOptionsFileSaysOn) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false},
        {"capture-timestamps=on\n", true},
        {"capture-timestamps = yes\r\n", true},
        {"capture-timestamps=sometimes\n", false},
        {"capture-timestamps=on\ncapture-timestamps=off\n", false},
    };
    for (const auto& [text, on] : cases) {
        SCOPED_TRACE(text ? text : "no file");
        resetSetupFileState();
        fs::remove(rig.programDir() / "KORVANTE.OPT");
        if (text) Rig::writeFile(rig.programDir() / "KORVANTE.OPT", text);
        ASSERT_EQ(loadSetup(), 0);
        EXPECT_EQ(captureTimestamps(), on);
    }
    setCaptureTimestamps(true);
    EXPECT_EQ(saveSetup(), 0);
    const std::string options = Rig::readFile(rig.programDir() / "KORVANTE.OPT");
    EXPECT_NE(options.find("\ncapture-timestamps=on\n"), std::string::npos) << options;
    resetSetupFileState();
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_TRUE(captureTimestamps());
}

// The B upload switch beside it: off unless the file turns it on, and saved with the other.
TEST_F(SetupFileTest, BUploadsWithoutAskingAreOffUnlessTheOptionsFileSaysOn) {
    struct Case {
        const char* name;
        const char* text;
        bool unasked;
    };
    const Case cases[] = {
        {"no file", nullptr, false},
        {"on", "b-uploads-without-asking=on\n", true},
        {"after the ZMODEM switch", "zmodem-auto-download=off\nb-uploads-without-asking=yes\n",
         true},
        {"a bad value keeps the default", "b-uploads-without-asking=sure\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetSetupFileState();
        fs::remove(rig.programDir() / "KORVANTE.OPT");
        if (c.text) Rig::writeFile(rig.programDir() / "KORVANTE.OPT", c.text);
        ASSERT_EQ(loadSetup(), 0);
        EXPECT_EQ(bUploadsWithoutAsking(), c.unasked);
    }
    setBUploadsWithoutAsking(true);
    EXPECT_EQ(saveSetup(), 0);
    resetSetupFileState();
    EXPECT_FALSE(bUploadsWithoutAsking());
    ASSERT_EQ(loadSetup(), 0);
    EXPECT_TRUE(bUploadsWithoutAsking());
    EXPECT_TRUE(zmodemAutoDownload());
}

TEST_F(SetupFileTest, FlowControlFlagsBecomeTheDcbValues) {
    struct Case {
        uint8_t flowControl;
        uint8_t flowReplace;
        uint8_t handshake;
    };
    // The values the setup menus store, then damaged ones: bits the port driver refuses are
    // dropped, so the port still takes every later change (a pause's short read timeout).
    for (const Case& c : {Case{0x40, 0x40, 0x01}, Case{0x43, 0x43, 0x01}, Case{0x80, 0x80, 0x09},
                          Case{0x83, 0x83, 0x09}, Case{0xFF, 0x43, 0x09}, Case{0x3C, 0x00, 0x01},
                          Case{0x7C, 0x40, 0x01}}) {
        SCOPED_TRACE(c.flowControl);
        resetSetupFileState();
        resetPortAccessState();
        openComPort();
        SetupRecord mine = defaultSetupRecord();
        mine.flowControl = c.flowControl;
        writeIni(bytesOf(mine));
        ASSERT_EQ(loadSetup(), 0);
        EXPECT_EQ(dcbSettings.flowReplace, c.flowReplace);
        EXPECT_EQ(dcbSettings.handshake, c.handshake);
        dcbSettings.readTimeout = 1234;
        applyDcb();
        platform::DeviceControlBlock d{};
        ASSERT_EQ(platform::portGetDcb(portHandle, d), platform::kSerialOk);
        EXPECT_EQ(d.usReadTimeout, 1234);
        platform::portClose(portHandle);
        portHandle = 0;
    }
}

TEST_F(SetupFileTest, DirectorySwitchesRememberOnePlace) {
    const fs::path download = rig.programDir().parent_path() / "download";
    fs::create_directory(download);
    std::strcpy(setupRecord.downloadDir, download.string().c_str());
    setupRecord.downloadDirLength = static_cast<uint16_t>(download.string().size());

    EnterDownloadDirectory();
    EXPECT_EQ(fs::current_path(), download);
    RestoreDirectory();
    EXPECT_EQ(fs::current_path(), rig.currentDir());

    // A second switch before the restore replaces the remembered place.
    EnterDownloadDirectory();
    EnterProgramDirectory();
    EXPECT_EQ(fs::current_path(), rig.programDir());
    RestoreDirectory();
    EXPECT_EQ(fs::current_path(), download);

    // A download directory that is not there leaves the current one where it was.
    fs::current_path(rig.currentDir());
    std::strcpy(setupRecord.downloadDir, "C:\\NOWHERE");
    setupRecord.downloadDirLength = 10;
    EnterDownloadDirectory();
    EXPECT_EQ(fs::current_path(), rig.currentDir());
    RestoreDirectory();
    EXPECT_EQ(fs::current_path(), rig.currentDir());
}

TEST_F(SetupFileTest, AFailedSaveIsReportedAndLeavesTheOldFileWhole) {
    const std::string tail(968, '\x5A');
    writeIni(bytesOf(defaultSetupRecord()) + tail);
    ASSERT_EQ(loadSetup(), 0);
    const std::string before = readIni();
    setupRecord.baudRate = 19200;
    // The disk fills half way through the new file.
    setDiskSpaceForTests(500);
    auto save = runAside([] { return saveSetup(); });
    EXPECT_TRUE(rig.waitForScreen(kSetupSaveFailedText));
    EXPECT_EQ(save.get(), kErrorDiskFull);
    setDiskSpaceForTests(-1);
    EXPECT_EQ(readIni(), before);
    // With room again the same save goes through, the tail kept.
    EXPECT_EQ(saveSetup(), 0);
    EXPECT_EQ(readIni(), bytesOf(setupRecord) + tail);

    // Room for the record's file but not for KORVANTE.OPT after it: that is reported too, and
    // the options file keeps what it held.
    const std::string options = Rig::readFile(rig.programDir() / "KORVANTE.OPT");
    setZmodemAutoDownload(false);
    setDiskSpaceForTests(2000 + 10);
    auto second = runAside([] { return saveSetup(); });
    EXPECT_TRUE(rig.waitForScreen(kOptionsSaveFailedText));
    EXPECT_EQ(second.get(), kErrorDiskFull);
    setDiskSpaceForTests(-1);
    EXPECT_EQ(Rig::readFile(rig.programDir() / "KORVANTE.OPT"), options);
}

}  // namespace
}  // namespace korvante::test
