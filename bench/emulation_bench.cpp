// Bytes per second through the receive path in each emulation: the real receive thread reading
// a loopback port, its byte rules, the ANSI or VT100 emulation and the console, for real BBS art
// (colours, cursor moves, box drawing) and for plain text. Each iteration sends about 1 MB and
// waits until the receive thread has handled all of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"

namespace {

using namespace korvante;
using namespace std::chrono_literals;

// Measures how fast a received stream is interpreted on its way from a loopback port to the
// console. Each benchmark builds its stream once and passes it with an emulation number to run,
// which sets up one ReceivePath and times only its send calls. The bytes enter at the loopback's
// host end and the receive thread takes them from portHandle, while the benchmark thread polls the
// received byte count. The port handle and the state reset here are global, so only one
// ReceivePath may exist at a time.
constexpr size_t kStreamBytes = 1 << 20;

// The fixtures sit beside the checkout: <checkout>/../shared/fixtures/ansi.
std::filesystem::path fixtureDir() {
    const auto checkout = std::filesystem::path(__FILE__).parent_path().parent_path();
    return checkout.parent_path() / "shared" / "fixtures" / "ansi";
}

// Appends whole copies, so the result can pass the requested size by less than one piece.
std::string repeatTo(const std::string& piece, size_t bytes) {
    std::string s;
    // An empty piece would never lengthen the string, and the loop below would not end.
    if (piece.empty()) return s;
    while (s.size() < bytes) s += piece;
    return s;
}

std::string artStream() {
    std::string all;
    std::error_code ec;
    // With ec given, a missing directory does not throw but yields no entries; the stream is then
    // empty and run skips the benchmark.
    for (const auto& entry : std::filesystem::directory_iterator(fixtureDir(), ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return repeatTo(all, kStreamBytes);
}

std::string plainStream() {
    std::string lines;
    for (int i = 0; i < 25; ++i) {
        std::string line = "Message " + std::to_string(i) + ": ";
        while (line.size() < 78) line += "the quick brown fox jumps over the lazy dog ";
        // "Message 0: " has 11 characters and the phrase 44, so the line grows to 55, then 99, and
        // is cut to 78. CR LF makes it 80 bytes, the 25 lines make 2000, and 525 copies pass
        // kStreamBytes.
        line.resize(78);
        lines += line + "\r\n";
    }
    return repeatTo(lines, kStreamBytes);
}

// A VT100 host: a scrolling region, line-drawing boxes, cursor positioning, attributes, tabs.
std::string vt100Stream() {
    std::string page = "\x1b[2J\x1b[1;1H\x1b[5;20r";
    for (int r = 5; r <= 20; ++r) {
        // ESC ( 0 selects the line-drawing set, in which l, q and k are corner, bar and corner.
        // ESC ( B must switch back, or the field text would show as graphics too.
        page += "\x1b[" + std::to_string(r) + ";1H\x1b(0lqqqqqqqqqqqqqqqqqqqqk\x1b(B";
        page += "\x1b[1m field\x1b[0m\tvalue " + std::to_string(r) + "\t\x1b[4mmore\x1b[m\x1b[K";
    }
    // Row 20 is the bottom margin, so each of the 30 line feeds below scrolls the region by a row,
    // more than the 16 rows it holds.
    page += "\x1b[20;1H";
    for (int i = 0; i < 30; ++i)
        page += "scrolling line in the region " + std::to_string(i) + "\n\r";
    page += "\x1b[1;24r";
    return repeatTo(page, kStreamBytes);
}

class ReceivePath {
  public:
    explicit ReceivePath(uint8_t emulation) {
        platform::resetConsoleState();
        platform::resetSerialState();
        resetReceiveState();
        resetEmulationState();
        // Stored after the resets and before the thread starts, so the first byte already meets
        // the chosen emulation.
        storeSharedByte(setupRecord.emulation, emulation);
        resetTerminal();
        host_ = platform::registerLoopback("bench");
        ok_ = platform::portOpen("loopback:bench", portHandle) == platform::kSerialOk;
        platform::DeviceControlBlock dcb = platform::kInitialDcb;
        // Assigned whole, so no flow bits of kInitialDcb are carried over.
        dcb.fbFlowReplace = platform::kRtsModeOn;  // art holds 11 and 13 hex
        dcb.fbTimeout = platform::kReadModeWait;
        dcb.usReadTimeout = platform::kReadTimeoutForever;
        ok_ = ok_ && platform::portSetDcb(portHandle, dcb) == platform::kSerialOk;
        if (ok_) startReceiveThread();
    }
    ~ReceivePath() {
        // The thread uses portHandle, so it has to stop before the port closes.
        stopReceiveThreadForTests();
        platform::portClose(portHandle);
        platform::resetSerialState();
        resetReceiveState();
    }
    bool ok() const { return ok_; }

    // Sends the stream and returns once the receive thread has handled every byte of it.
    bool send(const std::string& stream) {
        // The count runs on across iterations, so the target is relative to it. It must be read
        // before hostSend: read later, it could include bytes of this stream already handled, and
        // the wait would last until the deadline.
        const uint64_t target = receivedByteCount() + stream.size();
        host_->hostSend(stream);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Reaching the count is not enough to end the wait; the thread must report idle as well.
        while (receivedByteCount() < target || !receiveIdle()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20us);
        }
        return true;
    }

  private:
    std::shared_ptr<platform::LoopbackPort> host_;
    bool ok_ = false;
};

void run(benchmark::State& state, uint8_t emulation, const std::string& stream) {
    if (stream.empty()) {
        state.SkipWithError("no fixtures beside the checkout");
        return;
    }
    ReceivePath path(emulation);
    if (!path.ok()) {
        state.SkipWithError("loopback port did not open");
        return;
    }
    for (auto _ : state) {
        if (!path.send(stream)) {
            state.SkipWithError("the receive thread did not keep up");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_AnsiArt(benchmark::State& state) {
    // Static, since the library may call this function several times to settle the iteration
    // count, and the files need reading only once.
    static const std::string stream = artStream();
    run(state, 0, stream);
}
void BM_Vt100Art(benchmark::State& state) {
    static const std::string stream = artStream();
    run(state, 1, stream);
}
void BM_AnsiPlainText(benchmark::State& state) {
    static const std::string stream = plainStream();
    run(state, 0, stream);
}
void BM_Vt100PlainText(benchmark::State& state) {
    static const std::string stream = plainStream();
    run(state, 1, stream);
}
void BM_Vt100Host(benchmark::State& state) {
    static const std::string stream = vt100Stream();
    run(state, 1, stream);
}

// Real time, because the work happens on the receive thread while this one mostly sleeps.
BENCHMARK(BM_AnsiArt)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vt100Art)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiPlainText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vt100PlainText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vt100Host)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
