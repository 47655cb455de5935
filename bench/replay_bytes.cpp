// Bytes written to the user's terminal for each byte received, the same streams as line_rate
// (plain text, BBS art, VT100 host) but replayed rather than paced: each stream goes through the
// one parser in the pieces a line rate brings between two frames (60 a second, ten bits a
// character: 4 bytes at 2400 bit/s, 192 at 115200), and each frame is the renderer's diff from
// the one before, drawn with the state it carries, onto libvterm, which must show the console's
// cells at the end. So its figures are the same from run to run and a change to the renderer is
// measured to the byte, where line_rate's frames fall where the clock puts them. Prints the bytes
// by kind (text, SGR, moves, erases, REP, other) too.
//
// Run by hand: replay_bytes [seconds a stream at 2400] [seconds a stream at 115200]. Repeats
// (REP) are sent, as libvterm takes them, unless KORVANTE_REPEAT says otherwise.
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_streams.h"
#include "platform/console/console.h"
#include "platform/host_terminal/cp437.h"
#include "platform/host_terminal/renderer.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/terminal_parser.h"
#include "vterm_screen_check.h"

namespace {

using namespace korvante;
using bench::mismatch;

struct Kinds {
    size_t text = 0, characters = 0, sgr = 0, moves = 0, erases = 0, repeats = 0, other = 0;
};

// What the bytes were, as line_rate counts them.
Kinds classify(const std::string& out) {
    Kinds k;
    for (size_t i = 0; i < out.size();) {
        const auto b = static_cast<unsigned char>(out[i]);
        k.characters += (b & 0xC0) != 0x80;
        if (b == 0x1B && i + 1 < out.size() && out[i + 1] == '[') {
            size_t j = i + 2;
            while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7E)) ++j;
            const char f = j < out.size() ? out[j] : 0;
            const size_t length = std::min(j + 1, out.size()) - i;
            size_t& kind = f == 'm'                             ? k.sgr
                           : (f >= 'A' && f <= 'D') || f == 'H' ? k.moves
                           : f == 'K' || f == 'J'               ? k.erases
                           : f == 'b'                           ? k.repeats
                                                                : k.other;
            kind += length;
            k.characters += length - 1;
            i += length;
            continue;
        }
        if (b == '\r' || b == '\n' || b == '\b') {
            ++k.moves;
        } else if (b < 0x20) {
            ++k.other;
        } else {
            ++k.text;
        }
        ++i;
    }
    return k;
}

struct Result {
    size_t written = 0;
    Kinds kinds;
    std::string screen;
};

// The stream through the parser `perFrame` bytes at a time, every frame drawn; the first frame
// (the whole screen) is not counted.
Result replay(const std::string& data, uint8_t emulation, size_t perFrame,
              platform::Repeat repeat) {
    platform::resetConsoleState();
    resetEmulationState();
    resetSetupState();
    storeSharedByte(setupRecord.emulation, emulation);
    resetTerminal();
    resetTerminalParser();
    VTerm* vt = vterm_new(platform::kConsoleRows, platform::kConsoleCols);
    vterm_set_utf8(vt, 1);
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
    auto previous = std::make_unique<platform::ConsoleFrame>();
    auto next = std::make_unique<platform::ConsoleFrame>();
    platform::TerminalState terminal;
    terminal.terminalRows = platform::kConsoleRows;
    terminal.repeat = repeat;
    std::vector<uint8_t> shown(perFrame), captured(perFrame);
    std::string out;
    std::string counted;
    platform::consoleSnapshot(*previous);
    platform::renderDiff(nullptr, *previous, terminal, out);
    vterm_input_write(vt, out.data(), out.size());
    for (size_t at = 0; at < data.size(); at += perFrame) {
        const size_t n = std::min(perFrame, data.size() - at);
        for (size_t done = 0; done < n;) {
            TerminalOutput o(shown.data(), captured.data());
            const size_t took = terminalWrite(
                reinterpret_cast<const uint8_t*>(data.data() + at + done), n - done, o);
            if (took == 0) break;
            done += took;
        }
        platform::consoleSnapshot(*next);
        out.clear();
        platform::renderDiff(previous.get(), *next, terminal, out);
        vterm_input_write(vt, out.data(), out.size());
        counted += out;
        std::swap(previous, next);
    }
    Result r;
    r.written = counted.size();
    r.kinds = classify(counted);
    r.screen = mismatch(vt, *previous);
    vterm_free(vt);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double slowSeconds = argc > 1 ? std::atof(argv[1]) : 20;
    const double fastSeconds = argc > 2 ? std::atof(argv[2]) : 10;
    setenv("KORVANTE_REPEAT", "on", 0);
    const platform::Repeat repeat =
        platform::terminalRepeats([](const char* name) { return std::getenv(name); });
    std::printf("repeats (KORVANTE_REPEAT): %s\n", std::getenv("KORVANTE_REPEAT"));
    struct Stream {
        const char* name;
        uint8_t emulation;
        std::string (*make)(size_t);
    };
    const Stream streams[] = {
        {"plain text", 0, bench::plainTextStream},
        {"BBS art", 0, bench::ansiArtStream},
        {"VT100 host", 1, bench::vt100HostStream},
    };
    struct Rate {
        int bps;
        double seconds;
    };
    const Rate rates[] = {{2400, slowSeconds}, {115200, fastSeconds}};
    std::printf("%-11s %7s %9s %9s %9s %10s %9s %9s %9s %7s %7s %7s  %s\n", "stream", "bit/s",
                "received", "written", "per byte", "chars/byte", "text", "SGR", "moves", "erases",
                "REP", "other", "screen");
    bool allRight = true;
    for (const Rate& rate : rates) {
        const size_t bytes = static_cast<size_t>(rate.bps / 10.0 * rate.seconds);
        const size_t perFrame = std::max<size_t>(1, static_cast<size_t>(rate.bps / 10 / 60));
        for (const Stream& s : streams) {
            std::string data = s.make(bytes);
            data.resize(std::min(data.size(), bytes));
            if (data.empty()) {
                std::printf("%-11s skipped: no fixtures (set KORVANTE_FIXTURES)\n", s.name);
                continue;
            }
            const Result r = replay(data, s.emulation, perFrame, repeat);
            if (!r.screen.empty()) allRight = false;
            const Kinds& k = r.kinds;
            std::printf("%-11s %7d %9zu %9zu %9.3f %10.3f %9zu %9zu %9zu %7zu %7zu %7zu  %s\n",
                        s.name, rate.bps, data.size(), r.written, double(r.written) / data.size(),
                        double(k.characters) / data.size(), k.text, k.sgr, k.moves, k.erases,
                        k.repeats, k.other,
                        r.screen.empty() ? "equal to the console" : r.screen.c_str());
        }
    }
    return allRight ? 0 : 1;
}
