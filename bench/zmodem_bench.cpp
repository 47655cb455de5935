// 8 MB ZMODEM transfers over a pseudo-terminal: the program's engines against lrzsz, and lrzsz
// against itself on the same kind of line, in the same round. Compare:
//   ZmodemReceive:  sz -> ours   against  sz -> rz   (counter vs_lrzsz: ours / lrzsz's, medians)
//   ZmodemSend:     ours -> rz   against  sz -> rz
// Run it pinned to two cores (taskset -c A,B), Release build.
// The program's engine runs on the pty master through the serial driver, lrzsz's program on the
// slave; for the lrzsz-only run, sz sits on the master in the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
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

struct Scratch {
    fs::path root, ours, peer;
    std::string log;
    Scratch() {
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
    dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
    applyDcb();
    const std::string slave = platform::portPeerPath(portHandle);
    writeFile((oursSends ? dir.ours : dir.peer) / kFileName, content());
    const fs::path previous = fs::current_path();
    fs::current_path(dir.ours);
    resetTransferState();
    resetXmodemState();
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
    if (transferLoad(transferState.transferFailed) != 0 ||
        sizeOf((oursSends ? dir.peer : dir.ours) / kFileName) != kFileSize)
        state.SkipWithError("transfer failed");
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
    const std::string slave = ptsname(master);
    // Held so the line never hangs up between the two programs' opens and closes.
    const int hold = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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

// Five rounds each: the figures to quote are the medians.
#define ZMODEM_BENCH(fn) \
    BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)

ZMODEM_BENCH(BM_ZmodemReceive_Ours);
ZMODEM_BENCH(BM_ZmodemSend_Ours);
ZMODEM_BENCH(BM_Zmodem_Lrzsz);

}  // namespace
