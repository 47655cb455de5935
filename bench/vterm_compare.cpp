// Our receive path against libvterm on the same streams in the same run: plain text and the BBS
// art fixtures in the ANSI emulation, a VT100 host session in the VT100 emulation. Ours is the
// whole path: a loopback port, the receive thread's 100-byte reads, its byte rules, the emulation
// and the console, and the capture and redisplay hooks. libvterm parses into its 80 x 25 screen
// in 100-byte writes. Prints both rates and ours / libvterm's; each figure is the median of
// several rounds, the two taking turns. Run by hand: vterm_compare [megabytes per stream];
// vterm_compare --parse FILE prints libvterm's parse time of the file in CPU seconds.
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_streams.h"
#include "logs/capture_log.h"
#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"

namespace {

using namespace korvante;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr size_t kWrite = 100;            // libvterm's writes, as our reads
constexpr size_t kHostChunk = 16 * 1024;  // the host sends in pieces, so both threads work

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The receive thread reading COM1 on a loopback, in the terminal state.
class OurPath {
  public:
    explicit OurPath(uint8_t emulation) {
        platform::resetConsoleState();
        platform::resetSerialState();
        resetReceiveState();
        resetEmulationState();
        resetCaptureLogState();
        resetRedisplayState();
        resetSetupState();
        storeSharedByte(setupRecord.emulation, emulation);
        resetTerminal();
        host_ = platform::registerLoopback("compare");
        ok_ = platform::portOpen("loopback:compare", portHandle) == platform::kSerialOk;
        platform::DeviceControlBlock dcb = platform::kInitialDcb;
        dcb.fbFlowReplace = platform::kRtsModeOn;  // no XON/XOFF: art holds 11 and 13 hex
        dcb.fbTimeout = platform::kReadModeWait;
        dcb.usReadTimeout = platform::kReadTimeoutForever;
        ok_ = ok_ && platform::portSetDcb(portHandle, dcb) == platform::kSerialOk;
        if (ok_) startReceiveThread();
    }
    ~OurPath() {
        stopReceiveThreadForTests();
        platform::portClose(portHandle);
        platform::resetSerialState();
        resetReceiveState();
    }
    bool ok() const { return ok_; }

    // Seconds from the first byte sent to the last one handled; negative if it did not finish.
    double run(const std::string& stream) {
        const uint64_t target = receivedByteCount() + stream.size();
        const auto start = Clock::now();
        for (size_t at = 0; at < stream.size(); at += kHostChunk)
            host_->hostSend(std::string_view(stream).substr(at, kHostChunk));
        const auto deadline = start + std::chrono::seconds(120);
        while (receivedByteCount() < target || !receiveIdle()) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return seconds(Clock::now() - start);
    }

  private:
    std::shared_ptr<platform::LoopbackPort> host_;
    bool ok_ = false;
};

// The thread's CPU seconds: what bench/e2e_flood.py sets beside the program's CPU time, so that
// other work on a busy machine counts in neither.
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds of libvterm's parse: wall time, or CPU time when `cpu`.
double libvtermRun(const std::string& stream, bool cpu = false) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);  // the streams are 8-bit code page text, as ours reads them
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    const auto start = Clock::now();
    const double cpuStart = cpu ? cpuNow() : 0;
    for (size_t at = 0; at < stream.size(); at += kWrite) {
        const size_t n = std::min(kWrite, stream.size() - at);
        vterm_input_write(vt, stream.data() + at, n);
    }
    const double t = cpu ? cpuNow() - cpuStart : seconds(Clock::now() - start);
    // Keep the parse from being thought dead.
    VTermScreenCell cell;
    vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
    volatile uint32_t sink = cell.chars[0];
    (void)sink;
    vterm_free(vt);
    return t;
}

struct Case {
    const char* name;
    uint8_t emulation;
    std::string stream;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--parse") {
        // For bench/e2e_flood.py: libvterm's parse time (CPU) of a file, the best of three.
        std::ifstream in(argv[2], std::ios::binary);
        const std::string stream{std::istreambuf_iterator<char>(in), {}};
        double best = 1e9;
        for (int k = 0; k < 3; ++k) best = std::min(best, libvtermRun(stream, true));
        std::printf("%.3f\n", best);
        return stream.empty() ? 1 : 0;
    }
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    const size_t bytes = std::max<size_t>(megabytes, 1) << 20;
    const std::vector<Case> cases = {
        {"plain text (ANSI)", 0, bench::plainTextStream(bytes)},
        {"BBS art fixtures (ANSI)", 0, bench::ansiArtStream(bytes)},
        {"VT100 host (VT100)", 1, bench::vt100HostStream(bytes)},
    };
    std::printf("%-26s %12s %12s %8s\n", "stream", "ours MB/s", "libvterm", "ratio");
    bool allRan = true;
    for (const Case& c : cases) {
        if (c.stream.empty()) {
            std::printf("%-26s skipped: no fixtures (set KORVANTE_FIXTURES)\n", c.name);
            continue;
        }
        OurPath ours(c.emulation);
        if (!ours.ok()) {
            std::printf("%-26s skipped: the loopback port did not open\n", c.name);
            allRan = false;
            continue;
        }
        std::vector<double> ourRates, theirRates;
        for (int round = 0; round < kRounds; ++round) {
            const double t = ours.run(c.stream);
            if (t <= 0) {
                std::printf("%-26s the receive thread did not finish\n", c.name);
                allRan = false;
                break;
            }
            ourRates.push_back(c.stream.size() / t / 1e6);
            theirRates.push_back(c.stream.size() / libvtermRun(c.stream) / 1e6);
        }
        if (ourRates.empty()) continue;
        const double a = median(ourRates), b = median(theirRates);
        std::printf("%-26s %12.1f %12.1f %8.2f\n", c.name, a, b, a / b);
    }
    return allRan ? 0 : 1;
}
