// Random bytes from a telnet host through the built-in modem's telnet layer: option
// negotiation, subnegotiations, IAC IAC and CR NUL, cut into pieces at the places the input's
// first bytes choose (a sequence may be split between two reads); then typed bytes the other
// way. Besides what the sanitizers catch, it stops when the data for the terminal is longer
// than what came in.
#include <algorithm>
#include <string>

#include "platform/modem/telnet_link.h"

using korvante::platform::TelnetLink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t pieceA = 1 + data[0] % 64;
    const size_t pieceB = 1 + data[1] % 7;
    data += 2;
    size -= 2;
    TelnetLink link(size > 0 && (data[0] & 1) ? "xterm-256color" : "ansi");
    std::string toNetwork;
    link.start(toNetwork);
    std::string terminal;
    size_t at = 0;
    for (bool big = true; at < size; big = !big) {
        const size_t n = std::min(size - at, big ? pieceA : pieceB);
        std::string piece;
        link.fromNetwork(data + at, n, piece, toNetwork);
        terminal += piece;
        at += n;
        if (toNetwork.size() > (1u << 20)) toNetwork.clear();
    }
    if (terminal.size() > size) __builtin_trap();
    link.fromTerminal(data, size, toNetwork);
    return 0;
}
