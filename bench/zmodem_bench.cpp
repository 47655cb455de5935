// 8 MB ZMODEM transfers over a pseudo-terminal: the program's engines against lrzsz, and lrzsz
// against itself on the same kind of line, in the same round. Compare:
//   ZmodemReceive:  sz -> ours   against  sz -> rz   (counter vs_lrzsz: ours / lrzsz's, medians)
//   ZmodemSend:     ours -> rz   against  sz -> rz
// and, over a line paced at 115200 bit/s, 64 KB each way (counter of_line_rate: the file's
// bytes a second over the line's characters a second).
// Run it pinned to two cores (taskset -c A,B), Release build.
// The program's engine runs on the pty master through the serial driver, lrzsz's program on the
// slave; for the lrzsz-only run, sz sits on the master in the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/transfer/terminal_peer.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "transfer/zmodem.h"

namespace {

using namespace korvante;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 8 * 1024 * 1024;
const char* const kFileName = "bench.bin";

// Gives one run its own directory tree, with the two sides' files kept apart so that sender and
// receiver can use the same file name. The destructor passes an error_code, so a failed removal
// does not throw.
struct Scratch {
    fs::path root, ours, peer;
    std::string log;
    Scratch() {
        // mkdtemp overwrites the six X's in place, so the template must be a writable string;
        // afterwards it holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "korvante-zbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        ours = root / "ours";
        peer = root / "peer";
        fs::create_directories(ours);
        fs::create_directories(peer);
        log = (root / "peer.log").string();
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call and then shared. The fixed seed gives the same bytes in every run, and
// random bytes include control codes, which a text file would not test.
const std::string& content() {
    static const std::string data = [] {
        std::mt19937 rng(11);
        std::string s(kFileSize, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
        return s;
    }();
    return data;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file counts as 0, which can never equal kFileSize, so it fails the size checks.
uintmax_t sizeOf(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

double runOurs(benchmark::State& state, const std::vector<std::string>& peerArgv, bool oursSends) {
    Scratch dir;
    platform::portOpen("pty", portHandle);
    dcbSettings.readTimeout = oursSends ? 100 : 300;
    dcbSettings.timeoutMode = platform::kReadModeNormal;
    // Clears the XON/XOFF bits, so 11 and 13 hex pass through as data instead of stopping the
    // line.
    dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
    applyDcb();
    const std::string slave = platform::portPeerPath(portHandle);
    writeFile((oursSends ? dir.ours : dir.peer) / kFileName, content());
    const fs::path previous = fs::current_path();
    // zmodemReceive is given no directory, and the size check looks in dir.ours. The current
    // directory belongs to the whole process, so the engine's thread sees it too.
    fs::current_path(dir.ours);
    resetTransferState();
    resetXmodemState();
    // The port and the source file are ready by now; starting the peer program counts in the time.
    const auto start = Clock::now();
    test::TerminalPeer peer(peerArgv, slave, dir.peer.string(), dir.log);
    const std::string path = (dir.ours / kFileName).string();
    auto run = std::async(std::launch::async, [&] {
        if (oursSends)
            zmodemSend({path});
        else
            zmodemReceive();
    });
    run.wait();
    peer.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // SkipWithError marks the benchmark but does not return, so the clean-up below still runs.
    if (transferLoad(transferState.transferFailed) != 0 ||
        sizeOf((oursSends ? dir.peer : dir.ours) / kFileName) != kFileSize)
        state.SkipWithError("transfer failed");
    // Must come before dir is destroyed: the next run's fs::current_path() would throw if the
    // process stood in a removed directory.
    fs::current_path(previous);
    platform::portClose(portHandle);
    portHandle = 0;
    return seconds;
}

double runLrzsz(benchmark::State& state) {
    Scratch dir;
    writeFile(dir.ours / kFileName, content());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    // ptsname returns a static buffer, so the name is copied. The slave can be opened only after
    // unlockpt.
    const std::string slave = ptsname(master);
    // Held so the line never hangs up between the two programs' opens and closes.
    const int hold = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode stops the terminal layer from echoing, translating line ends or acting on control
    // bytes. The settings belong to the terminal, not the descriptor, so they also hold when rz
    // opens the slave.
    termios t;
    ::tcgetattr(hold, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(hold, TCSANOW, &t);
    const auto start = Clock::now();
    test::TerminalPeer near({"sz", "-q", kFileName}, master, dir.ours.string(), dir.log);
    test::TerminalPeer far({"rz", "-q"}, slave, dir.peer.string(), dir.log);
    near.wait(std::chrono::seconds(60));
    far.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(hold);
    if (sizeOf(dir.peer / kFileName) != kFileSize) state.SkipWithError("lrzsz transfer failed");
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round runs ours and then lrzsz's sz -> rz on the same kind of line, so the two meet the
// same load; the counters are the medians of the rounds (milliseconds) and ours over lrzsz's.
// `run` is null for lrzsz alone.
void timed(benchmark::State& state, const std::function<double()>& run) {
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const double lrzsz = runLrzsz(state);
        const double t = run ? run() : lrzsz;
        state.SetIterationTime(t);
        ours.push_back(t);
        theirs.push_back(lrzsz);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["median_ms"] = median(ours) * 1000;
    if (run) {
        state.counters["lrzsz_ms"] = median(theirs) * 1000;
        state.counters["vs_lrzsz"] = median(ours) / median(theirs);
    }
}

void BM_ZmodemReceive_Ours(benchmark::State& state) {
    timed(state, [&] { return runOurs(state, {"sz", "-q", kFileName}, false); });
}

void BM_ZmodemSend_Ours(benchmark::State& state) {
    timed(state, [&] { return runOurs(state, {"rz", "-q"}, true); });
}

void BM_Zmodem_Lrzsz(benchmark::State& state) {
    timed(state, nullptr);
}

// A line paced at kPacedRate bytes a second each way (115200 bit/s, ten bits a character),
// between the program's pty and the peer program: what arrives at either side is passed on no
// faster than the line would carry it, with no credit saved up while it is idle.
constexpr double kPacedRate = 115200 / 10.0;
constexpr size_t kPacedFileSize = 64 * 1024;

class PacedLine {
  public:
    explicit PacedLine(const std::string& ourSlave) {
        ours_ = ::open(ourSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int sv[2];
        if (ours_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        theirs_ = sv[0];
        peerEnd_ = sv[1];
        toPeer_ = std::thread([this] { pace(ours_, theirs_); });
        toUs_ = std::thread([this] { pace(theirs_, ours_); });
    }
    ~PacedLine() {
        stop_ = true;
        if (toPeer_.joinable()) toPeer_.join();
        if (toUs_.joinable()) toUs_.join();
        for (int fd : {ours_, theirs_, peerEnd_})
            if (fd >= 0) ::close(fd);
    }
    // The end the peer program talks through; the caller's TerminalPeer takes it over.
    int takePeerFd() { return std::exchange(peerEnd_, -1); }

  private:
    void pace(int from, int to) {
        // Small pieces, so the pacing is close to byte by byte (64 bytes are 5.6 ms).
        char buf[64];
        Clock::time_point idleAt = Clock::now();  // when the line has sent all it was given
        while (!stop_) {
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) continue;
            idleAt = std::max(idleAt, Clock::now()) +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / kPacedRate));
            std::this_thread::sleep_until(idleAt);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
                if (w <= 0) return;
                done += w;
            }
        }
    }

    int ours_ = -1;
    int theirs_ = -1;
    int peerEnd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread toPeer_, toUs_;
};

// One transfer of kPacedFileSize over the paced line; its time.
double runPaced(benchmark::State& state, const std::vector<std::string>& peerArgv, bool oursSends) {
    Scratch dir;
    platform::portOpen("pty", portHandle);
    dcbSettings.readTimeout = oursSends ? 100 : 300;
    dcbSettings.timeoutMode = platform::kReadModeNormal;
    dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
    applyDcb();
    const std::string slave = platform::portPeerPath(portHandle);
    const std::string data = content().substr(0, kPacedFileSize);
    writeFile((oursSends ? dir.ours : dir.peer) / kFileName, data);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.ours);
    resetTransferState();
    resetXmodemState();
    double seconds = 0;
    {
        PacedLine line(slave);
        const auto start = Clock::now();
        test::TerminalPeer peer(peerArgv, line.takePeerFd(), dir.peer.string(), dir.log);
        const std::string path = (dir.ours / kFileName).string();
        if (oursSends)
            zmodemSend({path});
        else
            zmodemReceive();
        peer.wait(std::chrono::seconds(60));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (transferLoad(transferState.transferFailed) != 0 ||
        sizeOf((oursSends ? dir.peer : dir.ours) / kFileName) != kPacedFileSize)
        state.SkipWithError("paced transfer failed");
    fs::current_path(previous);
    platform::portClose(portHandle);
    portHandle = 0;
    return seconds;
}

// The file's bytes a second over the paced line, as a share of what the line carries.
void pacedTimed(benchmark::State& state, const std::vector<std::string>& peerArgv, bool oursSends) {
    std::vector<double> times;
    for (auto _ : state) {
        const double t = runPaced(state, peerArgv, oursSends);
        state.SetIterationTime(t);
        times.push_back(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacedFileSize));
    const double m = median(times);
    state.counters["median_ms"] = m * 1000;
    state.counters["cps"] = static_cast<double>(kPacedFileSize) / m;
    state.counters["of_line_rate"] = static_cast<double>(kPacedFileSize) / m / kPacedRate;
}

void BM_ZmodemReceive_Paced115200(benchmark::State& state) {
    pacedTimed(state, {"sz", "-q", kFileName}, false);
}

void BM_ZmodemSend_Paced115200(benchmark::State& state) {
    pacedTimed(state, {"rz", "-q"}, true);
}

// Five rounds each: the figures to quote are the medians.
#define ZMODEM_BENCH(fn) \
    BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)

ZMODEM_BENCH(BM_ZmodemReceive_Ours);
ZMODEM_BENCH(BM_ZmodemSend_Ours);
ZMODEM_BENCH(BM_Zmodem_Lrzsz);
ZMODEM_BENCH(BM_ZmodemReceive_Paced115200);
ZMODEM_BENCH(BM_ZmodemSend_Paced115200);

}  // namespace
