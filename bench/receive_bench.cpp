// Received bytes per second from the loopback port through the receive thread into the virtual
// console: plain text, and real BBS ANSI art (the fixtures; KORVANTE_FIXTURES names their
// directory, by default ../shared/fixtures beside the source tree).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/capture_log.h"
#include "platform/console/console.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"

namespace {

using namespace korvante;
namespace fs = std::filesystem;

constexpr size_t kPayloadBytes = 1 << 20;
constexpr auto kPoll = std::chrono::microseconds(100);

fs::path fixturesDir() {
    if (const char* env = std::getenv("KORVANTE_FIXTURES")) return env;
    return fs::path(__FILE__).parent_path().parent_path() / ".." / "shared" / "fixtures";
}

std::string plainText() {
    std::string s;
    for (int line = 0; s.size() < kPayloadBytes; ++line) {
        std::string text = "Line " + std::to_string(line) + ": ";
        while (text.size() < 78) text += static_cast<char>('a' + (text.size() + line) % 26);
        s += text + "\r\n";
    }
    return s;
}

// The art files one after another, repeated to about the payload size; empty if none is found.
std::string ansiArt() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fixturesDir() / "ansi", ec)) {
        if (e.path().extension() != ".ans") continue;
        std::ifstream in(e.path(), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(files.begin(), files.end());
    std::string s;
    while (!files.empty() && s.size() < kPayloadBytes)
        for (const auto& f : files) s += "\x1b[0m\x1b[2J" + f;
    return s;
}

// The receive thread reading COM1 on a loopback, as in the terminal state.
class Receiving {
  public:
    Receiving() {
        platform::resetConsoleState();
        platform::resetSerialState();
        resetSetupState();
        resetCaptureLogState();
        port_ = platform::registerLoopback("bench");
        platform::portOpen("loopback:bench", portHandle);
        dcbSettings.flowReplace = 0;  // no XON/XOFF: every byte reaches the program
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        applyDcb();
        startReceiveThread();
    }
    ~Receiving() {
        stopReceiveThreadForTests();
        resetReceiveState();
        resetPortAccessState();
        platform::resetSerialState();
    }
    // Sends the payload and waits until the thread has handled all of it. The idle check costs
    // about a millisecond, against tens of milliseconds for a payload.
    void run(const std::string& payload) {
        const uint64_t target = receivedByteCount() + payload.size();
        port_->hostSend(payload);
        // Polled gently, so the waiting does not take processor time from the thread measured.
        while (receivedByteCount() < target) std::this_thread::sleep_for(kPoll);
        while (!receiveIdle()) std::this_thread::sleep_for(kPoll);
    }

  private:
    std::shared_ptr<platform::LoopbackPort> port_;
};

void runPayload(benchmark::State& state, const std::string& payload) {
    if (payload.empty()) {
        state.SkipWithError("no ANSI fixtures found (set KORVANTE_FIXTURES)");
        return;
    }
    Receiving receiving;
    for (auto _ : state) receiving.run(payload);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_ReceivePlainText(benchmark::State& state) {
    static const std::string payload = plainText();
    runPayload(state, payload);
}
BENCHMARK(BM_ReceivePlainText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveAnsiArt(benchmark::State& state) {
    static const std::string payload = ansiArt();
    runPayload(state, payload);
}
BENCHMARK(BM_ReceiveAnsiArt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
