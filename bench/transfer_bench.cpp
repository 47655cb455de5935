// 4 MB XMODEM-1K and YMODEM(-G) transfers over a pseudo-terminal: the program's engines against
// lrzsz in the same direction, with the same program on the far side of the line.
//
// The program's engine runs on the pty master through the serial driver; lrzsz's far-side
// program on the slave. For the lrzsz-only runs, the lrzsz program that stands in for ours sits
// on the master in the same way. Compare the times of a pair with the same far side:
//   Xmodem1KSend:     ours -> rx -c      against  sx -k -> rx -c
//   Xmodem1KReceive:  sx -k -> ours      against  sx -k -> rx -c
//   YmodemGReceive:   sb -> ours (G)     against  sb -> rb (lrzsz receives YMODEM only, with ACKs)
//   YmodemReceive:    sb -> ours         against  sb -> rb
//   YmodemSend:       ours -> rb         against  sb -> rb
// (lrzsz has no YMODEM-G receiver, so the program's G sender has no lrzsz counterpart.)
// Times start when both sides can talk: the sender's purge of the idle line before it waits for
// the receiver is not counted. The YMODEM receiver's pause of one second after each file is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/transfer/terminal_peer.h"
#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/files.h"
#include "serial/port_access.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"

namespace {

using namespace korvante;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 4 * 1024 * 1024;
const char* const kFileName = "bench.bin";

// A scratch directory with the program's side (ours) and the far side (peer).
struct Scratch {
    fs::path root, ours, peer;
    std::string log;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "korvante-bench-XXXXXX").string();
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
        std::mt19937 rng(7);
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

// The program's port on a new pty in transfer line mode.
std::string openProgramPort(uint16_t readTimeout) {
    platform::portOpen("pty", portHandle);
    dcbSettings.readTimeout = readTimeout;
    dcbSettings.timeoutMode = platform::kReadModeNormal;
    dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
    applyDcb();
    return platform::portPeerPath(portHandle);
}

void closeProgramPort() {
    platform::portClose(portHandle);
    portHandle = 0;
}

bool statusShows(std::string_view text) {
    std::string row;
    for (int c = 0; c < platform::kConsoleCols; ++c)
        row += static_cast<char>(platform::consoleCellAt(kStatusLineRow, c).ch);
    return row.find(text) != std::string::npos;
}

void waitFor(const std::function<bool()>& cond) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!cond() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void typeLine(const std::string& text) {
    for (char ch : text) platform::kbdPushKey(platform::keyForChar(static_cast<uint8_t>(ch)));
    platform::kbdPushKey(platform::keyForChar('\r'));
}

void resetEngineFlags() {
    resetTransferState();
    resetXmodemState();
}

// One timed run of the program's engine against an lrzsz program on the far side.
double runOurs(benchmark::State& state, const std::vector<std::string>& peerArgv, bool oursSends,
               const std::function<void()>& engine, bool waitForPurge, const fs::path& expected) {
    Scratch dir;
    const std::string slave = openProgramPort(oursSends ? 100 : 300);
    if (oursSends)
        writeFile(dir.ours / kFileName, content());
    else
        writeFile(dir.peer / kFileName, content());
    const fs::path previous = fs::current_path();
    fs::current_path(dir.ours);
    auto run = std::async(std::launch::async, engine);
    if (waitForPurge) waitFor([] { return statusShows("Waiting for \"C\""); });
    const auto start = Clock::now();
    test::TerminalPeer peer(peerArgv, slave, dir.peer.string(), dir.log);
    run.wait();
    peer.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const fs::path arrived = (oursSends ? dir.peer : dir.ours) / expected;
    if (transferLoad(transferState.transferFailed) != 0 || sizeOf(arrived) < kFileSize)
        state.SkipWithError("transfer failed");
    fs::current_path(previous);
    closeProgramPort();
    return seconds;
}

// One timed run of two lrzsz programs: `near` on the pty master, `far` on the slave.
double runLrzsz(benchmark::State& state, const std::vector<std::string>& nearArgv,
                const std::vector<std::string>& farArgv, bool nearSends) {
    Scratch dir;
    writeFile((nearSends ? dir.ours : dir.peer) / kFileName, content());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    // Held so the line never hangs up between the two programs' opens and closes.
    const int hold = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // lrzsz sets its terminal raw through its standard input, which is a socket here.
    termios t;
    ::tcgetattr(hold, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(hold, TCSANOW, &t);
    const auto start = Clock::now();
    test::TerminalPeer near(nearArgv, master, dir.ours.string(), dir.log);
    test::TerminalPeer far(farArgv, slave, dir.peer.string(), dir.log);
    near.wait(std::chrono::seconds(60));
    far.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(hold);
    if (sizeOf((nearSends ? dir.peer : dir.ours) / kFileName) < kFileSize)
        state.SkipWithError("lrzsz transfer failed");
    return seconds;
}

template <typename Run>
void timed(benchmark::State& state, Run run) {
    for (auto _ : state) state.SetIterationTime(run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void oursXmodemSend() {
    platform::fileOpen(kFileName, platform::kOpenExisting, platform::kAccessRead, xmodemState.file);
    xmodemSend();
    platform::fileClose(xmodemState.file);
    xmodemState.file = platform::kNoFileHandle;
}

void oursXmodemReceive() {
    platform::fileOpen(kFileName, platform::kOpenCreateOrReplace, platform::kAccessReadWrite,
                       xmodemState.file);
    xmodemReceive();
    if (xmodemState.file != platform::kNoFileHandle) platform::fileClose(xmodemState.file);
    xmodemState.file = platform::kNoFileHandle;
}

void BM_Xmodem1KSend_Ours(benchmark::State& state) {
    timed(state, [&] {
        resetEngineFlags();
        transferStore(transferState.oneKBlocks, 1);
        return runOurs(state, {"rx", "-c", "-q", kFileName}, true, oursXmodemSend, true, kFileName);
    });
}

void BM_Xmodem1KSend_Lrzsz(benchmark::State& state) {
    timed(state, [&] {
        return runLrzsz(state, {"sx", "-k", "-q", kFileName}, {"rx", "-c", "-q", kFileName}, true);
    });
}

void BM_Xmodem1KReceive_Ours(benchmark::State& state) {
    timed(state, [&] {
        resetEngineFlags();
        transferStore(transferState.oneKBlocks, 1);
        return runOurs(state, {"sx", "-k", "-q", kFileName}, false, oursXmodemReceive, false,
                       kFileName);
    });
}

void BM_Xmodem1KReceive_Lrzsz(benchmark::State& state) {
    timed(state, [&] {
        return runLrzsz(state, {"rx", "-c", "-q", kFileName}, {"sx", "-k", "-q", kFileName}, false);
    });
}

void ymodemReceiveRun(benchmark::State& state, bool g) {
    timed(state, [&] {
        resetEngineFlags();
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.streaming, g ? 1 : 0);
        transferStore(transferState.startChar, g ? 'G' : 'C');
        return runOurs(
            state, {"sb", "-q", kFileName}, false, [] { ymodemReceive(); }, false, kFileName);
    });
}

void BM_YmodemGReceive_Ours(benchmark::State& state) {
    ymodemReceiveRun(state, true);
}

void BM_YmodemReceive_Ours(benchmark::State& state) {
    ymodemReceiveRun(state, false);
}

void BM_YmodemReceive_Lrzsz(benchmark::State& state) {
    timed(state, [&] { return runLrzsz(state, {"rb", "-q"}, {"sb", "-q", kFileName}, false); });
}

void BM_YmodemSend_Ours(benchmark::State& state) {
    timed(state, [&] {
        resetEngineFlags();
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.batchSending, 1);
        typeLine(kFileName);
        return runOurs(
            state, {"rb", "-q"}, true, [] { ymodemSendBatch(); }, false, kFileName);
    });
}

void BM_YmodemSend_Lrzsz(benchmark::State& state) {
    timed(state, [&] { return runLrzsz(state, {"sb", "-q", kFileName}, {"rb", "-q"}, true); });
}

#define TRANSFER_BENCH(fn) \
    BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)

TRANSFER_BENCH(BM_Xmodem1KSend_Ours);
TRANSFER_BENCH(BM_Xmodem1KSend_Lrzsz);
TRANSFER_BENCH(BM_Xmodem1KReceive_Ours);
TRANSFER_BENCH(BM_Xmodem1KReceive_Lrzsz);
TRANSFER_BENCH(BM_YmodemGReceive_Ours);
TRANSFER_BENCH(BM_YmodemReceive_Ours);
TRANSFER_BENCH(BM_YmodemReceive_Lrzsz);
TRANSFER_BENCH(BM_YmodemSend_Ours);
TRANSFER_BENCH(BM_YmodemSend_Lrzsz);

}  // namespace
