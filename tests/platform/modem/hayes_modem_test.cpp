// The command interpreter and call states of the built-in modem, driven with a clock of the
// test's own: commands and their results, the escape with its guard times, dialling, rings.
#include "platform/modem/hayes_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/concat.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;

// Takes the place of terminal and network: it keeps what the modem sends to either side and counts
// the actions it asks for. The fixture's helpers clear terminal alone, so remote, calls, answers
// and ends add up over a whole test.
struct Recorder : ModemActions {
    std::string terminal;
    std::string remote;
    std::vector<DialTarget> calls;
    int answers = 0;
    int ends = 0;
    void toTerminal(std::string_view b) override { terminal += b; }
    void toRemote(std::string_view b) override { remote += b; }
    void placeCall(const DialTarget& t) override { calls.push_back(t); }
    void answerCall() override { ++answers; }
    void endCall() override { ++ends; }
    std::string networkInfo() const override { return "NET INFO"; }
};

// Holds one modem and a clock that stands still unless after() or a test moves now. io is declared
// before modem because the modem is constructed from it.
class HayesModemTest : public ::testing::Test {
  protected:
    HayesModemTest() { modem.setDtr(true, now); }

    // Sends bytes and returns what the modem said in answer.
    std::string type(std::string_view bytes) {
        // Clearing first limits the result to this call's output, echo included. No time passes
        // and tick() is not called here.
        io.terminal.clear();
        modem.fromTerminal(bytes, now);
        return io.terminal;
    }
    // Moves the clock in one jump with a single tick at its end, so a timer is seen firing at the
    // new time and not at moments in between.
    std::string after(ModemClock::duration d) {
        io.terminal.clear();
        now += d;
        modem.tick(now);
        return io.terminal;
    }
    // Dials and reports success at the same instant, then leaves the CONNECT text in io.terminal.
    // A failed ASSERT returns from this helper alone, not from the calling test.
    void connect(std::string_view dial = "ATDT bbs.example.org\r") {
        type(dial);
        ASSERT_TRUE(modem.dialing());
        io.terminal.clear();
        modem.dialSucceeded(now);
        ASSERT_TRUE(modem.online());
    }

    Recorder io;
    HayesModem modem{io};
    ModemClock::time_point now = ModemClock::time_point{} + 1000s;
};

TEST_F(HayesModemTest, CommandsAnswerWithTheirResultCodes) {
    struct Case {
        const char* input;
        const char* answer;
    };
    // The cases share one modem, so settings carry over: the init string sets S7 to 255, which the
    // next case reads back. In an answer the first \r is the echo of Enter, and the result follows
    // between its own line ends: "AT\r" plus "\r\nOK\r\n".
    const Case cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"at\r", "at\r\r\nOK\r\n"},
        // The default init string: several commands on one line, blanks between them.
        {"ATE1 S7=255 S11=55 V1 X3 S0=0 \r", "ATE1 S7=255 S11=55 V1 X3 S0=0 \r\r\nOK\r\n"},
        {"ATS7?\r", "ATS7?\r\r\n255\r\n\r\nOK\r\n"},
        {"ATI\r", "ATI\r\r\nKORVANTE BUILT-IN MODEM\r\n\r\nOK\r\n"},
        {"ATI1\r", "ATI1\r\r\nNET INFO\r\n\r\nOK\r\n"},
        {"ATI2\r", "ATI2\r\r\nLAST CALL: NONE\r\n\r\nOK\r\n"},
        {"ATQ\r", "ATQ\r\r\nOK\r\n"},
        {"ATFOO\r", "ATFOO\r\r\nERROR\r\n"},
        {"ATE2\r", "ATE2\r\r\nERROR\r\n"},
        {"ATS300=1\r", "ATS300=1\r\r\nERROR\r\n"},
        {"ATS2=256\r", "ATS2=256\r\r\nERROR\r\n"},
        {"ATI9\r", "ATI9\r\r\nERROR\r\n"},
        {"ATO\r", "ATO\r\r\nNO CARRIER\r\n"},
        {"ATA\r", "ATA\r\r\nNO CARRIER\r\n"},
        {"ATH0&C1&D2M1L0\r", "ATH0&C1&D2M1L0\r\r\nOK\r\n"},
        {"AT&Z\r", "AT&Z\r\r\nERROR\r\n"},
        // A dial string no host name holds, and no target at all.
        {"ATDT bad/host\r", "ATDT bad/host\r\r\nERROR\r\n"},
        {"ATDT\r", "ATDT\r\r\nERROR\r\n"},
        // Text outside a command line is echoed and otherwise ignored.
        {"hello\r", "hello\r"},
        // Backspace takes back the last character.
        {"ATX\b\r", "ATX\b\r\r\nOK\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(type(c.input), c.answer) << c.input;
    }
    // The values written by the init string must outlast the later lines, including those that end
    // in ERROR.
    EXPECT_EQ(modem.reg(kRegCarrierWait), 255);
    EXPECT_EQ(modem.reg(11), 55);
}

TEST_F(HayesModemTest, EchoVerboseAndQuietSettingsShapeTheAnswer) {
    type("ATE0\r");
    EXPECT_EQ(type("AT\r"), "\r\nOK\r\n");
    type("ATV0\r");
    // With V0 a result is a digit and a lone \r: 4 for ERROR here, 0 for OK on the next line.
    EXPECT_EQ(type("ATX9\r"), "4\r");
    EXPECT_EQ(type("AT\r"), "0\r");
    type("ATQ1\r");
    EXPECT_EQ(type("AT\r"), "");
    // Information is text even when results are quiet.
    EXPECT_EQ(type("ATS12?\r"), "050\r\n");
    // The reset answers in the factory settings: in words, not quiet (the echo was off still).
    EXPECT_EQ(type("ATZ\r"), "\r\nOK\r\n");
    // S3 is the line-end character and 33 is '!', so '!' now ends the command and replaces \r in
    // the answer. The expected text is the echo "AT!", then "!\n", "OK" and "!\n"; the echo shows
    // that ATZ turned E1 back on.
    type("ATS3=33\r");
    EXPECT_EQ(type("AT!"),
              "AT!!\n"
              "OK!\n");
}

TEST_F(HayesModemTest, RepeatRunsTheLastCommandAgainWithoutEnter) {
    type("ATS5?\r");
    // The slash alone starts the repeat. The modem still sends a \r after "A/", so the answer has
    // the same shape as that of a line ended with Enter.
    EXPECT_EQ(type("A/"), "A/\r\r\n008\r\n\r\nOK\r\n");
}

TEST_F(HayesModemTest, OverlongCommandLineIsAnError) {
    // The echo of "AT" and 300 letters is 302 characters long, so substr(302) starts at the echoed
    // Enter. The excess is still echoed, and the error waits for the end of the line.
    EXPECT_EQ(type(test::concat("AT", std::string(300, 'E'), "\r")).substr(302), "\r\r\nERROR\r\n");
}

TEST_F(HayesModemTest, DialTargetsAreParsed) {
    struct Case {
        std::string text;
        bool ok;
        DialTarget target;
    };
    // The target is host, port and a flag that the raw: prefix, in either case, turns off; the
    // port defaults to 23. Several colons without brackets make the whole text a host, as with
    // "::1". The explicit length 7 keeps the three NULs in the string so that their removal is
    // tested, and 65536 is one above the largest port.
    const Case cases[] = {
        {"bbs.example.org", true, {"bbs.example.org", 23, true}},
        {"bbs.example.org:2323", true, {"bbs.example.org", 2323, true}},
        {"  127.0.0.1 : 6400   ", true, {"127.0.0.1", 6400, true}},
        {"raw:10.0.0.1:7", true, {"10.0.0.1", 7, false}},
        {"RAW:host", true, {"host", 23, false}},
        {"telnet:host:99", true, {"host", 99, true}},
        {"[::1]:2323", true, {"::1", 2323, true}},
        {"::1", true, {"::1", 23, true}},
        {std::string("host\0\0\0", 7), true, {"host", 23, true}},
        {"host:0", false, {}},
        {"host:65536", false, {}},
        {"host:x", false, {}},
        {"ho;st", false, {}},
        {"", false, {}},
        {"raw:", false, {}},
        {"[::1", false, {}},
    };
    for (const Case& c : cases) {
        DialTarget t;
        ASSERT_EQ(parseDialTarget(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.target) << c.text;
        }
    }
}

TEST_F(HayesModemTest, DialConnectsAtTheLineSpeed) {
    modem.setLineSpeed(1200);
    // The echo is the whole answer for now: the modem asks for the call through placeCall() and
    // stays dialing, without carrier, until dialSucceeded() or dialFailed() reports back.
    EXPECT_EQ(type("ATDT bbs.example.org:2323\r"), "ATDT bbs.example.org:2323\r");
    ASSERT_EQ(io.calls.size(), 1u);
    EXPECT_EQ(io.calls[0], (DialTarget{"bbs.example.org", 2323, true}));
    EXPECT_TRUE(modem.dialing());
    EXPECT_FALSE(modem.carrier());
    io.terminal.clear();
    modem.dialSucceeded(now);
    EXPECT_EQ(io.terminal, "\r\nCONNECT 1200\r\n");
    EXPECT_TRUE(modem.carrier());
    // On line the bytes go to the far end, not to the command interpreter.
    EXPECT_EQ(type("ATH\r"), "");
    EXPECT_EQ(io.remote, "ATH\r");
    EXPECT_TRUE(modem.online());
    // ATI2 is a command that would print text, so an empty answer shows that the line went to the
    // remote.
    EXPECT_EQ(type("ATI2\r"), "");
}

TEST_F(HayesModemTest, ConnectWordsAndNumbersFollowXAndV) {
    struct Case {
        const char* setup;
        uint32_t speed;
        const char* connect;
    };
    // X0 leaves the speed out and X1 adds it, but 300 gives a bare CONNECT even at X4. With V0,
    // 1200 becomes 5 and 9600 becomes 12, while 31250 has no number of its own and falls back to
    // 1, as does any speed in the X0 case.
    const Case cases[] = {
        {"ATX0\r", 2400, "\r\nCONNECT\r\n"},
        {"ATX1\r", 2400, "\r\nCONNECT 2400\r\n"},
        {"ATX4\r", 300, "\r\nCONNECT\r\n"},
        {"ATV0\r", 1200, "5\r"},
        {"ATV0\r", 9600, "12\r"},
        {"ATV0X0\r", 9600, "1\r"},
        {"ATV0\r", 31250, "1\r"},
    };
    for (const Case& c : cases) {
        // A new modem per case starts from the defaults, so one case's X and V settings cannot
        // reach the next. The setup line must come before the dial, while the modem still takes
        // commands.
        HayesModem m(io);
        m.setDtr(true, now);
        m.fromTerminal("ATE0\r", now);
        m.fromTerminal(c.setup, now);
        m.setLineSpeed(c.speed);
        m.fromTerminal("ATDhost\r", now);
        io.terminal.clear();
        m.dialSucceeded(now);
        EXPECT_EQ(io.terminal, c.connect) << c.setup << c.speed;
    }
}

TEST_F(HayesModemTest, FailedDialsGiveTheResultOfTheirKind) {
    struct Case {
        const char* level;
        CallFailure why;
        const char* answer;
    };
    // BUSY appears at X3 and X4, NO DIALTONE at X2 and X4; a level without the word gives NO
    // CARRIER. NotFound and Unreachable give NO CARRIER even at X4.
    const Case cases[] = {
        {"ATX4\r", CallFailure::Refused, "\r\nBUSY\r\n"},
        {"ATX3\r", CallFailure::Refused, "\r\nBUSY\r\n"},
        {"ATX1\r", CallFailure::Refused, "\r\nNO CARRIER\r\n"},
        {"ATX4\r", CallFailure::NoNetwork, "\r\nNO DIALTONE\r\n"},
        {"ATX3\r", CallFailure::NoNetwork, "\r\nNO CARRIER\r\n"},
        {"ATX2\r", CallFailure::NoNetwork, "\r\nNO DIALTONE\r\n"},
        {"ATX4\r", CallFailure::NotFound, "\r\nNO CARRIER\r\n"},
        {"ATX4\r", CallFailure::Unreachable, "\r\nNO CARRIER\r\n"},
    };
    for (const Case& c : cases) {
        type(c.level);
        type("ATDhost:1\r");
        io.terminal.clear();
        // The same modem serves all cases, so a failed dial has to bring it back to command mode
        // for the next ATX line.
        modem.dialFailed(c.why, now);
        EXPECT_EQ(io.terminal, c.answer) << c.level;
        EXPECT_FALSE(modem.dialing());
        EXPECT_FALSE(modem.carrier());
    }
    // The last-call text keeps the exact cause, UNREACHABLE from the final case, where the result
    // code said just NO CARRIER.
    EXPECT_EQ(type("ATI2\r"), "ATI2\r\r\nLAST CALL: host:1 UNREACHABLE\r\n\r\nOK\r\n");
}

TEST_F(HayesModemTest, DialGivesUpAfterS7Seconds) {
    type("ATS7=3\r");
    type("ATDT host\r");
    EXPECT_EQ(modem.nextTimer(), now + 3s);
    // 2999 ms and then 1 ms make exactly the 3 s in S7: the dial ends when the limit is reached,
    // not after it.
    EXPECT_EQ(after(2999ms), "");
    EXPECT_EQ(io.ends, 0);
    EXPECT_EQ(after(1ms), "\r\nNO ANSWER\r\n");
    EXPECT_EQ(io.ends, 1);
    EXPECT_FALSE(modem.dialing());
    // The result comes too late for a network answer to count.
    modem.dialSucceeded(now);
    EXPECT_FALSE(modem.online());
}

TEST_F(HayesModemTest, AnyKeyAbortsADialButALineFeedDoesNot) {
    type("ATDT host\r");
    // A terminal that ends lines with \r\n sends this line feed right after the dial command, and
    // it must not cancel the call.
    EXPECT_EQ(type("\n"), "");
    EXPECT_TRUE(modem.dialing());
    EXPECT_EQ(type("x"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(io.ends, 1);
    EXPECT_FALSE(modem.dialing());
    // The key is not the start of a command.
    EXPECT_EQ(type("T\r"), "T\r");
}

TEST_F(HayesModemTest, EscapeNeedsQuietOnBothSides) {
    // S12 counts fiftieths of a second, so 50 is the one-second guard that the steps below run up
    // to.
    type("ATS12=50\r");
    connect();
    // Guard time before: one second of quiet since the last data byte.
    now += 1s;
    EXPECT_EQ(type("+++"), "");
    EXPECT_EQ(modem.nextTimer(), now + 1s);
    EXPECT_EQ(after(999ms), "");
    EXPECT_EQ(after(1ms), "\r\nOK\r\n");
    EXPECT_FALSE(modem.online());
    EXPECT_TRUE(modem.carrier());
    // The escape characters are passed on as they arrive; the modem does not hold them back while
    // it waits for the second guard time.
    EXPECT_EQ(io.remote, "+++");
    // Command mode with the call up; ATO goes back on line.
    EXPECT_EQ(type("ATO\r"), "ATO\r\r\nCONNECT 9600\r\n");
    EXPECT_TRUE(modem.online());
    now += 2s;
    type("+++");
    after(1s);
    EXPECT_EQ(type("ATH\r"), "ATH\r\r\nOK\r\n");
    EXPECT_EQ(io.ends, 1);
    EXPECT_FALSE(modem.carrier());
}

TEST_F(HayesModemTest, EscapeIsDataWhenTheGuardTimesAreBroken) {
    connect();
    // One step waits, then sends. No tick runs between steps, so the gaps have to be judged from
    // the times passed along with the bytes.
    struct Step {
        ModemClock::duration wait;
        const char* bytes;
    };
    // Each sequence is followed by a long quiet; none of them may escape.
    const std::vector<std::vector<Step>> sequences = {
        {{500ms, "+++"}},                        // too little quiet before
        {{2s, "++++"}},                          // a fourth escape character
        {{2s, "+++x"}},                          // data right after
        {{2s, "+"}, {1500ms, "+"}, {0ms, "+"}},  // too slow between them
        {{2s, "ab+++"}},                         // data right before
    };
    for (const auto& steps : sequences) {
        for (const Step& s : steps) {
            now += s.wait;
            type(s.bytes);
        }
        // A sequence taken as an escape would print OK in this quiet time and leave the modem off
        // line.
        EXPECT_EQ(after(5s), "") << steps.front().bytes;
        EXPECT_TRUE(modem.online()) << steps.front().bytes;
    }
    // S12=0 turns the escape off.
    type("");
    HayesModem m(io);
    m.setDtr(true, now);
    // The register value ends at the D, so one line both turns the escape off and dials. A second
    // modem is needed because the fixture's is on line and would send the line to the remote.
    m.fromTerminal("ATS12=0DT host\r", now);
    m.dialSucceeded(now);
    now += 5s;
    m.fromTerminal("+++", now);
    now += 5s;
    m.tick(now);
    EXPECT_TRUE(m.online());
}

TEST_F(HayesModemTest, DroppingDtrHangsUpUnlessToldOtherwise) {
    connect();
    io.terminal.clear();
    // No &D command has been given yet, so this is the default: losing DTR ends the call.
    modem.setDtr(false, now);
    EXPECT_EQ(io.terminal, "\r\nNO CARRIER\r\n");
    EXPECT_EQ(io.ends, 1);
    EXPECT_FALSE(modem.carrier());
    modem.setDtr(true, now);

    type("AT&D0\r");
    connect();
    modem.setDtr(false, now);
    EXPECT_TRUE(modem.online());
    modem.setDtr(true, now);

    type("");
    now += 2s;
    type("+++");
    after(1s);
    // The +++ above brought the modem to command mode with the call still up. This line sets &D1
    // and then goes back on line with O, so that the DTR drop has an online state to leave; it now
    // returns to command mode and keeps the call.
    type("AT&D1O\r");
    io.terminal.clear();
    modem.setDtr(false, now);
    EXPECT_EQ(io.terminal, "\r\nOK\r\n");
    EXPECT_TRUE(modem.callUp());
    EXPECT_FALSE(modem.online());
}

TEST_F(HayesModemTest, RemoteCloseDropsCarrier) {
    connect();
    io.terminal.clear();
    modem.remoteClosed(now);
    EXPECT_EQ(io.terminal, "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(modem.carrier());
    EXPECT_EQ(type("AT\r"), "AT\r\r\nOK\r\n");
    // The record holds the port that was filled in, 23, and which side ended the call.
    EXPECT_EQ(
        type("ATI2\r"),
        "ATI2\r\r\nLAST CALL: bbs.example.org:23 CONNECTED, ENDED BY THE REMOTE\r\n\r\nOK\r\n");
}

TEST_F(HayesModemTest, RingsCountAndAnswerByHandOrAfterS0Rings) {
    io.terminal.clear();
    modem.incomingCall(now);
    EXPECT_EQ(io.terminal, "\r\nRING\r\n");
    EXPECT_TRUE(modem.ringing());
    EXPECT_EQ(modem.reg(kRegRingCount), 1);
    // The first RING comes at once and the next 6 s later: nothing after 5 s, a ring after 1 s
    // more.
    EXPECT_EQ(after(5s), "");
    EXPECT_EQ(after(1s), "\r\nRING\r\n");
    EXPECT_EQ(modem.reg(kRegRingCount), 2);
    EXPECT_EQ(type("ATA\r"), "ATA\r\r\nCONNECT 9600\r\n");
    EXPECT_EQ(io.answers, 1);
    EXPECT_TRUE(modem.online());
    EXPECT_FALSE(modem.ringing());
    modem.remoteClosed(now);

    // Auto-answer on the second ring, as the answer string sets it.
    type("ATS0=2\r");
    io.terminal.clear();
    modem.incomingCall(now);
    // Still 1 from the call answered by hand: the first ring alone does not reach the S0 count of
    // 2.
    EXPECT_EQ(io.answers, 1);
    // The second ring and the answer fall in the same tick, and CONNECT follows without a
    // dialSucceeded() call.
    EXPECT_EQ(after(6s), "\r\nRING\r\n\r\nCONNECT 9600\r\n");
    EXPECT_EQ(io.answers, 2);
    // No second call rings while one is up.
    EXPECT_FALSE(modem.canTakeCall());
    modem.remoteClosed(now);

    // A caller who gives up stops the rings.
    type("ATS0=0\r");
    modem.incomingCall(now);
    modem.incomingGone();
    // With the caller still there, 30 s would have brought another RING.
    EXPECT_EQ(after(30s), "");
    EXPECT_EQ(type("ATA\r"), "ATA\r\r\nNO CARRIER\r\n");
}

}  // namespace
}  // namespace korvante::platform
