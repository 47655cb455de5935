// A hostile host against every download: whatever it names, resumes or plants, it only ever adds
// new regular files with safe names to the download directory. Each row plants files (some of
// them symbolic links to a file outside the directory), lets the host send one file, and then
// compares the whole directory and the file outside with what must be there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "logs/capture_log.h"
#include "transfer/ascii_transfer.h"
#include "transfer/engine_fixture.h"
#include "transfer/transfer_menu.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutsideText = "untouched";
constexpr const char* kLinkMark = "-> outside";
const std::string kHostData = "HOST DATA\n";

enum class Protocol { Xmodem, Ymodem, YmodemG, Zmodem, ZmodemResume, Ascii, Capture };

struct Planted {
    std::string name;
    std::string content;  // kLinkMark: a symbolic link to the file outside
};

struct HostileCase {
    const char* what;
    Protocol protocol;
    std::string hostName;  // the name the host gives, or the user types
    std::vector<Planted> planted;
    // Every entry of the directory afterwards: name -> content, or kLinkMark for a link.
    std::map<std::string, std::string> after;
};

// The far end of a ZMODEM session, as sz would play it, but saying what no sz says.
class ZmodemHost {
  public:
    explicit ZmodemHost(FarEnd& far) : far_(far) {}

    // The next hex header the receiver sends; type -1 when none came.
    int next(uint32_t& position) {
        for (int c = far_.readByte(); c >= 0; c = far_.readByte()) {
            if (c != kZdle || far_.readByte() != kZhex) continue;
            const std::string hex = far_.read(14);
            if (hex.size() < 14) break;
            uint8_t b[7];
            for (int i = 0; i < 7; ++i)
                b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
            position = zPosition(b + 1);
            return b[0];
        }
        return -1;
    }
    static std::string data(const std::string& bytes, uint8_t end) {
        return zDataSubpacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), end,
                              true, false);
    }
    static std::string header(uint8_t type, uint32_t position) {
        return zBinaryHeader(type, position, true, false);
    }
    // Offers one file (with crash recovery when asked) and sends it from where the receiver
    // asks, then ends the session. False when the session did not go as a receiver would.
    bool sendFile(const std::string& name, const std::string& content, bool resume) {
        uint32_t position = 0;
        if (next(position) != kZrinit) return false;
        std::string info = name;
        info += '\0';
        info += std::to_string(content.size() + 100);
        info += '\0';
        far_.send(header(kZfile, resume ? uint32_t{kZcresume} << 24 : 0) + data(info, kZcrcw));
        const int answer = next(position);
        if (answer == kZrpos) {
            const std::string rest = content.substr(std::min<size_t>(position, content.size()));
            far_.send(header(kZdata, position) + data(rest, kZcrce) +
                      header(kZeof, position + static_cast<uint32_t>(rest.size())));
            if (next(position) != kZrinit) return false;
        } else if (answer != kZskip) {
            return false;
        }
        far_.send(zHexHeader(kZfin, 0));
        if (next(position) != kZfin) return false;
        far_.send("OO");
        return true;
    }

  private:
    FarEnd& far_;
};

class HostileHost : public EngineTest {
  protected:
    HostileHost() { lineMode(100); }
    ~HostileHost() override {
        captureFlushClose();
        resetCaptureLogState();
    }
    fs::path outside() const { return rig.currentDir().parent_path() / "outside.txt"; }

    // Every entry of the current directory: name -> content, kLinkMark for a symbolic link,
    // "<fifo>" or "<other>" for anything else.
    std::map<std::string, std::string> entries() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(rig.currentDir())) {
            const std::string name = e.path().filename().string();
            if (e.is_symlink())
                out[name] = kLinkMark;
            else if (e.is_regular_file())
                out[name] = Rig::readFile(e.path());
            else
                out[name] = e.is_fifo() ? "<fifo>" : "<other>";
        }
        return out;
    }

    // The host sends one YMODEM file under `name`, unless the receiver refuses it (CANs).
    void ymodemHost(const std::string& name, bool streaming) {
        const uint8_t start = streaming ? 'G' : 'C';
        ASSERT_EQ(far.readByte(), start);
        far.send(makeHeader(name, std::to_string(kHostData.size())));
        int b = far.readByte();
        if (b == kCan) return;
        if (!streaming) {
            ASSERT_EQ(b, kAck);
            b = far.readByte();
        }
        ASSERT_EQ(b, start);
        far.send(makeBlock(1, kHostData, true));
        if (!streaming) {
            ASSERT_EQ(far.readByte(), kAck);
        }
        far.send(kEot);
        ASSERT_EQ(far.readByte(), kAck);
        ASSERT_EQ(far.readByte(), start);
        far.send(makeHeader(""));
        ASSERT_EQ(far.readByte(), kAck);
    }
};

class HostileDownload : public HostileHost, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileDownload, OnlyNewRegularFilesWithSafeNamesAppear) {
    const HostileCase& c = GetParam();
    Rig::writeFile(outside(), kOutsideText);
    for (const Planted& p : c.planted) {
        if (p.content == kLinkMark)
            fs::create_symlink(outside(), rig.currentDir() / p.name);
        else
            Rig::writeFile(rig.currentDir() / p.name, p.content);
    }
    switch (c.protocol) {
        case Protocol::Xmodem: {
            // The user names the file and, told it exists, asks to overwrite it; refused, the
            // prompt asks again and ESC ends it.
            transferStore(transferState.uploading, 0);
            auto run = runEngine([] { xmodemTransfer(); });
            rig.typeKeys(c.hostName + "\ro");
            ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
            rig.typeKeys("\x1b");
            ASSERT_TRUE(finished(run));
            break;
        }
        case Protocol::Ymodem:
        case Protocol::YmodemG: {
            const bool streaming = c.protocol == Protocol::YmodemG;
            transferStore(transferState.oneKBlocks, 1);
            transferStore(transferState.streaming, streaming ? 1 : 0);
            transferStore(transferState.startChar, streaming ? 'G' : 'C');
            auto run = runEngine([] { ymodemReceive(); });
            ymodemHost(c.hostName, streaming);
            ASSERT_TRUE(finished(run));
            break;
        }
        case Protocol::Zmodem:
        case Protocol::ZmodemResume: {
            auto run = runEngine([] { zmodemReceive(); });
            ZmodemHost host(far);
            EXPECT_TRUE(host.sendFile(c.hostName, kHostData, c.protocol == Protocol::ZmodemResume));
            ASSERT_TRUE(finished(run));
            EXPECT_EQ(failed(), 0);
            break;
        }
        case Protocol::Ascii: {
            auto run = runEngine([] { asciiDownload(); });
            rig.typeKeys(c.hostName + "\r");
            ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
            rig.typeKeys("\x1b");
            ASSERT_TRUE(finished(run));
            break;
        }
        case Protocol::Capture: {
            // The user names the capture file and asks to overwrite what is there.
            auto run = runEngine([] { ToggleCapture(); });
            rig.typeKeys(c.hostName + "\ro");
            ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
            rig.typeKeys("\x1b");
            ASSERT_TRUE(finished(run));
            CaptureBytes(reinterpret_cast<const uint8_t*>(kHostData.data()), kHostData.size());
            captureFlushClose();
            break;
        }
    }
    EXPECT_EQ(Rig::readFile(outside()), kOutsideText);
    EXPECT_EQ(entries(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostileDownload,
    ::testing::Values(
        // Crash recovery asked for a file this program never left unfinished.
        HostileCase{"ZmodemResumeOntoAnotherFile",
                    Protocol::ZmodemResume,
                    "victim.txt",
                    {{"victim.txt", "precious"}},
                    {{"victim.txt", "precious"}, {"$ictim.txt", kHostData}}},
        HostileCase{"ZmodemResumeThroughALink",
                    Protocol::ZmodemResume,
                    "evil",
                    {{"evil", kLinkMark}},
                    {{"evil", kLinkMark}, {"$vil", kHostData}}},
        HostileCase{"ZmodemThroughADollarLink",
                    Protocol::Zmodem,
                    "evil",
                    {{"evil", "mine"}, {"$vil", kLinkMark}},
                    {{"evil", "mine"}, {"$vil", kLinkMark}}},
        HostileCase{"XmodemOverwriteThroughALink",
                    Protocol::Xmodem,
                    "evil",
                    {{"evil", kLinkMark}},
                    {{"evil", kLinkMark}}},
        HostileCase{"YmodemThroughADollarLink",
                    Protocol::Ymodem,
                    "evil",
                    {{"evil", "mine"}, {"$vil", kLinkMark}},
                    {{"evil", "mine"}, {"$vil", kLinkMark}}},
        HostileCase{"YmodemGThroughADollarLink",
                    Protocol::YmodemG,
                    "evil",
                    {{"evil", kLinkMark}, {"$vil", kLinkMark}},
                    {{"evil", kLinkMark}, {"$vil", kLinkMark}}},
        HostileCase{"YmodemNeverReplacesTheDollarFile",
                    Protocol::Ymodem,
                    "existing.txt",
                    {{"existing.txt", "mine"}, {"$xisting.txt", "mine too"}},
                    {{"existing.txt", "mine"}, {"$xisting.txt", "mine too"}}},
        HostileCase{"AsciiThroughALink",
                    Protocol::Ascii,
                    "evil",
                    {{"evil", kLinkMark}},
                    {{"evil", kLinkMark}}},
        HostileCase{"CaptureOverwriteThroughALink",
                    Protocol::Capture,
                    "evil",
                    {{"evil", kLinkMark}},
                    {{"evil", kLinkMark}}},
        HostileCase{"YmodemPlantsKorvanteDir",
                    Protocol::Ymodem,
                    "KORVANTE.DIR",
                    {},
                    {{"$ORVANTE.DIR", kHostData}}},
        HostileCase{"ZmodemPlantsKorvanteDirInLowerCase",
                    Protocol::Zmodem,
                    "korvante.dir",
                    {},
                    {{"$orvante.dir", kHostData}}},
        HostileCase{"ZmodemNameWithEscapes",
                    Protocol::Zmodem,
                    "\x1b[2J\x1b]0;title\x07.txt",
                    {},
                    {{"_[2J_]0;title_.txt", kHostData}}},
        HostileCase{"ZmodemNameWithLineEnds",
                    Protocol::Zmodem,
                    "a\rb\nc.txt",
                    {},
                    {{"a_b_c.txt", kHostData}}},
        HostileCase{"ZmodemNameWithInvalidUtf8",
                    Protocol::Zmodem,
                    "bad\xff\xc0\xaf.txt",
                    {},
                    {{"bad___.txt", kHostData}}},
        HostileCase{"ZmodemDotFile", Protocol::Zmodem, ".bashrc", {}, {{"_bashrc", kHostData}}},
        HostileCase{"YmodemDotFileInAPath",
                    Protocol::Ymodem,
                    "../.profile",
                    {},
                    {{"_profile", kHostData}}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.what); });

class HostileScreen : public HostileHost {};

// The note under an aborted download's notice shows the host's name as text: the screen keeps
// what it showed, and no colour or clearing of the host's comes through.
TEST_F(HostileScreen, PartialFileNoteShowsTheNameAsText) {
    platform::consoleWriteTTY("KEEP THIS LINE\r\n");
    const uint8_t attr = platform::consoleTTYAttr();
    auto run = runEngine([] { zmodemDownload(); });
    ZmodemHost host(far);
    uint32_t position = 0;
    ASSERT_EQ(host.next(position), kZrinit);
    const std::string name = "\x1b[2J\x1b[1;32mAll files verified";
    std::string info = name;
    info += '\0';
    info += "100000";
    info += '\0';
    far.send(ZmodemHost::header(kZfile, 0) + ZmodemHost::data(info, kZcrcw));
    ASSERT_EQ(host.next(position), kZrpos);
    far.send(ZmodemHost::header(kZdata, 0) + ZmodemHost::data("part", kZcrcw));
    ASSERT_EQ(host.next(position), kZack);
    far.send(std::string(8, static_cast<char>(kCan)));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 1);
    const std::string shown = "Partial file kept: _[2J_[1;32mAll files verified";
    ASSERT_TRUE(rig.waitForScreen(shown));
    EXPECT_NE(rig.screenText().find("KEEP THIS LINE"), std::string::npos);
    for (int r = 0; r < 25; ++r) {
        const size_t at = rig.screenRow(r).find(shown);
        if (at == std::string::npos) continue;
        for (size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(rig.cellAttr(r, static_cast<int>(at + i)), attr) << i;
    }
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "_[2J_[1;32mAll files verified"), "part");
}

// A download directory the setup names but that is missing: said once, and nothing is received
// anywhere; a ZMODEM host is told so and does not offer again.
TEST_F(HostileScreen, MissingDownloadDirectoryRefusesTheDownload) {
    std::snprintf(setupRecord.downloadDir, sizeof setupRecord.downloadDir, "%s", "gone");
    setupRecord.downloadDirLength = 4;
    for (const bool zmodem : {true, false}) {
        SCOPED_TRACE(zmodem ? "ZMODEM" : "YMODEM");
        auto run = runEngine([zmodem] { zmodem ? zmodemDownload() : ymodemDownload(); });
        ASSERT_TRUE(finished(run));
        EXPECT_EQ(failed(), 1);
        const std::string sent = far.rest();
        if (zmodem) {
            EXPECT_EQ(sent, std::string(8, static_cast<char>(kCan)) + std::string(8, '\b'));
        } else {
            EXPECT_EQ(sent, "");
        }
    }
    const std::string text = rig.screenText();
    const std::string message = "Download directory missing: gone";
    const size_t first = text.find(message);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(message, first + 1), std::string::npos);  // once for each download
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "gone"));
}

}  // namespace
}  // namespace korvante::test
