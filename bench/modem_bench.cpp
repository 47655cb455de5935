// Bytes per second through the built-in modem: a host on loopback sends as fast as TCP takes it
// and the program's side reads the port (received data), or the program writes the port and the
// host drains it (sent data); over raw TCP and over telnet with every byte value (0xFF doubled on
// the wire).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "platform/serial/serial_driver.h"

namespace {

using namespace korvante::platform;

// Times 1 MB payloads in each direction between the modem port and a TCP socket in the same
// process. Call places the call and leaves both ends ready: h is the program's side, host the far
// side. In each benchmark the main thread works the port while a second thread works the socket,
// and both must finish before the iteration ends. The argument picks raw TCP with letters (0) or
// telnet with random bytes (1).
constexpr size_t kPayloadBytes = 1 << 20;

std::string payload(bool everyValue) {
    std::string s(kPayloadBytes, 'x');
    // The fixed seed gives the same bytes on each run, so results can be compared.
    std::mt19937 rng(7);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = everyValue ? static_cast<char>(rng() & 0xFF) : static_cast<char>('a' + i % 26);
    return s;
}

// A call up through the modem to a socket of our own.
struct Call {
    // The order matters: the socket listens before the modem dials, and the call is accepted
    // before CONNECT is awaited.
    explicit Call(bool telnet) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero, so bind lets the system choose a free one and
        // getsockname reads it back for the dial string.
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        portOpen("modem", h);
        DeviceControlBlock d;
        portGetDcb(h, d);
        d.usReadTimeout = 10;
        // Replaces just the low three bits, the read mode, and keeps the other timeout flags.
        d.fbTimeout = (d.fbTimeout & ~0x07) | kReadModeWait;
        portSetDcb(h, d);
        const std::string dial = std::string("ATDT ") + (telnet ? "" : "raw:") +
                                 "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\r";
        uint16_t n = 0;
        portWrite(h, dial.data(), static_cast<uint16_t>(dial.size()), n);
        host = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string seen;
        // The result text may arrive in pieces, so it is gathered until the whole line is there.
        // The host has sent nothing yet, so no payload can be swallowed here.
        while (seen.find("CONNECT 9600\r\n") == std::string::npos) {
            char buf[256];
            uint16_t got = 0;
            portRead(h, buf, sizeof buf, got);
            seen.append(buf, got);
        }
        if (telnet) {
            // Agree binary both ways, as a telnet host does, then let the offers settle.
            const char agree[] = "\xFF\xFB\x00\xFF\xFD\x00";
            ::send(host, agree, 6, 0);
            // Whatever the modem sent in the negotiation is then read away without blocking. Left
            // in the socket, those bytes would count towards wireSize in BM_ModemSend and end its
            // drain early.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            char sink[256];
            while (::recv(host, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }
    ~Call() {
        portClose(h);
        ::close(host);
        ::close(listener);
    }
    int listener = -1;
    int host = -1;
    PortHandle h = 0;
};

std::string wireForm(const std::string& data, bool telnet) {
    if (!telnet) return data;
    std::string out;
    for (char c : data) {
        out += c;
        // The bytes 41 FF 42 become 41 FF FF 42, so the wire form is longer by one for each FF in
        // the data.
        if (c == '\xFF') out += c;
    }
    return out;
}

void BM_ModemReceive(benchmark::State& state) {
    const bool telnet = state.range(0) != 0;
    const std::string data = payload(telnet);
    const std::string wire = wireForm(data, telnet);
    Call call(telnet);
    for (auto _ : state) {
        // Sending needs its own thread: the payload can exceed what the socket buffers hold, and a
        // blocking send would then wait for a reader that never gets its turn.
        std::thread sender([&] {
            size_t sent = 0;
            while (sent < wire.size()) {
                const ssize_t n = ::send(call.host, wire.data() + sent, wire.size() - sent, 0);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        });
        size_t got = 0;
        char buf[4096];
        // Counts to the size of the data, not of the wire form, as the doubled FF reaches the
        // program as one byte.
        while (got < data.size()) {
            uint16_t n = 0;
            portRead(call.h, buf, sizeof buf, n);
            got += n;
        }
        sender.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ModemReceive)->Arg(0)->Arg(1)->ArgNames({"telnet"})->UseRealTime();

void BM_ModemSend(benchmark::State& state) {
    const bool telnet = state.range(0) != 0;
    const std::string data = payload(telnet);
    const size_t wireSize = wireForm(data, telnet).size();
    Call call(telnet);
    for (auto _ : state) {
        std::thread drain([&] {
            size_t got = 0;
            char buf[65536];
            while (got < wireSize) {
                const ssize_t n = ::recv(call.host, buf, sizeof buf, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        });
        for (size_t sent = 0; sent < data.size();) {
            uint16_t n = 0;
            // The port takes a 16-bit count, so the payload goes in pieces of at most 1024 bytes;
            // the offset advances by what was accepted, n, not by the chunk.
            const uint16_t chunk =
                static_cast<uint16_t>(std::min<size_t>(1024, data.size() - sent));
            portWrite(call.h, data.data() + sent, chunk, n);
            sent += n;
        }
        // Waiting here makes the time cover arrival at the host, not just the handover to the
        // port.
        drain.join();
    }
    // Payload bytes are counted, so the doubling does not flatter the telnet rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ModemSend)->Arg(0)->Arg(1)->ArgNames({"telnet"})->UseRealTime();

}  // namespace
