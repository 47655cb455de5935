// The ZMODEM engines against lrzsz over a real pseudo-terminal, both directions: the program's
// port is the pty master, sz or rz runs on the slave. Every file must arrive byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "terminal/receive_thread.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"
#include "transfer/zmodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// The same n and salt give the same bytes on every run, because the output of mt19937 is fixed by
// the C++ standard, so a failure can be repeated. Each byte is the low 8 bits of one draw, so
// control bytes that ZMODEM has to escape turn up in the contents too.
std::string randomBytes(size_t n, unsigned salt) {
    std::mt19937 rng(salt);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Lower case: lrzsz turns an upper-case name into lower case on arrival.
std::string fileName(size_t size, size_t index) {
    // The index keeps two files of equal size apart: size 1025 at index 4 becomes "z1025_4.bin".
    return "z" + std::to_string(size) + "_" + std::to_string(index) + ".bin";
}

using Files = std::map<std::string, std::string>;

// Name -> length and CRC-32, so a failure names the files that differ without printing them.
std::map<std::string, std::string> summary(const Files& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : files) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
        out[name] = std::to_string(content.size()) + " bytes, CRC-32 " +
                    std::to_string(blockCrc32(bytes, content.size()));
    }
    return out;
}

// Looks at the top level of dir only and passes over subdirectories. Since every regular file
// there is listed, comparing the result with summary() fails on a missing, a changed and an
// unexpected file alike.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
    Files files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = Rig::readFile(e.path());
    return summary(files);
}

// The fixture swaps the port for a pty and keeps two directories: the program's current one and
// the peer's. A test puts files in one, runs an engine against sz or rz through receiveFromSz or
// sendToRz, then compares the other directory by filesIn and summary.
class ZmodemLrzsz : public EngineTest {
  protected:
    ZmodemLrzsz() {
        platform::portClose(portHandle);
        portHandle = 0;
        ok_ = platform::portOpen("pty", portHandle) == platform::kSerialOk;
        slave_ = platform::portPeerPath(portHandle);
        setPurgeWaitForTests(-1);
        lineMode(100);
        // The peer's directory and its log lie beside the current directory, not in it, so filesIn
        // never counts the log or the other side's files as arrivals.
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
        log_ = (rig.currentDir().parent_path() / "peer.log").string();
    }

    // GTEST_SKIP returns from SetUp and the test body does not run. Both programs are required
    // whichever direction the test uses.
    void SetUp() override {
        EngineTest::SetUp();
        for (const char* p : {"sz", "rz"})
            if (!programOnPath(p)) GTEST_SKIP() << p << " (lrzsz) is not installed";
    }

    std::unique_ptr<TerminalPeer> startPeer(const std::vector<std::string>& argv) {
        auto peer = std::make_unique<TerminalPeer>(argv, slave_, peerDir_.string(), log_);
        EXPECT_TRUE(peer->started()) << argv[0];
        return peer;
    }

    // Waits for both sides and expects both to have succeeded.
    void finish(std::future<void>& run, TerminalPeer& peer, bool expectOk = true) {
        // The engine is waited for first. If it hangs for 60 seconds the peer gets no further
        // wait, only a look at whether it has ended; otherwise it has 20 seconds to leave. The
        // ASSERT below returns from this function alone, so the calling test still goes on to its
        // own checks.
        const bool ended = finished(run, std::chrono::seconds(60));
        int code = -1;
        EXPECT_TRUE(peer.wait(
            ended ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(0), &code))
            << peer.log();
        ASSERT_TRUE(ended);
        if (expectOk) {
            EXPECT_EQ(code, 0) << peer.log();
            EXPECT_EQ(failed(), 0) << peer.log();
        }
    }

    // Files of the given sizes in dir; name -> contents.
    static std::map<std::string, std::string> makeFiles(const std::vector<size_t>& sizes,
                                                        const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = fileName(sizes[i], i);
            // The seed mixes size and index, so files in one batch differ in content: size 1025 at
            // index 4 gives 1025 * 5 + 4 = 5129.
            files[name] = randomBytes(sizes[i], static_cast<unsigned>(sizes[i] * 5 + i));
            Rig::writeFile(dir / name, files[name]);
        }
        return files;
    }

    // Builds the command as program, options, -vv, names: {"-r"} with {"part.bin"} becomes "sz -r
    // -vv part.bin". Plain names refer to files in the peer's directory. The peer may start before
    // the engine, as the pty holds what it writes until the port is read.
    void receiveFromSz(std::vector<std::string> argv, const std::vector<std::string>& names) {
        argv.insert(argv.begin(), "sz");
        argv.push_back("-vv");
        for (const auto& n : names) argv.push_back(n);
        auto peer = startPeer(argv);
        auto run = runEngine([] { zmodemReceive(); });
        finish(run, *peer);
    }

    // The engine gets full paths in the current directory, while rz gets no names on its command
    // line: it learns them from the sender. The lambda holds its own copy of the paths.
    void sendToRz(std::vector<std::string> argv, const std::vector<std::string>& names) {
        argv.insert(argv.begin(), "rz");
        argv.push_back("-vv");
        std::vector<std::string> paths;
        for (const auto& n : names) paths.push_back((rig.currentDir() / n).string());
        auto peer = startPeer(argv);
        auto run = runEngine([paths] { zmodemSend(paths); });
        finish(run, *peer);
    }

    std::string slave_;
    fs::path peerDir_;
    std::string log_;
};

// The name becomes the last part of the test's name, so it must be unique among the cases and hold
// only letters, digits and underscores. The peer options go to sz or rz, depending on oursSends.
struct BatchCase {
    const char* name;
    bool oursSends;
    std::vector<size_t> sizes;
    std::vector<std::string> peerOptions;
};

class ZmodemLrzszBatch : public ZmodemLrzsz, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ZmodemLrzszBatch, EveryFileArrivesIntact) {
    const BatchCase& c = GetParam();
    const fs::path from = c.oursSends ? rig.currentDir() : peerDir_;
    const fs::path to = c.oursSends ? peerDir_ : rig.currentDir();
    const auto files = makeFiles(c.sizes, from);
    std::vector<std::string> names;
    // The names come out in the map's order, not the order of the sizes: with kSizes, z1_1.bin
    // goes last, after z150001_5.bin, because '_' sorts after the digits.
    for (const auto& [name, content] : files) names.push_back(name);
    if (c.oursSends)
        sendToRz(c.peerOptions, names);
    else
        receiveFromSz(c.peerOptions, names);
    EXPECT_EQ(filesIn(to), summary(files));
}

// An empty file, a single byte, the lengths just below, at and just above a 1024-byte subpacket,
// and a long file that ends in a short piece: 150001 = 146 * 1024 + 497.
const std::vector<size_t> kSizes = {0, 1, 1023, 1024, 1025, 150001};

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, ZmodemLrzszBatch,
    ::testing::Values(BatchCase{"ReceiveOneFromSz", false, {1025}, {}},
                      BatchCase{"ReceiveBatchFromSz", false, kSizes, {}},
                      // Every control byte escaped, as a line that eats them needs.
                      BatchCase{"ReceiveBatchFromSzEscapingControls", false, kSizes, {"-e"}},
                      // Frames of 1024 bytes acknowledged one by one.
                      BatchCase{"ReceiveFromSzWithWindow", false, {1, 20000}, {"-w", "2048"}},
                      BatchCase{"ReceiveLargeFromSz", false, {4 * 1024 * 1024 + 7}, {}},
                      BatchCase{"SendOneToRz", true, {1024}, {}},
                      BatchCase{"SendBatchToRz", true, kSizes, {}},
                      BatchCase{"SendBatchToRzEscapingControls", true, {1, 1025, 20000}, {"-e"}},
                      BatchCase{"SendToRzWithWindow", true, {1, 20000}, {"-w", "2048"}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// The partial file is one this program left: the first download ends on a full disk.
TEST_F(ZmodemLrzsz, SzResumeContinuesThePartialFile) {
    const std::string content = randomBytes(50000, 7);
    Rig::writeFile(peerDir_ / "part.bin", content);
    {
        platform::setDiskSpaceForTests(20000);
        auto peer = startPeer({"sz", "-vv", "part.bin"});
        auto run = runEngine([] { zmodemReceive(); });
        ASSERT_TRUE(finished(run, std::chrono::seconds(60)));
        // sz may still be streaming past our abort: it is stopped, and what it had written
        // (its data, or its own cancel) is taken off the line before the next session.
        peer->wait(std::chrono::milliseconds(0));
        platform::InputQueueCount q{0, 0};
        while (platform::portGetInputQueueCount(portHandle, q) == platform::kSerialOk &&
               q.waiting != 0) {
            char discard[4096];
            uint16_t got = 0;
            if (platform::portRead(portHandle, discard, sizeof discard, got) !=
                    platform::kSerialOk ||
                got == 0)
                break;
        }
        platform::setDiskSpaceForTests(-1);
        ASSERT_EQ(failed(), 1);
        ASSERT_EQ(Rig::readFile(rig.currentDir() / "part.bin"), content.substr(0, 20000));
    }
    receiveFromSz({"-r"}, {"part.bin"});
    EXPECT_EQ(filesIn(rig.currentDir()), summary({{"part.bin", content}}));
    // Only the rest came over the line.
    EXPECT_EQ(transferLoad(transferState.byteCount), 30000u);
}

TEST_F(ZmodemLrzsz, OurSenderResumesWhereRzAsks) {
    const std::string content = randomBytes(50000, 8);
    Rig::writeFile(rig.currentDir() / "part.bin", content);
    Rig::writeFile(peerDir_ / "part.bin", content.substr(0, 20000));
    // Created before the transfer, because the status it has to catch appears while the engine
    // runs.
    ScreenLog screen;
    sendToRz({"-r"}, {"part.bin"});
    EXPECT_EQ(filesIn(peerDir_), summary({{"part.bin", content}}));
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Resuming"));
    // rz asks from a point of its own choosing at or below what it holds; only the rest came,
    // unless it asked again later on.
    const uint32_t sent = transferLoad(transferState.byteCount);
    // If rz asked from 19456, for example, 50000 - 19456 = 30544 bytes would be sent. A start at 0
    // would give 50000 and fail the upper limit below.
    EXPECT_GE(sent, 30000u);
    if (zmodemRecoveriesForTests() == 0) {
        EXPECT_LT(sent, 50000u);
    }
}

TEST_F(ZmodemLrzsz, HostPathIsCutToItsBaseName) {
    fs::create_directories(peerDir_ / "sub");
    const std::string content = randomBytes(3000, 9);
    Rig::writeFile(peerDir_ / "sub" / "deep.bin", content);
    // -f sends the name with its directory.
    receiveFromSz({"-f"}, {(peerDir_ / "sub" / "deep.bin").string()});
    // Had the directory been kept, deep.bin would lie below the top level, where filesIn does not
    // look, and the comparison would fail.
    EXPECT_EQ(filesIn(rig.currentDir()), summary({{"deep.bin", content}}));
}

TEST_F(ZmodemLrzsz, ExistingNameIsRenamedNotOverwritten) {
    const std::string content = randomBytes(3000, 10);
    Rig::writeFile(peerDir_ / "same.bin", content);
    Rig::writeFile(rig.currentDir() / "same.bin", "mine");
    receiveFromSz({}, {"same.bin"});
    // The first letter gives way to '$'. Both files are compared, so the test also fails if the
    // old one was touched.
    EXPECT_EQ(filesIn(rig.currentDir()), summary({{"same.bin", "mine"}, {"$ame.bin", content}}));
}

TEST_F(ZmodemLrzsz, UploadSendsEveryFileTheWildcardMatches) {
    fs::create_directories(rig.currentDir() / "out");
    const auto files = makeFiles({10, 2000, 0}, rig.currentDir() / "out");
    // A file in the same directory that the pattern must leave out; were it sent, the comparison
    // at the end would find one name too many.
    Rig::writeFile(rig.currentDir() / "out" / "other.txt", "not this one");
    // The answer to the file prompt is typed ahead: out\*.bin and Enter wait in the keyboard input
    // until zmodemSendBatch reads them.
    rig.typeKeys("out\\*.bin\r");
    auto peer = startPeer({"rz", "-q"});
    auto run = runEngine([] { zmodemSendBatch(); });
    finish(run, *peer);
    EXPECT_EQ(filesIn(peerDir_), summary(files));
}

// sz run by the host in the middle of a session: the receive thread sees its offer and downloads
// without a key pressed; the text before and after is shown, nothing of ZMODEM is.
TEST_F(ZmodemLrzsz, SzInTheSessionDownloadsByItselfAndTheTextAroundItIsShown) {
    const auto files = makeFiles({1025}, peerDir_);
    const std::string name = files.begin()->first;
    dcbSettings.readTimeout = 0;
    dcbSettings.timeoutMode = platform::kReadModeWait;
    // Both settings above have to be applied before the receive thread begins to read the port.
    applyDcb();
    startReceiveThread();
    // The && makes "after" appear only when sz has exited with 0. The name goes into the shell
    // line unquoted, which works because fileName uses only letters, digits, '_' and '.'.
    auto peer = startPeer(
        {"sh", "-c", "printf 'before\\r\\n'; sz -q " + name + " && printf 'after\\r\\n'"});
    // The result is kept and asserted only after the peer was waited for and the thread stopped,
    // so a failure here does not leave the receive thread running into the next test.
    const bool shown = rig.waitForScreen("after", std::chrono::seconds(60));
    int code = -1;
    EXPECT_TRUE(peer->wait(std::chrono::seconds(20), &code)) << peer->log();
    EXPECT_TRUE(stopReceiveThreadForTests());
    ASSERT_TRUE(shown) << peer->log();
    EXPECT_EQ(code, 0) << peer->log();
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(filesIn(rig.currentDir()), summary(files));
    EXPECT_TRUE(rig.waitForScreen("before"));
    EXPECT_TRUE(rig.waitForScreen("Transfer successful"));
    // The two pads before a hex header, the start of a hex header of type 0, and the sender's
    // closing bytes. The search is case-sensitive, and the file's own name contains none of them.
    for (const char* trace : {"**", "B00", "OO"}) {
        for (int r = 0; r < 25; ++r)
            EXPECT_EQ(rig.screenRow(r).find(trace), std::string::npos) << trace << " on row " << r;
    }
}

// No peer is started, since nothing may go out on the line. Leaving the prompt must neither open
// the status window nor count as a failed transfer.
TEST_F(ZmodemLrzsz, UploadEscapedAtThePromptDoesNothing) {
    rig.typeKeys("\x1b");
    auto run = runEngine([] { zmodemSendBatch(); });
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(statusWindowOpenings(), 0);
    EXPECT_EQ(failed(), 0);
}

// A line between the program and lrzsz that changes one byte in every `every` bytes going one
// way: the program's pty on one side, a second pty whose master lrzsz runs on at the other.
class DamagingLine {
  public:
    // What the program sends is read from ours_, written to theirs_ and reaches lrzsz through
    // master_; replies take the same way back. With damageOurs set, the bytes the program sends
    // are damaged, otherwise those lrzsz sends.
    DamagingLine(const std::string& ourSlave, size_t every, bool damageOurs)
        : every_(every), damageOurs_(damageOurs) {
        ours_ = ::open(ourSlave.c_str(), O_RDWR | O_NOCTTY);
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        // The slave can be opened only after unlockpt. O_NOCTTY keeps it from becoming the test
        // process's controlling terminal.
        theirs_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        // Raw mode on both slaves: otherwise the terminal driver would echo bytes, translate line
        // ends and act on control characters, changing the stream beyond the damage that is
        // counted.
        for (int fd : {ours_, theirs_}) {
            termios t{};
            if (fd < 0 || ::tcgetattr(fd, &t) != 0) return;
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        // Started last, because run() uses the descriptors without a lock.
        relay_ = std::thread([this] { run(); });
    }
    // The thread must be joined before the descriptors are closed, or it could read a closed one,
    // or one reused for something else.
    ~DamagingLine() {
        stop_ = true;
        if (relay_.joinable()) relay_.join();
        for (int fd : {ours_, theirs_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return relay_.joinable(); }
    // The pty master lrzsz runs on; the caller's TerminalPeer takes it over.
    int takePeerFd() { return std::exchange(master_, -1); }
    size_t damaged() const { return damaged_; }

  private:
    void run() {
        char buf[4096];
        size_t counts[2] = {0, 0};
        while (!stop_) {
            pollfd p[2] = {{ours_, POLLIN, 0}, {theirs_, POLLIN, 0}};
            // The 20 ms limit lets the loop notice stop_ on an idle line.
            if (::poll(p, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & POLLIN)) continue;
                const ssize_t n = ::read(p[side].fd, buf, sizeof buf);
                if (n <= 0) continue;
                // Side 0 carries what the program sent, side 1 what lrzsz sent; the test is true
                // for just one of them.
                if ((side == 0) == damageOurs_) {
                    for (ssize_t i = 0; i < n; ++i) {
                        // The count runs on across reads, so the spacing does not depend on how
                        // the data is cut up: with every_ at 40000, bytes 40000, 80000 and 120000
                        // are hit. Flipping one bit guarantees that the byte changes, as 'B'
                        // (0x42) to 'F' (0x46).
                        if (++counts[side] % every_ == 0) {
                            buf[i] = static_cast<char>(buf[i] ^ 0x04);
                            ++damaged_;
                        }
                    }
                }
                const int to = side == 0 ? theirs_ : ours_;
                // A write may take only part of the buffer, so the rest is offered again.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(to, buf + done, n - done);
                    if (w <= 0) break;
                    done += w;
                }
            }
        }
    }

    size_t every_;
    bool damageOurs_;
    int ours_ = -1;
    int master_ = -1;
    int theirs_ = -1;
    std::atomic<bool> stop_{false};
    // Atomic because the test reads it while the relay thread may still be counting.
    std::atomic<size_t> damaged_{0};
    std::thread relay_;
};

// Through a line that damages about one subpacket in forty, every file still arrives whole.
TEST_F(ZmodemLrzsz, DamagedLineIsRecoveredByRepositioning) {
    for (const bool oursSends : {false, true}) {
        SCOPED_TRACE(oursSends ? "to rz" : "from sz");
        // Both directories are emptied between the passes: leftovers would appear in the
        // comparison, and an existing name would make the receiver rename the new file.
        fs::remove_all(peerDir_);
        fs::create_directories(peerDir_);
        for (const auto& e : fs::directory_iterator(rig.currentDir())) fs::remove_all(e.path());
        const fs::path from = oursSends ? rig.currentDir() : peerDir_;
        const fs::path to = oursSends ? peerDir_ : rig.currentDir();
        const auto files = makeFiles({150001, 5000}, from);
        // The damage goes in the direction of the file data: the program's bytes when it sends,
        // those of sz when it receives.
        DamagingLine damage(slave_, 40000, oursSends);
        ASSERT_TRUE(damage.ok());
        std::vector<std::string> argv = {oursSends ? "rz" : "sz", "-q"};
        std::vector<std::string> paths;
        for (const auto& [name, content] : files) {
            if (!oursSends) argv.push_back(name);
            paths.push_back((rig.currentDir() / name).string());
        }
        // Declared after the line, so it is destroyed before it, while the relay still runs.
        TerminalPeer peer(argv, damage.takePeerFd(), peerDir_.string(), log_);
        ASSERT_TRUE(peer.started());
        ScreenLog screen;
        auto run = oursSends ? runEngine([paths] { zmodemSend(paths); })
                             : runEngine([] { zmodemReceive(); });
        finish(run, peer);
        EXPECT_EQ(filesIn(to), summary(files));
        // The contents alone are 155001 bytes, enough to pass 40000 three times; headers, escapes
        // and repeats only add to that.
        EXPECT_GE(damage.damaged(), 3u);
        EXPECT_GE(zmodemRecoveriesForTests(), 1);
        // The window counts the errors where other protocols count blocks, and gives each
        // file's rate.
        EXPECT_TRUE(screen.saw(ScreenLog::BlockLabel, "Errors:"));
        const auto counts = screen.seen(ScreenLog::Block);
        EXPECT_TRUE(std::any_of(counts.begin(), counts.end(),
                                [](const std::string& c) { return c != "0"; }));
        const auto states = screen.seen(ScreenLog::Status);
        const char* verb = oursSends ? "Sent " : "Received ";
        // Looks for a status that begins with the verb and ends in " cps". The length check comes
        // first because a text shorter than four characters would make the start passed to substr
        // wrap around.
        EXPECT_TRUE(std::any_of(states.begin(), states.end(), [verb](const std::string& t) {
            return t.rfind(verb, 0) == 0 && t.size() > 4 && t.substr(t.size() - 4) == " cps";
        })) << ::testing::PrintToString(states);
    }
}

}  // namespace
}  // namespace korvante::test
