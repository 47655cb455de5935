// The XMODEM and YMODEM engines against lrzsz over a real pseudo-terminal, both directions: the
// program's port is the pty master, the lrzsz program runs on the slave. XMODEM files must
// arrive as sent up to the padding the protocol forces; YMODEM files byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/concat.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"
#include "transfer/ymodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

enum class Protocol { XmodemChecksum, XmodemCrc, Xmodem1K, Ymodem, YmodemG };

struct InteropCase {
    Protocol protocol;
    bool oursSends;
    std::vector<size_t> sizes;  // one file for XMODEM, a batch for YMODEM
};

constexpr size_t kMegPlus7 = 1024 * 1024 + 7;

std::string randomBytes(size_t n, unsigned salt) {
    std::mt19937 rng(salt);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string fileName(size_t size, size_t index) {
    // Lower case: lrzsz turns an upper-case name into lower case on arrival.
    return concat("f", std::to_string(size), "_", std::to_string(index), ".bin");
}

bool isXmodem(Protocol p) {
    return p == Protocol::XmodemChecksum || p == Protocol::XmodemCrc || p == Protocol::Xmodem1K;
}

// Reads `count` bytes from fd, waiting at most `limit` in all.
std::string readFd(int fd, size_t count, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) == 1) got += c;
    }
    return got;
}

class LrzszInterop : public EngineTest, public ::testing::WithParamInterface<InteropCase> {
  protected:
    LrzszInterop() {
        platform::portClose(portHandle);
        portHandle = 0;
        ok_ = platform::portOpen("pty", portHandle) == platform::kSerialOk;
        slave_ = platform::portPeerPath(portHandle);
        // The real pauses and the framings' read timeouts: 3 s receiving, 1 s sending.
        setPurgeWaitForTests(-1);
        lineMode(GetParam().oursSends ? 100 : 300);
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
        log_ = (rig.currentDir().parent_path() / "peer.log").string();
    }

    void SetUp() override {
        EngineTest::SetUp();
        for (const char* p : {"sx", "rx", "sb", "rb"}) {
            if (!programOnPath(p)) GTEST_SKIP() << p << " (lrzsz) is not installed";
        }
    }

    std::unique_ptr<TerminalPeer> startPeer(const std::vector<std::string>& argv) {
        auto peer = std::make_unique<TerminalPeer>(argv, slave_, peerDir_.string(), log_);
        EXPECT_TRUE(peer->started()) << argv[0];
        return peer;
    }

    // Waits for both sides; the program's side first, since lrzsz ends when it has answered.
    void finish(std::future<void>& run, TerminalPeer* peer) {
        const bool ended = finished(run, std::chrono::seconds(120));
        if (peer) {
            int code = -1;
            EXPECT_TRUE(peer->wait(
                ended ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(0), &code))
                << peer->log();
            EXPECT_EQ(code, 0) << peer->log();
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(failed(), 0) << (peer ? peer->log() : "");
    }

    // XMODEM: the bytes sent, then only padding, less than one block of it.
    static void expectSameUpToPadding(const std::string& got, const std::string& sent) {
        ASSERT_GE(got.size(), sent.size());
        EXPECT_TRUE(got.compare(0, sent.size(), sent) == 0) << "data differs";
        const std::string tail = got.substr(sent.size());
        EXPECT_LT(tail.size(), 1024u);
        EXPECT_EQ(tail, std::string(tail.size(), static_cast<char>(kPadByte)));
    }

    void sendWithXmodem(const InteropCase& c) {
        const size_t size = c.sizes[0];
        const std::string content = randomBytes(size, static_cast<unsigned>(size));
        const std::string name = fileName(size, 0);
        Rig::writeFile(rig.currentDir() / name, content);
        transferStore(transferState.uploading, 1);
        transferStore(transferState.oneKBlocks, c.protocol == Protocol::Xmodem1K ? 1 : 0);
        rig.typeKeys(name + "\r");
        ScreenLog screen;
        auto run = runEngine([] { xmodemTransfer(); });
        if (size == 0) {
            // Nothing at all is sent for an empty file, so a receiver would only time out.
            finish(run, nullptr);
            return;
        }
        // The sender purges the line before it waits; a start sent earlier would be lost.
        ASSERT_TRUE(rig.waitForScreen("Waiting for \"C\"", std::chrono::seconds(10)));
        std::vector<std::string> argv = {"rx", "-q"};
        if (c.protocol != Protocol::XmodemChecksum) argv.push_back("-c");
        argv.push_back(name);
        auto peer = startPeer(argv);
        finish(run, peer.get());
        expectSameUpToPadding(Rig::readFile(peerDir_ / name), content);
        EXPECT_EQ(screen.seen(ScreenLog::Mode).back(),
                  c.protocol == Protocol::XmodemChecksum ? "Checksum" : "CRC");
    }

    void receiveWithXmodem(const InteropCase& c) {
        const size_t size = c.sizes[0];
        const std::string content = randomBytes(size, static_cast<unsigned>(size) + 1);
        const std::string name = fileName(size, 0);
        Rig::writeFile(peerDir_ / name, content);
        transferStore(transferState.uploading, 0);
        transferStore(transferState.oneKBlocks, c.protocol == Protocol::Xmodem1K ? 1 : 0);
        rig.typeKeys(name + "\r");
        ScreenLog screen;
        std::vector<std::string> argv = {"sx", "-q"};
        if (c.protocol == Protocol::Xmodem1K) argv.push_back("-k");
        argv.push_back(name);
        std::unique_ptr<TerminalPeer> peer;
        std::future<void> run;
        if (c.protocol == Protocol::XmodemChecksum) {
            // A sender that never answers "C": the receiver falls back to checksums after its
            // three rounds. The test takes the three "C"s off the line itself (with short
            // timeouts, so the rounds pass quickly), then lets sx see the NAK.
            lineMode(10);
            run = runEngine([] { xmodemTransfer(); });
            const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            const std::string starts = readFd(fd, 3, std::chrono::seconds(10));
            ::close(fd);
            ASSERT_EQ(starts, "CCC");
            peer = startPeer(argv);
            // (An empty file may be over, and its window gone, by the time the test looks.)
            ASSERT_TRUE(waitUntil([&] { return screen.saw(ScreenLog::Mode, "Checksum"); },
                                  std::chrono::seconds(10)));
            lineMode(300);
        } else {
            peer = startPeer(argv);
            run = runEngine([] { xmodemTransfer(); });
        }
        finish(run, peer.get());
        expectSameUpToPadding(Rig::readFile(rig.currentDir() / name), content);
        EXPECT_EQ(screen.seen(ScreenLog::Mode).back(),
                  c.protocol == Protocol::XmodemChecksum ? "Checksum" : "CRC");
    }

    // Three files of the batch, written in `dir`; returns name -> contents.
    std::map<std::string, std::string> batchFiles(const InteropCase& c, const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string name = fileName(c.sizes[i], i);
            files[name] = randomBytes(c.sizes[i], static_cast<unsigned>(c.sizes[i] * 3 + i));
            Rig::writeFile(dir / name, files[name]);
        }
        return files;
    }

    static std::map<std::string, std::string> filesIn(const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files[e.path().filename().string()] = Rig::readFile(e.path());
        return files;
    }

    void sendBatch(const InteropCase& c) {
        const auto files = batchFiles(c, rig.currentDir());
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.batchSending, 1);
        rig.typeKeys("*.bin\r");
        auto run = runEngine([] { ymodemSendBatch(); });
        auto peer = startPeer({"rb", "-q"});
        finish(run, peer.get());
        EXPECT_EQ(filesIn(peerDir_), files);
    }

    void receiveBatch(const InteropCase& c) {
        const auto files = batchFiles(c, peerDir_);
        const bool g = c.protocol == Protocol::YmodemG;
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.streaming, g ? 1 : 0);
        transferStore(transferState.startChar, g ? 'G' : 'C');
        std::vector<std::string> argv = {"sb", "-q"};
        for (const auto& [name, content] : files) argv.push_back(name);
        auto peer = startPeer(argv);
        auto run = runEngine([] { ymodemReceive(); });
        finish(run, peer.get());
        EXPECT_EQ(filesIn(rig.currentDir()), files);
    }

    std::string slave_;
    fs::path peerDir_;
    std::string log_;
};

TEST_P(LrzszInterop, FileArrivesIntact) {
    const InteropCase& c = GetParam();
    if (isXmodem(c.protocol)) {
        if (c.oursSends)
            sendWithXmodem(c);
        else
            receiveWithXmodem(c);
    } else if (c.oursSends) {
        sendBatch(c);
    } else {
        receiveBatch(c);
    }
}

std::vector<InteropCase> interopCases() {
    const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, kMegPlus7};
    const std::vector<std::vector<size_t>> batches = {
        {0, 1, 127}, {128, 129, 1023}, {1024, 1025, kMegPlus7}};
    std::vector<InteropCase> cases;
    for (Protocol p : {Protocol::XmodemChecksum, Protocol::XmodemCrc, Protocol::Xmodem1K})
        for (bool send : {true, false})
            for (size_t s : sizes) cases.push_back({p, send, {s}});
    for (const auto& b : batches) {
        cases.push_back({Protocol::Ymodem, true, b});
        cases.push_back({Protocol::Ymodem, false, b});
        // lrzsz sends YMODEM-G when asked with "G", but its receiver never asks for it.
        cases.push_back({Protocol::YmodemG, false, b});
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<InteropCase>& info) {
    static const char* const kNames[] = {"XmodemChecksum", "XmodemCrc", "Xmodem1K", "Ymodem",
                                         "YmodemG"};
    const InteropCase& c = info.param;
    std::string name = kNames[static_cast<int>(c.protocol)];
    name += c.oursSends ? "_SendTo" : "_ReceiveFrom";
    name += isXmodem(c.protocol) ? (c.oursSends ? "Rx" : "Sx") : (c.oursSends ? "Rb" : "Sb");
    for (size_t s : c.sizes) name += concat("_", std::to_string(s));
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, LrzszInterop, ::testing::ValuesIn(interopCases()), caseName);

}  // namespace
}  // namespace korvante::test
