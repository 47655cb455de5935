// Every protocol through a noisy line (the line simulator between the program's port and lrzsz
// on a pseudo-terminal, or for CompuServe B the test's own B host on a second loopback): a file
// either arrives identical or the transfer reports failure, never a success with wrong bytes; a
// clean line always delivers, a cut line always fails, and a disk that fills during a download
// leaves the file with what fitted and says so. One row per protocol, direction, line and size,
// so more protocols are more rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/background_threads.h"
#include "platform/system/files.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "support/b_host.h"
#include "support/concat.h"
#include "support/line_simulator.h"
#include "transfer/cis_b.h"
#include "transfer/engine_fixture.h"
#include "transfer/terminal_peer.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// B: plain CompuServe B (checksum, 511-byte packets, one in flight); QuickB: after the "+"
// exchange (CRC, 1024-byte packets, two in flight).
enum class Protocol { Xmodem, Xmodem1K, Ymodem, YmodemG, Zmodem, B, QuickB };
// DiskFull: a clean line, and room on the disk for only kDiskRoom bytes of the download.
enum class Line { Clean, Noisy, Cut, DiskFull };

constexpr int64_t kDiskRoom = 3000;

struct NoisyCase {
    Protocol protocol;
    bool oursSends;
    Line line;
    size_t size;
};

// The faults of each kind of line, the same both ways; a cut line stops after a few blocks.
// Plain B's one-byte checksum cannot see every fault of that line: it misses one dropped or
// doubled byte in 256, two flipped bits in a packet that cancel out, and a DLE or ETX made or
// unmade by a flip, so ~4% of its 20000-byte transfers there arrive wrong with both ends content
// (two bit flips in one packet 104 bytes apart, say); its noisy line flips single bits only, at
// least a packet apart. Quick B's CRC takes the full line.
LineFaults faultsOf(Protocol p, Line line) {
    LineFaults f;
    if (line == Line::Noisy) {
        f.corrupt = 1.0 / 4000;
        f.duplicate = p == Protocol::B ? 0 : 1.0 / 8000;
        f.drop = p == Protocol::B ? 0 : 1.0 / 20000;
        f.delay = 1.0 / 2000;
        if (p == Protocol::B) f.spacing = 1100;
    } else if (line == Line::Cut) {
        f.cutAfter = 3000;
    }
    return f;
}

std::string randomBytes(size_t n, unsigned salt) {
    std::mt19937 rng(salt);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The generator's start of a row; KORVANTE_NOISY_SEED gives another, to try a row on other
// faults (a loop over it finds what one start cannot).
uint32_t seedOf(const NoisyCase& c) {
    const char* e = std::getenv("KORVANTE_NOISY_SEED");
    return e ? static_cast<uint32_t>(std::atoi(e)) : static_cast<uint32_t>(1234 + c.size);
}

bool isXmodem(Protocol p) {
    return p == Protocol::Xmodem || p == Protocol::Xmodem1K;
}

bool isB(Protocol p) {
    return p == Protocol::B || p == Protocol::QuickB;
}

// The B engine's texts at the status line (trimmed as the screen log keeps them).
constexpr std::string_view kBComplete = "Transfer Complete";
constexpr std::string_view kBDiskWriteError = "Disk write error";

class NoisyLine : public EngineTest, public ::testing::WithParamInterface<NoisyCase> {
  protected:
    NoisyLine() {
        // Short timeouts on the program's side, shortest on a cut line, so that it is given up
        // in seconds (a receiver waits a hundred silent reads for each of ten failed blocks);
        // lrzsz answers at once or not at all.
        lineMode(GetParam().oursSends ? (GetParam().line == Line::Cut ? 20 : 100)
                                      : (GetParam().line == Line::Cut ? 2 : 10));
        setPurgeWaitForTests(100);
        peerDir_ = rig.currentDir().parent_path() / "peer";
        fs::create_directories(peerDir_);
        log_ = (rig.currentDir().parent_path() / "peer.log").string();
    }

    void SetUp() override {
        EngineTest::SetUp();
        const NoisyCase& c = GetParam();
        if (isB(c.protocol)) {
            // The host plays the far end of COM2's loopback; the relay joins the two.
            line_ =
                std::make_unique<LineSimulator>(rig.port(1), "rig2", faultsOf(c.protocol, c.line),
                                                faultsOf(c.protocol, c.line), seedOf(c));
            ASSERT_TRUE(line_->started());
            screens_ = std::make_unique<ScreenLog>();
            if (c.line == Line::DiskFull) platform::setDiskSpaceForTests(kDiskRoom);
            return;
        }
        for (const char* p : {"sx", "rx", "sb", "rb", "sz", "rz"})
            if (!programOnPath(p)) GTEST_SKIP() << p << " (lrzsz) is not installed";
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave_ = ::ptsname(master);
        // Raw from the start: bytes sent before lrzsz sets its own mode must not be echoed.
        slaveFd_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slaveFd_, 0);
        termios t{};
        ::tcgetattr(slaveFd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slaveFd_, TCSANOW, &t);
        line_ = std::make_unique<LineSimulator>(rig.port(1), master, faultsOf(c.protocol, c.line),
                                                faultsOf(c.protocol, c.line), seedOf(c));
        ASSERT_TRUE(line_->started());
        if (c.line == Line::DiskFull) {
            screens_ = std::make_unique<ScreenLog>();
            platform::setDiskSpaceForTests(kDiskRoom);
        }
    }
    void TearDown() override {
        setBReadRoundsForTests(100);
        platform::setDiskSpaceForTests(-1);
        screens_.reset();
        peer_.reset();
        line_.reset();
        if (slaveFd_ >= 0) ::close(slaveFd_);
    }

    void startPeer(const std::vector<std::string>& argv) {
        peer_ = std::make_unique<TerminalPeer>(argv, slave_, peerDir_.string(), log_);
        ASSERT_TRUE(peer_->started()) << argv[0];
    }

    // The outcome as the table needs it: ended in time, and the file as it arrived.
    void check(std::future<void>& run, const fs::path& arrived, const std::string& sent,
               const std::string& detail = {}) {
        ASSERT_TRUE(finished(run, std::chrono::seconds(90))) << "transfer never ended";
        const NoisyCase& c = GetParam();
        // A B session that ended before a transfer began (a spoilt byte where the host's first
        // packet belongs) reports nothing: only "Transfer Complete" is a success.
        const bool success =
            failed() == 0 && (!isB(c.protocol) || screens_->saw(ScreenLog::Status, kBComplete));
        SCOPED_TRACE(detail);
        const LineCounts a = line_->toPeerCounts(), b = line_->toProgramCounts();
        SCOPED_TRACE(concat("faults to the peer: ", std::to_string(a.corrupted), " corrupted, ",
                            std::to_string(a.dropped), " dropped, ", std::to_string(a.duplicated),
                            " doubled; to the program: ", std::to_string(b.corrupted), ", ",
                            std::to_string(b.dropped), ", ", std::to_string(b.duplicated)));
        if (c.line == Line::Clean) {
            EXPECT_TRUE(success) << (peer_ ? peer_->log() : "");
        }
        if (c.line == Line::Cut) {
            EXPECT_FALSE(success);
        }
        if (c.line == Line::DiskFull) {
            // The file keeps every byte the disk took, closed, and the user is told.
            EXPECT_FALSE(success);
            ASSERT_TRUE(fs::exists(arrived));
            EXPECT_EQ(Rig::readFile(arrived), sent.substr(0, kDiskRoom));
            const auto statuses = screens_->seen(ScreenLog::Status);
            EXPECT_FALSE(statuses.empty());
            if (!statuses.empty()) {
                EXPECT_EQ(statuses.back(), isB(c.protocol) ? kBDiskWriteError : kDiskFullText);
            }
            return;
        }
        if (!success) return;
        // lrzsz writes the file out as it exits, which comes after its last reply.
        if (c.oursSends && peer_) peer_->wait(std::chrono::seconds(30));
        const std::string got = fs::exists(arrived) ? Rig::readFile(arrived) : "";
        // A success must have delivered the file: XMODEM may add padding of less than a block.
        ASSERT_GE(got.size(), sent.size());
        size_t same = 0;
        while (same < sent.size() && got[same] == sent[same]) ++same;
        EXPECT_EQ(same, sent.size()) << "a success with wrong bytes from byte " << same;
        if (isXmodem(c.protocol)) {
            const std::string tail = got.substr(sent.size());
            EXPECT_LT(tail.size(), 1024u);
            EXPECT_EQ(tail, std::string(tail.size(), static_cast<char>(kPadByte)));
        } else {
            EXPECT_EQ(got.size(), sent.size());
        }
    }

    void runXmodem(const NoisyCase& c) {
        const std::string content = randomBytes(c.size, static_cast<unsigned>(c.size));
        const std::string name = concat("f", std::to_string(c.size), ".bin");
        transferStore(transferState.oneKBlocks, c.protocol == Protocol::Xmodem1K ? 1 : 0);
        transferStore(transferState.uploading, c.oursSends ? 1 : 0);
        std::vector<std::string> argv = {c.oursSends ? "rx" : "sx", "-q"};
        if (c.oursSends) argv.push_back("-c");
        if (!c.oursSends && c.protocol == Protocol::Xmodem1K) argv.push_back("-k");
        argv.push_back(name);
        Rig::writeFile((c.oursSends ? rig.currentDir() : peerDir_) / name, content);
        rig.typeKeys(name + "\r");
        std::future<void> run;
        if (c.oursSends) {
            run = runEngine([] { xmodemTransfer(); });
            // The sender purges the line before it waits; a start sent earlier would be lost.
            ASSERT_TRUE(rig.waitForScreen("Waiting for \"C\"", std::chrono::seconds(10)));
            startPeer(argv);
        } else {
            startPeer(argv);
            run = runEngine([] { xmodemTransfer(); });
        }
        const fs::path arrived = (c.oursSends ? peerDir_ : rig.currentDir()) / name;
        ASSERT_TRUE(finished(run, std::chrono::seconds(90)));
        check(run, arrived, content);
    }

    void runYmodem(const NoisyCase& c) {
        const std::string content = randomBytes(c.size, static_cast<unsigned>(c.size) + 7);
        const std::string name = concat("y", std::to_string(c.size), ".bin");
        const bool g = c.protocol == Protocol::YmodemG;
        transferStore(transferState.oneKBlocks, 1);
        std::future<void> run;
        if (c.oursSends) {
            Rig::writeFile(rig.currentDir() / name, content);
            transferStore(transferState.batchSending, 1);
            rig.typeKeys(name + "\r");
            run = runEngine([] { ymodemSendBatch(); });
            startPeer({"rb", "-q"});
        } else {
            Rig::writeFile(peerDir_ / name, content);
            transferStore(transferState.streaming, g ? 1 : 0);
            transferStore(transferState.startChar, g ? 'G' : 'C');
            startPeer({"sb", "-q", name});
            run = runEngine([] { ymodemReceive(); });
        }
        const fs::path arrived = (c.oursSends ? peerDir_ : rig.currentDir()) / name;
        ASSERT_TRUE(finished(run, std::chrono::seconds(90)));
        check(run, arrived, content);
    }

    void runZmodem(const NoisyCase& c) {
        const std::string content = randomBytes(c.size, static_cast<unsigned>(c.size) + 11);
        const std::string name = concat("z", std::to_string(c.size), ".bin");
        std::future<void> run;
        if (c.oursSends) {
            Rig::writeFile(rig.currentDir() / name, content);
            const std::string path = (rig.currentDir() / name).string();
            startPeer({"rz", "-q"});
            run = runEngine([path] { zmodemSend({path}); });
        } else {
            Rig::writeFile(peerDir_ / name, content);
            startPeer({"sz", "-q", name});
            run = runEngine([] { zmodemReceive(); });
        }
        const fs::path arrived = (c.oursSends ? peerDir_ : rig.currentDir()) / name;
        ASSERT_TRUE(finished(run, std::chrono::seconds(90)));
        check(run, arrived, content);
    }

    // A CompuServe B session from the menu against the test's B host through the line: the
    // host answers a bad line as a real one does (ENQ for a missing acknowledgement, NAK for a
    // missing packet, its last acknowledgement repeated after the transfer), with waits a little
    // longer than the engine's, which are shortened as the other rows' are.
    void runB(const NoisyCase& c) {
        const std::string content = randomBytes(c.size, static_cast<unsigned>(c.size) + 17);
        const std::string name =
            (c.protocol == Protocol::QuickB ? "Q" : "B") + std::to_string(c.size) + ".BIN";
        setupRecord.alarmTime = 1;
        // Start-up leaves the clock gate held; a transfer opens it.
        clockGate.request();
        transferStore(transferState.transferActive, 1);
        transferStore(transferState.bFromMenu, 1);
        setBReadRoundsForTests(c.line == Line::Cut ? 3 : 10);
        BHost host(rig.port(2));
        host.persistent = true;
        host.answerWait = c.line == Line::Cut ? 600ms : 1500ms;
        if (c.oursSends) Rig::writeFile(rig.currentDir() / name, content);
        // The line is under test here, not the user's answer to the host's request.
        setBUploadsWithoutAsking(true);
        std::future<void> run = runEngine([] { runBSession(); });
        host.terminalGone = [&run] { return run.wait_for(0s) == std::future_status::ready; };
        // The engine's unasked ENQ answer; spoilt, the host starts all the same.
        if (!host.expectEnqAnswer()) {
            host.setSeq(0);
            host.setCrc(false);
        }
        if (c.protocol == Protocol::QuickB) host.transportParameters({1, 1, 8, 1});
        if (c.oursSends) {
            const auto got = host.upload(name);
            if (got) Rig::writeFile(peerDir_ / name, *got);
            host.linger(20s);
        } else {
            host.download(name, content);
        }
        // An engine still waiting for a host that gave up is ended as a user does.
        if (!finished(run, 30s)) rig.typeKeys("\x1b");
        const fs::path arrived = (c.oursSends ? peerDir_ : rig.currentDir()) / name;
        check(run, arrived, content, host.transcript(40));
    }

    std::string slave_;
    int slaveFd_ = -1;
    fs::path peerDir_;
    std::string log_;
    std::unique_ptr<LineSimulator> line_;
    std::unique_ptr<TerminalPeer> peer_;
    std::unique_ptr<ScreenLog> screens_;
};

TEST_P(NoisyLine, DeliversTheFileIdenticalOrReportsFailure) {
    const NoisyCase& c = GetParam();
    if (isB(c.protocol))
        runB(c);
    else if (isXmodem(c.protocol))
        runXmodem(c);
    else if (c.protocol == Protocol::Zmodem)
        runZmodem(c);
    else
        runYmodem(c);
}

std::vector<NoisyCase> noisyCases() {
    std::vector<NoisyCase> cases;
    const struct {
        Protocol protocol;
        bool oursSends;
    } directions[] = {{Protocol::Xmodem, true},
                      {Protocol::Xmodem, false},
                      {Protocol::Xmodem1K, true},
                      {Protocol::Xmodem1K, false},
                      {Protocol::Ymodem, true},
                      {Protocol::Ymodem, false},
                      // lrzsz sends YMODEM-G when asked with "G"; its receiver never asks.
                      {Protocol::YmodemG, false},
                      {Protocol::Zmodem, true},
                      {Protocol::Zmodem, false}};
    for (const auto& d : directions) {
        cases.push_back({d.protocol, d.oursSends, Line::Clean, 5000});
        cases.push_back({d.protocol, d.oursSends, Line::Noisy, 20000});
        cases.push_back({d.protocol, d.oursSends, Line::Cut, 20000});
        if (!d.oursSends) cases.push_back({d.protocol, false, Line::DiskFull, 20000});
    }
    // ZMODEM also with files long enough for the sender's batches and file reads and the
    // receiver's disk writes to come in several pieces, errors falling among them. (Not our
    // upload on the noisy line: the relay holds all the sender writes, so after each error rz
    // reads the rest of the old stream before the new one, and gives up long before the end.)
    cases.push_back({Protocol::Zmodem, true, Line::Clean, 150000});
    cases.push_back({Protocol::Zmodem, false, Line::Clean, 150000});
    cases.push_back({Protocol::Zmodem, false, Line::Noisy, 150000});
    cases.push_back({Protocol::Zmodem, false, Line::DiskFull, 150000});
    // B against the test's own host: the sizes around a packet (511 data bytes, 1024 after the
    // "+" exchange) on a clean line as well.
    for (Protocol p : {Protocol::B, Protocol::QuickB}) {
        const size_t packet = p == Protocol::QuickB ? 1024 : 511;
        for (bool oursSends : {false, true}) {
            for (size_t size : {size_t{0}, size_t{1}, packet, size_t{20000}})
                cases.push_back({p, oursSends, Line::Clean, size});
            cases.push_back({p, oursSends, Line::Noisy, packet});
            cases.push_back({p, oursSends, Line::Noisy, 20000});
            cases.push_back({p, oursSends, Line::Cut, 20000});
            if (!oursSends) cases.push_back({p, false, Line::DiskFull, 20000});
        }
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<NoisyCase>& info) {
    static const char* const kProtocols[] = {"Xmodem", "Xmodem1K", "Ymodem", "YmodemG",
                                             "Zmodem", "B",        "QuickB"};
    static const char* const kLines[] = {"Clean", "Noisy", "Cut", "DiskFull"};
    const NoisyCase& c = info.param;
    return std::string(kProtocols[static_cast<int>(c.protocol)]) +
           (c.oursSends ? "_Send_" : "_Receive_") + kLines[static_cast<int>(c.line)] + "_" +
           std::to_string(c.size);
}

INSTANTIATE_TEST_SUITE_P(Lines, NoisyLine, ::testing::ValuesIn(noisyCases()), caseName);

}  // namespace
}  // namespace korvante::test
