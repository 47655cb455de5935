// The telnet layer byte by byte: what reaches the terminal and what goes back to the host for
// each sequence a host may send, and how the terminal's bytes are put on the wire, before and
// after binary is agreed.
#include "platform/modem/telnet_link.h"

#include <gtest/gtest.h>

#include <string>

namespace korvante::platform {
namespace {

// Feeds a telnet link fixed byte strings and compares what comes out: data for the terminal,
// replies owed to the host, and typed bytes in their wire form. `Link` calls start() first,
// because a host command that answers one of those offers gets no acknowledgement. The link keeps
// state between calls: binary is tracked separately for each direction, and a CR or a command may
// be completed by a later read. The table-driven tests therefore build a new link for each row.
constexpr char IAC = '\xFF', DONT = '\xFE', DO = '\xFD', WONT = '\xFC', WILL = '\xFB', SB = '\xFA',
               SE = '\xF0';
constexpr char BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;

// Built from a list so that zero bytes survive: BINARY is 0, and a string made from a plain
// literal would end at the first NUL.
std::string bytes(std::initializer_list<char> b) {
    return std::string(b);
}

struct Link {
    // WILL BINARY from the host switches the direction towards the terminal, DO BINARY the
    // direction towards the host, so a test can turn on either one alone.
    explicit Link(bool binaryIn = false, bool binaryOut = false) : link("VT100") {
        link.start(offers);
        if (binaryIn) host(bytes({IAC, WILL, BINARY}));
        if (binaryOut) host(bytes({IAC, DO, BINARY}));
        replies.clear();
    }
    // What the terminal gets from these host bytes; the link's replies collect in `replies`.
    std::string host(const std::string& in) {
        // `data` starts empty on each call, while `replies` keeps growing until it is cleared; a
        // test that feeds one sequence in two parts gets the joined replies.
        std::string data;
        link.fromNetwork(reinterpret_cast<const uint8_t*>(in.data()), in.size(), data, replies);
        return data;
    }
    std::string terminal(const std::string& in) {
        std::string out;
        link.fromTerminal(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
        return out;
    }
    TelnetLink link;
    std::string offers;
    std::string replies;
};

TEST(TelnetLinkTest, OffersBinarySuppressGoAheadTerminalTypeAndWindowSize) {
    Link l;
    EXPECT_EQ(l.offers, bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, DO, SGA, IAC, WILL, SGA,
                               IAC, WILL, TTYPE, IAC, WILL, NAWS}));
    // An offer changes nothing by itself: both directions stay in text mode until the host agrees.
    EXPECT_FALSE(l.link.binaryIn());
    EXPECT_FALSE(l.link.binaryOut());
}

TEST(TelnetLinkTest, HostBytesBecomeTerminalDataAndAnswers) {
    struct Case {
        const char* what;
        bool binaryIn;
        std::string fromHost;
        std::string data;
        std::string replies;
    };
    // DO NAWS and DO TTYPE answer offers made by start(), so no WILL comes back. NAWS goes
    // straight to the size, two 16-bit numbers with the high byte first: 0,80 is 80 columns and
    // 0,25 is 25 rows. TTYPE waits for the host's request (1) and answers with 0 and the name.
    // ECHO was not offered, so the host's WILL needs a DO.
    const Case cases[] = {
        {"IAC IAC is one 0xFF", false, bytes({'A', IAC, IAC, 'B'}), bytes({'A', IAC, 'B'}), ""},
        {"IAC IAC in binary", true, bytes({IAC, IAC, IAC, IAC}), bytes({IAC, IAC}), ""},
        {"CR NUL is a bare CR", false, std::string("A\r\0B", 4), "A\rB", ""},
        {"CR LF stays", false, "A\r\nB", "A\r\nB", ""},
        {"NUL not after CR stays", false, std::string("A\0B", 3), std::string("A\0B", 3), ""},
        {"CR NUL passes in binary", true, std::string("A\r\0B", 4), std::string("A\r\0B", 4), ""},
        {"every byte value in binary", true, bytes({0, 1, '\r', 0, '\x7F', '\x80', '\xFE'}),
         bytes({0, 1, '\r', 0, '\x7F', '\x80', '\xFE'}), ""},
        {"host echo is accepted", false, bytes({IAC, WILL, ECHO, 'x'}), "x",
         bytes({IAC, DO, ECHO})},
        {"unknown host option refused", false, bytes({IAC, WILL, 99, 'y'}), "y",
         bytes({IAC, DONT, 99})},
        {"unknown own option refused", false, bytes({IAC, DO, 99}), "", bytes({IAC, WONT, 99})},
        {"window size when asked", false, bytes({IAC, DO, NAWS}), "",
         bytes({IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE})},
        {"terminal type when asked", false,
         bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE, 'z'}), "z",
         bytes({IAC, SB, TTYPE, 0, 'V', 'T', '1', '0', '0', IAC, SE})},
        {"go-ahead and no-op commands vanish", false, bytes({'a', IAC, '\xF9', IAC, '\xF1', 'b'}),
         "ab", ""},
        {"a subnegotiation of another option vanishes", false,
         bytes({'a', IAC, SB, 99, 'q', 'q', IAC, SE, 'b'}), "ab", ""},
    };
    for (const Case& c : cases) {
        Link l(c.binaryIn);
        EXPECT_EQ(l.host(c.fromHost), c.data) << c.what;
        EXPECT_EQ(l.replies, c.replies) << c.what;
    }
}

// A host that asks again after the emulation changed learns the new terminal type, and the
// window stays 80 x 25.
TEST(TelnetLinkTest, TheTerminalTypeIsTheOneInUseWhenTheHostAsks) {
    std::string type = "ANSI";
    // The name comes from a callback that reads `type` by reference, so `type` is declared first
    // and outlives the link.
    TelnetLink link([&type] { return type; });
    std::string out;
    link.start(out);
    const std::string ask = bytes({IAC, SB, TTYPE, 1, IAC, SE});
    auto answer = [&](const std::string& in) {
        std::string data, replies;
        link.fromNetwork(reinterpret_cast<const uint8_t*>(in.data()), in.size(), data, replies);
        return replies;
    };
    EXPECT_EQ(answer(bytes({IAC, DO, TTYPE}) + ask),
              bytes({IAC, SB, TTYPE, 0, 'A', 'N', 'S', 'I', IAC, SE}));
    // Option 24 is already agreed, so the request alone, without another DO, must fetch the new
    // name.
    type = "VT100";
    EXPECT_EQ(answer(ask), bytes({IAC, SB, TTYPE, 0, 'V', 'T', '1', '0', '0', IAC, SE}));
    EXPECT_EQ(answer(bytes({IAC, DO, NAWS})), bytes({IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE}));
}

TEST(TelnetLinkTest, SequencesSplitAcrossReadsDecodeTheSame) {
    const std::string in = bytes({'A', '\r', 0, IAC, IAC, IAC, WILL, ECHO, 'B', '\r', '\n'});
    Link whole;
    const std::string expected = whole.host(in);
    EXPECT_EQ(expected, bytes({'A', '\r', IAC, 'B', '\r', '\n'}));
    // Eleven bytes give cuts 1 to 10. Cut 2 parts CR from its NUL, cut 4 the doubled 0xFF, cuts 6
    // and 7 fall inside IAC WILL ECHO, and cut 10 parts CR from LF.
    for (size_t cut = 1; cut < in.size(); ++cut) {
        Link split;
        std::string got = split.host(in.substr(0, cut));
        got += split.host(in.substr(cut));
        EXPECT_EQ(got, expected) << "cut at " << cut;
        EXPECT_EQ(split.replies, whole.replies) << "cut at " << cut;
    }
}

TEST(TelnetLinkTest, TerminalBytesAreEncodedForTheWire) {
    struct Case {
        const char* what;
        bool binaryOut;
        std::string fromTerminal;
        std::string wire;
    };
    // A CR at the end of the input gets its NUL in the same call; the link does not wait to see
    // whether an LF follows.
    const Case cases[] = {
        {"0xFF doubled", false, bytes({'a', IAC, 'b'}), bytes({'a', IAC, IAC, 'b'})},
        {"0xFF doubled in binary", true, bytes({IAC, IAC}), bytes({IAC, IAC, IAC, IAC})},
        {"bare CR becomes CR NUL", false, "a\rb", std::string("a\r\0b", 4)},
        {"CR at the end becomes CR NUL", false, "a\r", std::string("a\r\0", 3)},
        {"CR LF stays", false, "a\r\nb", "a\r\nb"},
        {"CR passes in binary", true, "a\rb\r", "a\rb\r"},
        {"NUL passes", false, std::string("\0", 1), std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        Link l(false, c.binaryOut);
        EXPECT_EQ(l.terminal(c.fromTerminal), c.wire) << c.what;
    }
}

TEST(TelnetLinkTest, BinaryFollowsTheHostsAnswers) {
    Link l;
    l.host(bytes({IAC, WILL, BINARY, IAC, DO, BINARY}));
    EXPECT_TRUE(l.link.binaryIn());
    EXPECT_TRUE(l.link.binaryOut());
    // Answers to our own offers get no answer back.
    EXPECT_EQ(l.replies, "");
    // WONT withdraws the host's sending side alone, so the two directions now differ: CR NUL from
    // the host shrinks to CR again, while a typed CR still leaves without a NUL.
    l.host(bytes({IAC, WONT, BINARY}));
    EXPECT_FALSE(l.link.binaryIn());
    EXPECT_TRUE(l.link.binaryOut());
    EXPECT_EQ(l.host(std::string("\r\0", 2)), "\r");
    EXPECT_EQ(l.terminal("\r"), "\r");
}

}  // namespace
}  // namespace korvante::platform
