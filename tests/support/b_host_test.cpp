// The B host itself, before anything is tested against it: its checks and quoting against values
// worked out by hand or by another implementation, its packets byte for byte, its reading of
// what a terminal sends, and its faults as a scripted terminal on the other end sees them.
#include "support/b_host.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/serial/serial_driver.h"
#include "support/concat.h"
#include "support/rig.h"

namespace korvante::test {
namespace {

using namespace bproto;
using namespace std::string_literals;

TEST(BHostChecks, ChecksumRotatesAddsAndFoldsItsCarry) {
    EXPECT_EQ(checksum(""), 0);
    // 81 rotated left is 03: the top bit comes round to the bottom.
    EXPECT_EQ(checksum("\x81\x00"s), 0x03);
    // FF rotated is FF; FF + 02 = 101, whose carry is added back: 02.
    EXPECT_EQ(checksum("\xFF\x02"s), 0x02);
    // Worked out by hand: "1" "?" ETX, and a terminal's "+" reply with sequence 2.
    EXPECT_EQ(checksum("1?\x03"), 0x46);
    EXPECT_EQ(checksum("2+\x01\x01\x08\x01\x01\x03"), 0x5D);
}

TEST(BHostChecks, CrcIsTheCcittVariantStartingAtFfff) {
    EXPECT_EQ(crc16("123456789"), 0x29B1);  // the published check value
    EXPECT_EQ(crc16(""), 0xFFFF);
    EXPECT_EQ(crc16("4TC\x03"), 0x882A);  // from another implementation
    // A receiver that runs both check bytes through the CRC ends at 0.
    const std::string covered = "7N\x10\x03\xFF\x03"s;
    const uint16_t c = crc16(covered);
    EXPECT_EQ(crc16(std::string{char(c >> 8), char(c & 0xFF)}, c), 0);
}

TEST(BHostChecks, QuotingTouchesExactlyTheSixControlBytes) {
    const std::string six = "\x03\x05\x10\x11\x13\x15";
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const bool quoted = six.find(static_cast<char>(b)) != std::string::npos;
        EXPECT_EQ(mustQuote(static_cast<uint8_t>(b)), quoted) << b;
        EXPECT_EQ(quote(one), quoted ? "\x10"s + static_cast<char>(b + 0x40) : one) << b;
    }
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    EXPECT_EQ(quote(every).size(), 256u + 6u);
    EXPECT_EQ(unquote(quote(every)), every);
    // Whatever follows DLE counts by its low five bits.
    EXPECT_EQ(unquote("a\x10\x43\x10\xC3\x10\x60\x10\x10z"s), "a\x03\x03\x00\x10z"s);
}

TEST(BHostChecks, PacketsAreFramedAsTheLineCarriesThem) {
    EXPECT_EQ(packet(1, "?", false),
              "\x10"
              "B1?\x03"
              "F");
    // The checksum 10 hex is quoted like any of the six.
    EXPECT_EQ(packet(2, "N!", false),
              "\x10"
              "B2N!\x03\x10\x50");
    // CRC 117A: its high byte is XON.
    EXPECT_EQ(packet(4, "N\x0C", true),
              "\x10"
              "B4N\x0C\x03\x10\x51\x7A");
    EXPECT_EQ(packet(3, "N\x03\x05\x10\x11\x13\x15", false),
              "\x10"
              "B3N\x10"
              "C\x10"
              "E\x10"
              "P\x10"
              "Q\x10"
              "S\x10"
              "U\x03\xBE");
    // Data already in wire form keeps its quoting; the check is of what it stands for.
    EXPECT_EQ(packetFromWire(1, "N\x10\x63", false),
              "\x10"
              "B1N\x10\x63\x03\xCB");
    EXPECT_EQ(packetFromWire(5, quote("N\x03xyz"), true), packet(5, "N\x03xyz", true));
}

// The rig's COM1 as the terminal's end, written and read by the test; the host on the far end.
class BHostTest : public RigTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(platform::portOpen("COM1", term_), 0);
        readTimeout(200);
    }
    void TearDown() override { platform::portClose(term_); }

    void readTimeout(uint16_t hundredths) {
        platform::DeviceControlBlock dcb;
        platform::portGetDcb(term_, dcb);
        dcb.usReadTimeout = hundredths;
        dcb.fbTimeout = platform::kReadModeNormal;
        platform::portSetDcb(term_, dcb);
    }
    void terminalSends(const std::string& bytes) {
        uint16_t written = 0;
        platform::portWrite(term_, bytes.data(), static_cast<uint16_t>(bytes.size()), written);
    }
    // The next byte the host sent, -1 after the read timeout.
    int hostByte() {
        char c = 0;
        uint16_t got = 0;
        platform::portRead(term_, &c, 1, got);
        return got == 1 ? static_cast<uint8_t>(c) : -1;
    }
    std::string hostBytes(size_t n) {
        std::string s;
        for (int b; s.size() < n && (b = hostByte()) >= 0;) s += static_cast<char>(b);
        return s;
    }
    bool hostQuiet() {
        readTimeout(20);
        const bool quiet = hostByte() < 0;
        readTimeout(200);
        return quiet;
    }

    struct Sent {
        int seq = -1;
        std::string data;
        bool checkOk = false;
    };
    // One packet the host sent, read as a terminal would: lead-in, digit, data to an unquoted
    // ETX, the check; quoted bytes by their low five bits.
    Sent hostPacket(bool crc) {
        Sent p;
        if (hostByte() != kDle || hostByte() != 'B') return p;
        p.seq = hostByte() - '0';
        auto unquoted = [&](int b) { return b == kDle ? hostByte() & 0x1F : b; };
        for (int b; (b = hostByte()) >= 0 && b != kEtx;) p.data += static_cast<char>(unquoted(b));
        std::string check;
        for (int i = 0; i < (crc ? 2 : 1); ++i) check += static_cast<char>(unquoted(hostByte()));
        p.checkOk = check == checkOf(p.seq, p.data, crc);
        return p;
    }

    platform::PortHandle term_ = 0;
    BHost host{rig.port(1)};
};

TEST_F(BHostTest, TellsEveryKindOfAnswerApart) {
    terminalSends(
        concat("\x10+\x10"
               "0"
               "\x10"
               "7"
               "\x15"
               "\x05\x05",
               packet(3, "N\x10z", false), packet(4, "TC", true), "x",
               "\x10"
               "Q"));
    auto ev = host.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, BEvent::EnqAnswer);
    ev = host.next();
    EXPECT_EQ(ev->kind, BEvent::Ack);
    EXPECT_EQ(ev->digit, 0);
    ev = host.next();
    EXPECT_EQ(ev->kind, BEvent::Ack);
    EXPECT_EQ(ev->digit, 7);
    EXPECT_EQ(host.next()->kind, BEvent::Nak);
    ev = host.next();
    EXPECT_EQ(ev->kind, BEvent::Enq);
    EXPECT_EQ(ev->count, 2);
    ev = host.next();
    EXPECT_EQ(ev->kind, BEvent::Packet);
    EXPECT_EQ(ev->digit, 3);
    EXPECT_EQ(ev->data, "N\x10z");
    EXPECT_TRUE(ev->checkOk);
    EXPECT_EQ(ev->quotingFault, "");
    // Read with the checksum, a CRC packet has a stray byte after its one check byte.
    ev = host.next();
    EXPECT_EQ(ev->kind, BEvent::Packet);
    EXPECT_FALSE(ev->checkOk);
    EXPECT_EQ(host.next()->kind, BEvent::Stray);
    EXPECT_EQ(host.next()->kind, BEvent::Stray);
    EXPECT_EQ(host.next()->kind, BEvent::Stray);
    EXPECT_EQ(host.naks, 1);
    EXPECT_EQ(host.enqs, 1);
    EXPECT_EQ(host.stray.size(), 4u) << host.transcript();
}

TEST_F(BHostTest, FindsBytesQuotedAgainstTheRules) {
    struct Case {
        std::string wire;  // the data as the terminal put it on the line
        bool fault;
    };
    const Case cases[] = {
        {quote("N\x03\x05\x10\x11\x13\x15\x83\x90\x95"), false},
        {"N\x11", true},      // XON sent raw
        {"N\x15", true},      // NAK sent raw
        {"N\x10\x41", true},  // 01 quoted, which must go out as it is
        {"N\x10\x63", true},  // ETX quoted with the wrong high bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.wire));
        terminalSends(packetFromWire(1, c.wire, true));
        host.setCrc(true);
        auto ev = host.next();
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->kind, BEvent::Packet);
        EXPECT_TRUE(ev->checkOk);
        EXPECT_EQ(ev->data, unquote(c.wire));
        EXPECT_EQ(!ev->quotingFault.empty(), c.fault) << ev->quotingFault;
    }
    // A raw ETX in the check would end nothing, but it must be quoted too: 2N 9A ETX has the
    // checksum 03.
    terminalSends(
        "\x10"
        "B2N\x9A\x03\x03"s);
    host.setCrc(false);
    auto ev = host.next();
    ASSERT_EQ(ev->kind, BEvent::Packet);
    EXPECT_TRUE(ev->checkOk);
    EXPECT_NE(ev->quotingFault, "");
}

TEST_F(BHostTest, SpoiltPacketsFailTheirCheckWhateverTheByte) {
    for (bool crc : {false, true}) {
        host.setCrc(crc);
        for (int b = 0; b < 256; ++b) {
            const std::string data = "N"s + static_cast<char>(b);
            terminalSends(spoiltPacket(b % 10, data, crc) + packet(b % 10, data, crc));
            auto bad = host.next();
            auto good = host.next();
            ASSERT_TRUE(bad && good) << host.transcript();
            ASSERT_EQ(bad->kind, BEvent::Packet) << b;
            EXPECT_FALSE(bad->checkOk) << "byte " << b << (crc ? " CRC" : " checksum");
            EXPECT_EQ(bad->digit, b % 10);
            EXPECT_TRUE(good->checkOk) << b;
            EXPECT_EQ(good->data, data);
        }
    }
}

TEST_F(BHostTest, AnswersEnqEnqWithItsSequenceOrTheReplyItIsGiven) {
    host.setSeq(4);
    terminalSends(concat("\x05\x05", packet(5, "Nx", false)));
    auto p = host.takePacket();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, "Nx");
    EXPECT_EQ(host.seq(), 5);
    EXPECT_EQ(hostBytes(4),
              "\x10"
              "4\x10"
              "4");

    host.enqReply = [](int seq) {
        return "\x10"
               "9\x10"s +
               char('0' + seq) + "\x10"s + char('0' + seq);
    };
    terminalSends(concat("\x05\x05", packet(6, "Ny", false)));
    ASSERT_TRUE(host.takePacket());
    EXPECT_EQ(hostBytes(6),
              "\x10"
              "9\x10"
              "5\x10"
              "5");
    EXPECT_TRUE(hostQuiet()) << "one answer for the pair";
}

TEST_F(BHostTest, TakesOnlyTheExpectedPacketAndAnyFailure) {
    host.setSeq(2);
    // A repeat of 2 is acknowledged again, one from the future ignored, a bad one NAKed.
    terminalSends(packet(2, "Nold", false) + packet(5, "Nlate", false) +
                  spoiltPacket(3, "Nnew", false) + packet(3, "Nnew", false));
    auto p = host.takePacket();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->digit, 3);
    EXPECT_EQ(p->data, "Nnew");
    EXPECT_EQ(hostBytes(3),
              "\x10"
              "2\x15");
    EXPECT_EQ(host.badChecks, 1);
    // A failure counts whatever its number.
    terminalSends(packet(8, "FE", false));
    p = host.takePacket();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isPacket("F"));
    EXPECT_EQ(host.seq(), 8);
}

TEST_F(BHostTest, NoWaitOutlastsItsDeadline) {
    host.answerWait = 100ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.next());
    EXPECT_FALSE(host.takePacket());
    EXPECT_FALSE(host.upload("X"));
    EXPECT_TRUE(host.quietFor(50ms));
    // A packet that stops half way is reported, not waited for.
    terminalSends(
        "\x10"
        "B3Nabc");
    auto ev = host.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, BEvent::CutShort);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(BHostTest, StartsASessionAndAgreesOnTheSmallerOffers) {
    terminalSends(
        "\x10+\x10"
        "0");
    ASSERT_TRUE(host.expectEnqAnswer());
    auto agreed = std::async(std::launch::async, [&] {
        return host.transportParameters({1, 0, 9, 1});
    });
    Sent plus = hostPacket(false);
    EXPECT_TRUE(plus.checkOk);
    EXPECT_EQ(plus.seq, 1);
    EXPECT_EQ(plus.data, "+\x01\x00\x09\x01"s);
    terminalSends(packet(2, "+\x01\x01\x08\x01\x01", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "2");
    ASSERT_TRUE(agreed.get());
    EXPECT_EQ(host.blockSize(), 1024u);
    EXPECT_TRUE(host.crc());
    EXPECT_EQ(host.seq(), 2);
}

TEST_F(BHostTest, DownloadSpoilsEveryThirdPacketItSends) {
    host.faults.corruptEvery = 3;
    auto sent = std::async(std::launch::async, [&] { return host.download("F.TXT", "abcde", 2); });
    // The request, "ab", "cd" (spoilt), "cd", "e", "T" "C" (spoilt), "T" "C".
    const std::vector<std::pair<int, bool>> expected = {
        {1, true}, {2, true}, {3, false}, {3, true}, {4, true}, {5, false}, {5, true}};
    const std::vector<std::string> data = {"TDBF.TXT", "Nab", "Ncd", "Ncd", "Ne", "TC", "TC"};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        Sent p = hostPacket(false);
        EXPECT_EQ(p.seq, expected[i].first);
        EXPECT_EQ(p.checkOk, expected[i].second);
        if (p.checkOk) {
            EXPECT_EQ(p.data, data[i]);
            terminalSends("\x10"s + char('0' + p.seq));
        } else {
            terminalSends("\x15");
        }
    }
    EXPECT_TRUE(sent.get()) << host.transcript();
}

TEST_F(BHostTest, DownloadDropsRepeatsAndAsksAsTold) {
    host.faults.drop = {2};
    host.faults.repeat = {3};
    host.faults.enqBefore = {4};
    auto sent = std::async(std::launch::async, [&] { return host.download("F", "aabbc", 2); });
    EXPECT_EQ(hostPacket(false).data, "TDBF");
    terminalSends(
        "\x10"
        "1");
    EXPECT_EQ(hostPacket(false).data, "Naa");
    terminalSends(
        "\x10"
        "2");
    // "bb" never came: the terminal's NAK after its wait brings it.
    EXPECT_TRUE(hostQuiet());
    terminalSends("\x15");
    Sent p = hostPacket(false);
    EXPECT_EQ(p.seq, 3);
    EXPECT_EQ(p.data, "Nbb");
    terminalSends(
        "\x10"
        "3");
    // "c" twice.
    EXPECT_EQ(hostPacket(false).data, "Nc");
    p = hostPacket(false);
    EXPECT_EQ(p.seq, 4);
    EXPECT_EQ(p.data, "Nc");
    terminalSends(
        "\x10"
        "4\x10"
        "4");
    // ENQ before "T" "C", answered with the last acknowledgement.
    EXPECT_EQ(hostByte(), kEnq);
    terminalSends(
        "\x10"
        "4");
    p = hostPacket(false);
    EXPECT_EQ(p.seq, 5);
    EXPECT_EQ(p.data, "TC");
    terminalSends(
        "\x10"
        "5");
    EXPECT_TRUE(sent.get()) << host.transcript();
    EXPECT_EQ(host.staleAcks, 1);
}

TEST_F(BHostTest, UploadLosesAnAckAndNaksWhatItTakesAsSpoilt) {
    host.faults.corruptEvery = 3;
    host.faults.loseAck = {2};
    auto got = std::async(std::launch::async, [&] { return host.upload("U.TXT"); });
    Sent request = hostPacket(false);
    EXPECT_EQ(request.seq, 1);
    EXPECT_EQ(request.data, "TUBU.TXT");
    terminalSends(packet(2, "Nab", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "2");
    terminalSends(packet(3, "Ncd", false));
    EXPECT_TRUE(hostQuiet()) << "the acknowledgement is lost";
    terminalSends("\x05\x05");
    EXPECT_EQ(hostBytes(4),
              "\x10"
              "3\x10"
              "3");
    // The third packet to arrive is taken as spoilt; the fourth is a repeat.
    terminalSends(packet(3, "Ncd", false));
    EXPECT_EQ(hostByte(), kNak);
    terminalSends(packet(3, "Ncd", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "3");
    terminalSends(packet(4, "TC", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "4");
    auto content = got.get();
    ASSERT_TRUE(content) << host.transcript();
    EXPECT_EQ(*content, "abcd");
    EXPECT_EQ(host.dataSizes, (std::vector<size_t>{2, 2}));
    EXPECT_EQ(host.badChecks, 0);
}

TEST_F(BHostTest, AFailureFromTheTerminalIsAcknowledgedAndEndsTheTransfer) {
    auto got = std::async(std::launch::async, [&] { return host.upload("NONE"); });
    EXPECT_EQ(hostPacket(false).data, "TUBNONE");
    terminalSends(packet(2, "FE", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "2");
    EXPECT_FALSE(got.get());
    EXPECT_EQ(host.failures, "E");

    auto sent = std::async(std::launch::async, [&] { return host.download("D", "x"); });
    EXPECT_EQ(hostPacket(false).seq, 3);
    terminalSends(packet(4, "FA", false));
    EXPECT_EQ(hostBytes(2),
              "\x10"
              "4");
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(host.failures, "EA");
}

}  // namespace
}  // namespace korvante::test
