// XMODEM-1K and YMODEM over the built-in modem to lrzsz behind a telnet host on loopback, both
// ways, with files holding every byte value: telnet's IAC, CR NUL and CR LF rules must leave
// every one of them as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/concat.h"
#include "support/net_peer.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"
#include "transfer/ymodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Random bytes after every value and the sequences telnet treats specially.
std::string awkwardBytes(size_t n, unsigned salt) {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    // The explicit length 16 keeps the NUL bytes: without it the string would end at the first
    // one, after four bytes. Change it along with the literal.
    s += std::string("\xFF\xFF\xFF\r\0\r\n\r\r\0\0\xFF\xFB\x01\xFF\xFA", 16);
    std::mt19937 rng(salt);
    while (s.size() < n) s.push_back(static_cast<char>(rng() & 0xFF));
    // The pieces above come to 256 + 16 = 272 bytes, so n = 300 gets 28 random bytes after them.
    // An n below 272 is met by cutting the special sequences short here.
    s.resize(n);
    return s;
}

struct ModemCase {
    bool ymodem;  // else XMODEM-1K
    bool oursSends;
};

// Replaces the fixture's port with the modem, so each test first dials a host that runs an lrzsz
// program in peerDir_, then lets the engine transfer over the same port.
class ModemTransfer : public EngineTest, public ::testing::WithParamInterface<ModemCase> {
  protected:
    ModemTransfer() {
        platform::portClose(portHandle);
        portHandle = 0;
        ok_ = platform::portOpen("modem", portHandle) == platform::kSerialOk;
        setPurgeWaitForTests(-1);
        lineMode(GetParam().oursSends ? 100 : 300);
        // A sibling of the program's directory: both ends use the same file names, so sharing one
        // directory would let a file pass as arrived without being sent.
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
    }

    void SetUp() override {
        EngineTest::SetUp();
        if (!NetPeer::available()) GTEST_SKIP() << "python3 is not installed";
        for (const char* p : {"sx", "rx", "sb", "rb"})
            if (!programOnPath(p)) GTEST_SKIP() << p << " (lrzsz) is not installed";
    }

    // The length goes out as 16 bits, so bytes must stay below 65536; the callers pass short
    // command lines.
    void write(std::string_view bytes) {
        uint16_t written = 0;
        platform::portWrite(portHandle, bytes.data(), static_cast<uint16_t>(bytes.size()), written);
    }
    // Reads the port until text has come; false at the deadline.
    bool readUntil(std::string_view text) {
        std::string got;
        const auto deadline = platform::SerialClock::now() + 10s;
        // Text split over two reads is still found, because got keeps everything. Whatever follows
        // the text in the same read is dropped with got, so later readers of the port never see
        // it.
        while (got.find(text) == std::string::npos && platform::SerialClock::now() < deadline) {
            char buf[64];
            uint16_t n = 0;
            platform::portRead(portHandle, buf, sizeof buf, n);
            got.append(buf, n);
        }
        return got.find(text) != std::string::npos;
    }

    std::unique_ptr<NetPeer> startHost(std::vector<std::string> command) {
        // The command goes last, so its own options such as "-q" follow "--exec".
        std::vector<std::string> args = {"--dir", peerDir_.string(), "--exec"};
        args.insert(args.end(), command.begin(), command.end());
        auto host = std::make_unique<NetPeer>(args);
        EXPECT_TRUE(host->started());
        return host;
    }
    // The port number comes from the host, so the host must be started before this line can be
    // built.
    std::string dialLine(const NetPeer& host) {
        return concat("ATDT 127.0.0.1:", std::to_string(host.port()), "\r");
    }
    // Dials in command mode and waits for the connection.
    void dial(const NetPeer& host) {
        write(dialLine(host));
        ASSERT_TRUE(readUntil("CONNECT 9600\r\n"));
    }

    void finish(std::future<void>& run, NetPeer& host) {
        // A timeout returns here, before failed() is read for a transfer that is still running.
        ASSERT_TRUE(finished(run, 120s)) << host.log();
        EXPECT_EQ(failed(), 0) << host.log();
    }

    // Keyed by name, so the order of the directory listing does not matter, and comparing with the
    // batch also catches a missing or extra file.
    static std::map<std::string, std::string> filesIn(const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files[e.path().filename().string()] = Rig::readFile(e.path());
        return files;
    }
    // Waits until the host's command has written all of a file.
    bool waitForFile(const fs::path& p, size_t size) {
        return waitUntil(
            [&] {
                std::error_code ec;
                // At least, not exactly, the size: an XMODEM file can be longer than what was
                // sent, by its padding.
                return fs::exists(p, ec) && fs::file_size(p, ec) >= size;
            },
            20s);
    }

    fs::path peerDir_;
};

TEST_P(ModemTransfer, EveryByteValueArrivesIntact) {
    const ModemCase c = GetParam();
    const std::map<std::string, std::string> batch = {
        {"one.bin", awkwardBytes(300, 1)},
        {"big.bin", awkwardBytes(150 * 1024 + 7, 2)},
    };
    const auto& [xname, xcontent] = *batch.begin();  // "big.bin" for XMODEM
    transferStore(transferState.oneKBlocks, 1);
    if (!c.ymodem && c.oursSends) {
        Rig::writeFile(rig.currentDir() / xname, xcontent);
        transferStore(transferState.uploading, 1);
        rig.typeKeys(xname + "\r");
        // Quiet modem: once the sender waits for "C", the dial's only answer is the host's.
        write("ATE0Q1\r");
        ScreenLog screen;
        auto host = startHost({"rx", "-q", "-c", xname});
        auto run = runEngine([] { xmodemTransfer(); });
        // Unlike the other branches, the engine starts before the call is made, so the "C" from rx
        // cannot come before the sender waits for it.
        ASSERT_TRUE(rig.waitForScreen("Waiting for \"C\"", 10s));
        write(dialLine(*host));
        finish(run, *host);
        const fs::path got = peerDir_ / xname;
        // The end of our transfer does not mean that rx has written its file out, hence the wait
        // before reading.
        ASSERT_TRUE(waitForFile(got, xcontent.size()));
        const std::string arrived = Rig::readFile(got);
        // Must hold before the substr below, which throws when its start lies past the end.
        ASSERT_GE(arrived.size(), xcontent.size());
        EXPECT_TRUE(arrived.compare(0, xcontent.size(), xcontent) == 0);
        // Beyond the content only pad bytes may follow; with no padding both strings are empty and
        // equal.
        EXPECT_EQ(arrived.substr(xcontent.size()),
                  std::string(arrived.size() - xcontent.size(), static_cast<char>(kPadByte)));
    } else if (!c.ymodem) {
        Rig::writeFile(peerDir_ / xname, xcontent);
        transferStore(transferState.uploading, 0);
        rig.typeKeys(xname + "\r");
        auto host = startHost({"sx", "-q", "-k", xname});
        // The call can come first here, since an XMODEM sender waits for the receiver to ask for
        // the first block.
        dial(*host);
        auto run = runEngine([] { xmodemTransfer(); });
        finish(run, *host);
        const std::string arrived = Rig::readFile(rig.currentDir() / xname);
        ASSERT_GE(arrived.size(), xcontent.size());
        // Only the start is compared, because XMODEM carries no file length and padding may remain
        // at the end.
        EXPECT_TRUE(arrived.compare(0, xcontent.size(), xcontent) == 0);
    } else if (c.oursSends) {
        for (const auto& [name, content] : batch) Rig::writeFile(rig.currentDir() / name, content);
        transferStore(transferState.batchSending, 1);
        // The pattern has to match both files of the batch, and nothing else may match it, or the
        // comparison of directories fails.
        rig.typeKeys("*.bin\r");
        auto host = startHost({"rb", "-q"});
        dial(*host);
        auto run = runEngine([] { ymodemSendBatch(); });
        finish(run, *host);
        // Both files must be complete before the directory is read as a whole, or a half-written
        // one would count as a difference.
        for (const auto& [name, content] : batch)
            ASSERT_TRUE(waitForFile(peerDir_ / name, content.size())) << name;
        EXPECT_EQ(filesIn(peerDir_), batch);
    } else {
        for (const auto& [name, content] : batch) Rig::writeFile(peerDir_ / name, content);
        std::vector<std::string> command = {"sb", "-q"};
        for (const auto& [name, content] : batch) command.push_back(name);
        auto host = startHost(command);
        dial(*host);
        transferStore(transferState.startChar, 'C');
        auto run = runEngine([] { ymodemReceive(); });
        finish(run, *host);
        // Exact equality, unlike XMODEM: YMODEM sends each file's length, so the padding of the
        // last block must be gone.
        EXPECT_EQ(filesIn(rig.currentDir()), batch);
    }
}

std::string caseName(const ::testing::TestParamInfo<ModemCase>& info) {
    // Test names must be unique and hold only letters, digits and underscores; {false, true} gives
    // "Xmodem1K_Send".
    return std::string(info.param.ymodem ? "Ymodem" : "Xmodem1K") +
           (info.param.oursSends ? "_Send" : "_Receive");
}

INSTANTIATE_TEST_SUITE_P(OverTelnet, ModemTransfer,
                         ::testing::Values(ModemCase{false, true}, ModemCase{false, false},
                                           ModemCase{true, true}, ModemCase{true, false}),
                         caseName);

}  // namespace
}  // namespace korvante::test
