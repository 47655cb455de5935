// Bytes written to the user's terminal for each byte received, with the host paced in real time
// at 2400 and at 115200 bit/s: the plain text, BBS art (ANSI emulation) and VT100 host (VT100
// emulation) streams go through a loopback port, the receive thread, the emulation and the
// console, and the renderer thread draws at its own frame pacing onto an 80 x 25 pty, as in the
// program. picocom (Debian's, for this benchmark only; skipped when absent) gets the same bytes
// at the same moments on a pty of its own, its terminal another pty. After each stream the
// renderer's output, fed whole to libvterm, must show the console's cells. The renderer
// repeats characters with REP (libvterm does it) unless KORVANTE_REPEAT says otherwise; a table
// of what the bytes were (text, SGR, moves, erases, REP) follows.
//
// Run by hand: line_rate [seconds a stream at 2400] [seconds a stream at 115200]. "chars/byte"
// counts a UTF-8 character once: the code page's block and line characters are one byte on the
// line and three in UTF-8, which picocom, passing the bytes as they are, does not pay (a UTF-8
// terminal then shows them wrong).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_streams.h"
#include "logs/capture_log.h"
#include "platform/console/console.h"
#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "vterm_screen_check.h"

namespace {

using namespace korvante;
using Clock = std::chrono::steady_clock;

// A pty whose far end a program writes its screen to: everything read is counted (from when
// counting starts) and, when `vt` is given, fed to libvterm.
class Screen {
  public:
    Screen() {
        winsize ws{};
        ws.ws_row = platform::kConsoleRows;
        ws.ws_col = platform::kConsoleCols;
        ok_ = openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
        if (!ok_) return;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~Screen() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (ok_) {
            close(master_);
            close(slave_);
        }
        if (vt_) vterm_free(vt_);
    }
    bool ok() const { return ok_; }
    int slave() const { return slave_; }

    void useVterm() {
        std::lock_guard lock(mutex_);
        vt_ = vterm_new(platform::kConsoleRows, platform::kConsoleCols);
        vterm_set_utf8(vt_, 1);
        vterm_screen_reset(vterm_obtain_screen(vt_), 1);
    }
    void startCounting() {
        std::lock_guard lock(mutex_);
        counted_ = 0;
        characters_ = 0;
        kinds_ = {};
        sequence_.clear();
        kept_.clear();
        counting_ = true;
    }
    size_t counted() {
        std::lock_guard lock(mutex_);
        return counted_;
    }
    size_t characters() {
        std::lock_guard lock(mutex_);
        return characters_;
    }
    // What the counted bytes were: text, SGR, cursor moves (CR, LF, BS, CUP, CUU-CUB), erases
    // (EL, ED), REP and everything else.
    struct Kinds {
        size_t text = 0, sgr = 0, moves = 0, erases = 0, repeats = 0, other = 0;
    };
    Kinds kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    // What was counted, when KORVANTE_LINE_RATE_KEEP is set: written to that file prefix.
    void saveKept(const std::string& name) {
        std::lock_guard lock(mutex_);
        const char* prefix = std::getenv("KORVANTE_LINE_RATE_KEEP");
        if (!prefix) return;
        if (FILE* f = std::fopen((prefix + name).c_str(), "wb")) {
            std::fwrite(kept_.data(), 1, kept_.size(), f);
            std::fclose(f);
        }
    }
    // Waits until nothing has come for `quiet`, at most `limit`.
    void waitQuiet(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (Clock::now() - Clock::time_point(Clock::duration(last_.load())) > quiet) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // When the last bytes came.
    Clock::time_point lastRead() const { return Clock::time_point(Clock::duration(last_.load())); }

    // The first way libvterm's screen differs from the console's cells, or "".
    std::string mismatch(const platform::ConsoleFrame& f) {
        std::lock_guard lock(mutex_);
        if (!vt_) return "no screen";
        return bench::mismatch(vt_, f);
    }

  private:
    void readLoop() {
        char buf[65536];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            last_.store(Clock::now().time_since_epoch().count());
            std::lock_guard lock(mutex_);
            if (counting_) {
                if (keep_) kept_.append(buf, static_cast<size_t>(n));
                counted_ += static_cast<size_t>(n);
                for (ssize_t i = 0; i < n; ++i) {
                    characters_ += (static_cast<unsigned char>(buf[i]) & 0xC0) != 0x80;
                    classify(static_cast<unsigned char>(buf[i]));
                }
            }
            if (vt_) vterm_input_write(vt_, buf, static_cast<size_t>(n));
        }
    }

    void classify(unsigned char b) {
        if (sequence_.empty()) {
            if (b == 0x1B) {
                sequence_ += static_cast<char>(b);
            } else if (b == '\r' || b == '\n' || b == '\b') {
                ++kinds_.moves;
            } else if (b < 0x20) {
                ++kinds_.other;
            } else {
                ++kinds_.text;
            }
            return;
        }
        sequence_ += static_cast<char>(b);
        if (sequence_.size() == 2 && b != '[') {
            kinds_.other += sequence_.size();
            sequence_.clear();
        } else if (sequence_.size() > 2 && b >= 0x40 && b <= 0x7E) {
            size_t& kind = b == 'm'                             ? kinds_.sgr
                           : (b >= 'A' && b <= 'D') || b == 'H' ? kinds_.moves
                           : b == 'K' || b == 'J'               ? kinds_.erases
                           : b == 'b'                           ? kinds_.repeats
                                                                : kinds_.other;
            kind += sequence_.size();
            sequence_.clear();
        }
    }

    int master_ = -1;
    int slave_ = -1;
    bool ok_ = false;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_{0};
    std::mutex mutex_;
    VTerm* vt_ = nullptr;
    bool counting_ = false;
    bool keep_ = std::getenv("KORVANTE_LINE_RATE_KEEP") != nullptr;
    std::string kept_;
    size_t counted_ = 0;
    size_t characters_ = 0;
    Kinds kinds_;
    std::string sequence_;  // an escape sequence being read
};

// picocom on a pty of its own, its terminal a Screen; gone when this is.
class Picocom {
  public:
    explicit Picocom(const char* baud) {
        winsize ws{};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0 || !screen_.ok()) return;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        const std::string port = ttyname(slave_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int term = screen_.slave();
            ioctl(term, TIOCSCTTY, 0);
            dup2(term, 0);
            dup2(term, 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("picocom", "picocom", "--quiet", "--noreset", "--nolock", "--baud", baud,
                   port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        screen_.waitQuiet(std::chrono::milliseconds(500), std::chrono::seconds(5));
    }
    ~Picocom() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
            close(slave_);
        }
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    Screen& screen() { return screen_; }

  private:
    Screen screen_;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

// The program's path: COM1 on a loopback in the terminal state, the renderer thread drawing
// onto `screen`.
class OurPath {
  public:
    OurPath(uint8_t emulation, Screen& screen) {
        platform::resetConsoleState();
        platform::resetSerialState();
        platform::resetRendererState();
        resetReceiveState();
        resetEmulationState();
        resetCaptureLogState();
        resetRedisplayState();
        resetSetupState();
        storeSharedByte(setupRecord.emulation, emulation);
        resetTerminal();
        host_ = platform::registerLoopback("line-rate");
        ok_ = platform::portOpen("loopback:line-rate", portHandle) == platform::kSerialOk;
        platform::DeviceControlBlock dcb = platform::kInitialDcb;
        dcb.fbFlowReplace = platform::kRtsModeOn;  // no XON/XOFF: art holds 11 and 13 hex
        dcb.fbTimeout = platform::kReadModeWait;
        dcb.usReadTimeout = platform::kReadTimeoutForever;
        ok_ = ok_ && platform::portSetDcb(portHandle, dcb) == platform::kSerialOk;
        ok_ = ok_ && platform::startRenderer(screen.slave()) == 0;
        if (ok_) startReceiveThread();
    }
    ~OurPath() {
        stopReceiveThreadForTests();
        platform::stopRenderer();
        platform::portClose(portHandle);
        platform::resetSerialState();
        resetReceiveState();
    }
    bool ok() const { return ok_; }
    void send(std::string_view bytes) { host_->hostSend(bytes); }
    bool waitHandled(uint64_t target) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (receivedByteCount() < target || !receiveIdle()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    std::shared_ptr<platform::LoopbackPort> host_;
    bool ok_ = false;
};

struct Stream {
    const char* name;
    uint8_t emulation;
    std::string (*make)(size_t);
};

bool havePicocom() {
    return std::system("command -v picocom >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double slowSeconds = argc > 1 ? std::atof(argv[1]) : 20;
    const double fastSeconds = argc > 2 ? std::atof(argv[2]) : 10;
    signal(SIGPIPE, SIG_IGN);
    // libvterm, the terminal here, repeats characters (REP); KORVANTE_REPEAT=off or ascii
    // measures the renderer as it draws for terminals that do not or only ASCII ones (tmux).
    setenv("KORVANTE_REPEAT", "on", 0);
    std::printf("repeats (KORVANTE_REPEAT): %s\n", std::getenv("KORVANTE_REPEAT"));
    const bool picocom = havePicocom();
    if (!picocom) std::printf("picocom is not installed: its column is left out\n");
    const Stream streams[] = {
        {"plain text", 0, bench::plainTextStream},
        {"BBS art", 0, bench::ansiArtStream},
        {"VT100 host", 1, bench::vt100HostStream},
    };
    struct Rate {
        int bps;
        const char* baud;
        double seconds;
    };
    const Rate rates[] = {{2400, "2400", slowSeconds}, {115200, "115200", fastSeconds}};
    // "lag ms": from the last byte on the line to the last byte on the terminal.
    std::printf("%-11s %7s %9s %10s %9s %10s %6s %10s %9s  %s\n", "stream", "bit/s", "received",
                "written", "per byte", "chars/byte", "lag ms", "picocom", "per byte", "screen");
    bool allRight = true;
    std::string breakdown;
    for (const Rate& rate : rates) {
        const double bytesPerSecond = rate.bps / 10.0;
        for (const Stream& s : streams) {
            std::string data = s.make(static_cast<size_t>(bytesPerSecond * rate.seconds));
            data.resize(std::min(data.size(), static_cast<size_t>(bytesPerSecond * rate.seconds)));
            if (data.empty()) {
                std::printf("%-11s skipped: no fixtures (set KORVANTE_FIXTURES)\n", s.name);
                continue;
            }
            Screen ours;
            ours.useVterm();
            OurPath path(s.emulation, ours);
            if (!ours.ok() || !path.ok()) {
                std::printf("%-11s the loopback port or the renderer did not start\n", s.name);
                return 1;
            }
            std::unique_ptr<Picocom> pico;
            if (picocom) pico = std::make_unique<Picocom>(rate.baud);
            // The first frame (the whole screen) is not counted.
            for (auto end = Clock::now() + std::chrono::seconds(5);
                 platform::rendererFrameCount() == 0 && Clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ours.waitQuiet(std::chrono::milliseconds(300), std::chrono::seconds(5));
            const uint64_t target = receivedByteCount() + data.size();
            ours.startCounting();
            if (pico) pico->screen().startCounting();
            // Every millisecond, what the line has carried by then.
            const auto start = Clock::now();
            size_t sent = 0;
            for (auto tick = start; sent < data.size();) {
                tick += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(tick);
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const size_t due =
                    std::min(data.size(), static_cast<size_t>(elapsed * bytesPerSecond));
                if (due <= sent) continue;
                const std::string_view piece = std::string_view(data).substr(sent, due - sent);
                path.send(piece);
                if (pico) pico->send(piece);
                sent = due;
            }
            const auto sendEnd = Clock::now();
            const bool handled = path.waitHandled(target);
            ours.waitQuiet(std::chrono::milliseconds(300), std::chrono::seconds(10));
            if (pico)
                pico->screen().waitQuiet(std::chrono::milliseconds(300), std::chrono::seconds(10));
            platform::ConsoleFrame frame;
            platform::consoleSnapshot(frame);
            std::string screen = handled ? ours.mismatch(frame) : "not all handled";
            ours.saveKept(std::string(s.name) + "-" + rate.baud);
            if (!screen.empty()) allRight = false;
            char picoWritten[32] = "-";
            char picoPerByte[32] = "-";
            if (pico && pico->running()) {
                std::snprintf(picoWritten, sizeof picoWritten, "%zu", pico->screen().counted());
                std::snprintf(picoPerByte, sizeof picoPerByte, "%.3f",
                              double(pico->screen().counted()) / data.size());
            }
            // 0 when the last bytes changed nothing on the screen.
            const double lag = std::max(
                0.0, std::chrono::duration<double, std::milli>(ours.lastRead() - sendEnd).count());
            std::printf("%-11s %7d %9zu %10zu %9.3f %10.3f %6.1f %10s %9s  %s\n", s.name, rate.bps,
                        data.size(), ours.counted(), double(ours.counted()) / data.size(),
                        double(ours.characters()) / data.size(), lag, picoWritten, picoPerByte,
                        screen.empty() ? "equal to the console" : screen.c_str());
            std::fflush(stdout);
            const Screen::Kinds k = ours.kinds();
            char line[160];
            std::snprintf(line, sizeof line, "%-11s %7d %9zu %9zu %9zu %9zu %9zu %9zu\n", s.name,
                          rate.bps, k.text, k.sgr, k.moves, k.erases, k.repeats, k.other);
            breakdown += line;
        }
    }
    std::printf("\nbytes written by kind\n%-11s %7s %9s %9s %9s %9s %9s %9s\n%s", "stream", "bit/s",
                "text", "SGR", "moves", "erases", "REP", "other", breakdown.c_str());
    return allRight ? 0 : 1;
}
