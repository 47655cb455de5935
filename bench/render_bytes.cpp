// Bytes the renderer writes to the user's terminal: the streams go through the console's TTY
// output in the pieces that arrive between two frames (at 60 frames a second, for a line speed),
// and each frame is the renderer's diff from the one before, on an 80 x 25 terminal whose state
// the frames carry from one to the next, as the renderer thread does. Prints, for each stream
// and speed, the frames, the bytes written, and the bytes written per byte received. Run by
// hand: render_bytes [megabytes per stream]. (bench/line_rate.cpp paces the whole receive path
// and the renderer thread in real time, beside picocom.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_streams.h"
#include "platform/console/console.h"
#include "platform/host_terminal/renderer.h"

namespace {

using namespace korvante;

struct Totals {
    size_t frames = 0;
    size_t written = 0;
    size_t characters = 0;  // written, a UTF-8 character counted once
};

Totals render(const std::string& stream, size_t bytesPerFrame) {
    platform::resetConsoleState();
    auto previous = std::make_unique<platform::ConsoleFrame>();
    auto next = std::make_unique<platform::ConsoleFrame>();
    std::string out;
    platform::TerminalState terminal;
    terminal.terminalRows = platform::kConsoleRows;
    Totals t;
    bool first = true;
    for (size_t at = 0; at < stream.size(); at += bytesPerFrame) {
        platform::consoleWriteTTY(std::string_view(stream).substr(at, bytesPerFrame));
        platform::consoleSnapshot(*next);
        out.clear();
        platform::renderDiff(first ? nullptr : previous.get(), *next, terminal, out);
        first = false;
        if (!out.empty()) ++t.frames;
        t.written += out.size();
        t.characters +=
            out.size() - static_cast<size_t>(std::count_if(out.begin(), out.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
            }));
        std::swap(previous, next);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
    const size_t bytes = std::max<size_t>(megabytes, 1) << 20;
    struct Stream {
        const char* name;
        std::string data;
    };
    const Stream streams[] = {
        {"BBS art fixtures", bench::ansiArtStream(bytes)},
        {"scrolling flood (text)", bench::plainTextStream(bytes)},
    };
    // Bytes between two frames at 60 a second: ten bits a character on the line.
    struct Speed {
        const char* name;
        size_t perFrame;
    };
    const Speed speeds[] = {{"2400 bps", 2400 / 10 / 60},
                            {"115200 bps", 115200 / 10 / 60},
                            {"full speed (100 MB/s)", 100'000'000 / 60}};
    // "chars/byte" counts a character of UTF-8 once: what the output costs beside a terminal
    // that takes the code page's bytes as they are.
    std::printf("%-24s %-22s %8s %12s %12s %10s %10s\n", "stream", "speed", "frames", "written",
                "per frame", "per byte", "chars/byte");
    for (const Stream& s : streams) {
        if (s.data.empty()) {
            std::printf("%-24s skipped: no fixtures (set KORVANTE_FIXTURES)\n", s.name);
            continue;
        }
        for (const Speed& v : speeds) {
            const Totals t = render(s.data, v.perFrame);
            std::printf("%-24s %-22s %8zu %12zu %12.0f %10.3f %10.3f\n", s.name, v.name, t.frames,
                        t.written, t.frames ? double(t.written) / t.frames : 0.0,
                        double(t.written) / s.data.size(), double(t.characters) / s.data.size());
        }
    }
    return 0;
}
