// The XMODEM engines against a far end played byte by byte on the loopback: the sender's block
// sizes and padding, its answers to NAK and CAN; the receiver's repeats, refusals, error codes,
// start fallback and aborts; the driver's file-name prompt and open rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "support/concat.h"
#include "transfer/engine_fixture.h"

namespace korvante::test {
namespace {

using platform::fileClose;

const std::string kFourCans(4, static_cast<char>(kCan));

TEST(BlockChecks, CrcAndChecksumOfKnownData) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(blockCrc16(bytes, text.size()), 0x31C3);  // the published check value
    EXPECT_EQ(blockChecksum(bytes, text.size()),
              (49 + 50 + 51 + 52 + 53 + 54 + 55 + 56 + 57) % 256);
    const uint8_t ff[2] = {0xFF, 0xFF};
    EXPECT_EQ(blockChecksum(ff, 2), 0xFE);
}

// --- the sender ---

class XmodemSendTest : public EngineTest {
  protected:
    // The receiver's start, once the sender has purged what was waiting and shows that it waits:
    // a start sent earlier would be purged with the rest.
    void answerStart(uint8_t start) {
        ASSERT_TRUE(rig.waitForScreen("Waiting for \"C\""));
        far.send(start);
    }
    // Sends a file of `content` with the sender, the far end starting with `start` and
    // acknowledging every block; returns the blocks as they arrived.
    std::vector<SentBlock> sendFile(const std::string& content, bool oneK, uint8_t start) {
        Rig::writeFile(rig.currentDir() / "OUT.BIN", content);
        xmodemState.file = openForSend("OUT.BIN");
        transferStore(transferState.oneKBlocks, oneK ? 1 : 0);
        auto run = runEngine([] { xmodemSend(); });
        std::vector<SentBlock> blocks;
        if (!content.empty()) {
            answerStart(start);
            const size_t checkBytes = start == kNak ? 1 : 2;
            for (int guard = 0; guard < 100; ++guard) {
                SentBlock block = readSentBlock(far, checkBytes);
                if (block.header == kEot) {
                    far.send(kAck);
                    break;
                }
                if (block.data.empty()) {
                    ADD_FAILURE() << "unexpected byte " << block.header;
                    break;
                }
                blocks.push_back(std::move(block));
                far.send(kAck);
            }
        }
        EXPECT_TRUE(finished(run));
        fileClose(xmodemState.file);
        xmodemState.file = platform::kNoFileHandle;
        return blocks;
    }
};

struct SendCase {
    const char* name;
    size_t fileSize;
    bool oneK;
    uint8_t start;                   // NAK: checksum, "C": CRC
    std::vector<size_t> blockSizes;  // as they must arrive
};

class XmodemSendSizes : public XmodemSendTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(XmodemSendSizes, BlocksArePaddedNumberedAndChecked) {
    const SendCase& c = GetParam();
    const std::string content = patternBytes(c.fileSize);
    const auto blocks = sendFile(content, c.oneK, c.start);
    EXPECT_EQ(failed(), 0);
    if (c.blockSizes.empty()) {
        // An empty file: not a byte, not even EOT.
        EXPECT_EQ(far.rest(), "");
        return;
    }
    ASSERT_EQ(blocks.size(), c.blockSizes.size());
    std::string sent;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const SentBlock& b = blocks[i];
        SCOPED_TRACE(concat("block ", std::to_string(i + 1)));
        EXPECT_EQ(b.header, c.blockSizes[i] == 1024 ? kStx : kSoh);
        EXPECT_EQ(b.number, static_cast<uint8_t>(i + 1));
        EXPECT_EQ(b.complement, static_cast<uint8_t>(255 - (i + 1)));
        ASSERT_EQ(b.data.size(), c.blockSizes[i]);
        EXPECT_EQ(b.check, checkOf(b.data, c.start != kNak));
        sent += b.data;
    }
    // The file's bytes, then padding to the end of the last block.
    ASSERT_GE(sent.size(), content.size());
    EXPECT_EQ(sent.substr(0, content.size()), content);
    EXPECT_EQ(sent.substr(content.size()),
              std::string(sent.size() - content.size(), static_cast<char>(kPadByte)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, XmodemSendSizes,
    ::testing::Values(
        SendCase{"EmptyFileSendsNothing", 0, false, 'C', {}},
        SendCase{"EmptyFileWith1KSendsNothing", 0, true, 'C', {}},
        // 1000 bytes never make a whole 1K block: eight 128-byte blocks, the last 104 + 24 pad.
        SendCase{"ThousandBytesWith1K", 1000, true, 'C', std::vector<size_t>(8, 128)},
        SendCase{"TwoKPlus52With1K", 2 * 1024 + 52, true, 'C', {1024, 1024, 128}},
        SendCase{"Exact1KWithChecksum", 1024, true, kNak, {1024}},
        SendCase{"PlainXmodemNever1K", 2 * 1024 + 52, false, kNak, std::vector<size_t>(17, 128)},
        SendCase{"ExactBlockNeedsNoPadBlock", 256, false, 'C', {128, 128}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmodemSendTest, NakAndLoneCanResendTheSameBlock) {
    ScreenLog screen;
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(200));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    // A first CAN in the start is only noted.
    answerStart(kCan);
    far.send('C');
    const std::string first = far.read(133);
    ASSERT_EQ(first.size(), 133u);
    far.send(kNak);
    EXPECT_EQ(far.read(133), first);
    // CAN and then anything but CAN: one more failed block, not an abort.
    far.send(std::string{static_cast<char>(kCan), 'x'});
    EXPECT_EQ(far.read(133), first);
    far.send(kAck);
    const std::string second = far.read(133);
    EXPECT_EQ(static_cast<uint8_t>(second[1]), 2);
    far.send(kAck);
    // A reply to EOT other than ACK gets another EOT.
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kNak);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(far.rest(), "");
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Resent block"));
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Block sent"));
    EXPECT_EQ(screen.seen(ScreenLog::Mode), std::vector<std::string>{"CRC"});
    EXPECT_EQ(transferLoad(transferState.blockCount), 2);
    EXPECT_EQ(transferLoad(transferState.byteCount), 256u);
}

TEST_F(XmodemSendTest, TwoCansAbortWithFourCans) {
    ScreenLog screen;
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(300));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    answerStart(kNak);
    ASSERT_EQ(far.read(132).size(), 132u);
    far.send(std::string(2, static_cast<char>(kCan)));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(XmodemSendTest, SilentReceiverEndsTheSendAfterAHundredReads) {
    lineMode(1);
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(10));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
}

// The receiver's reply to EOT: lost once (the EOT is sent again and its ACK counts), or lost for
// good after every block was acknowledged (a receiver that exits at once behind a pty): a
// success within a few resends, saying that the last reply was missing.
TEST_F(XmodemSendTest, EotIsRepeatedOnSilenceAndALostLastAckStillSucceeds) {
    for (const bool ackComes : {true, false}) {
        SCOPED_TRACE(ackComes ? "late ACK" : "no ACK");
        resetXmodemState();
        setPurgeWaitForTests(20);
        ScreenLog screen;
        Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(200));
        xmodemState.file = openForSend("OUT.BIN");
        auto run = runEngine([] { xmodemSend(); });
        answerStart('C');
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(readSentBlock(far, 2).header, kSoh);
            far.send(kAck);
        }
        // The first EOT gets no reply: it comes again after three silent reads (a receiver may
        // wait a moment to see that nothing follows an EOT, and one sent again within that
        // wait would spoil the first).
        EXPECT_EQ(far.readByte(), kEot);
        EXPECT_EQ(far.readByte(150ms), -1);
        EXPECT_EQ(far.readByte(), kEot);
        if (ackComes) far.send(kAck);
        ASSERT_TRUE(finished(run, 10s));
        const std::string rest = far.rest();
        EXPECT_EQ(rest, ackComes ? "" : std::string(kEndResends - 1, static_cast<char>(kEot)));
        EXPECT_EQ(failed(), 0);
        EXPECT_EQ(screen.saw(ScreenLog::Status, kLastReplyMissingText), !ackComes);
        fileClose(xmodemState.file);
        xmodemState.file = platform::kNoFileHandle;
    }
}

// An ACK doubled on the line answers one block, not the next: the next block waits for its own
// answer, so a NAK of it brings that same block again (a sender that took the second ACK for
// it would have sent block 3 by then), and the file ends only after every block's own ACK.
TEST_F(XmodemSendTest, ADoubledAckIsNotTakenForTheNextBlock) {
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(300));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    answerStart('C');
    ASSERT_EQ(readSentBlock(far, 2).number, 1);
    far.send(std::string(2, static_cast<char>(kAck)));
    const SentBlock second = readSentBlock(far, 2);
    ASSERT_EQ(second.header, kSoh);
    EXPECT_EQ(second.number, 2);
    far.send(kNak);
    const SentBlock again = readSentBlock(far, 2);
    EXPECT_EQ(again.number, 2);
    EXPECT_EQ(again.data, second.data);
    far.send(kAck);
    EXPECT_EQ(readSentBlock(far, 2).number, 3);
    far.send(kAck);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(far.rest(), "");
    fileClose(xmodemState.file);
    xmodemState.file = platform::kNoFileHandle;
}

// A receiver that answered an EOT with anything but ACK was there and had not taken it: its
// silence afterwards is no lost last reply but a failure, and two CANs end the send at once.
struct RefusedEotCase {
    const char* name;
    std::string reply;  // the answer to the first EOT; silence after it
    int eotsAfter;      // EOTs sent after the answer before the send fails
};

class XmodemRefusedEotTest : public XmodemSendTest,
                             public ::testing::WithParamInterface<RefusedEotCase> {};

TEST_P(XmodemRefusedEotTest, SilenceAfterARefusedEotIsAFailure) {
    const RefusedEotCase& c = GetParam();
    setPurgeWaitForTests(20);
    ScreenLog screen;
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(100));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    answerStart('C');
    ASSERT_EQ(readSentBlock(far, 2).header, kSoh);
    far.send(kAck);
    ASSERT_EQ(far.readByte(), kEot);
    far.send(c.reply);
    ASSERT_TRUE(finished(run, 10s));
    std::string expected(static_cast<size_t>(c.eotsAfter), static_cast<char>(kEot));
    expected += kFourCans;
    EXPECT_EQ(far.rest(), expected);
    EXPECT_EQ(failed(), 1);
    EXPECT_FALSE(screen.saw(ScreenLog::Status, kLastReplyMissingText));
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
    fileClose(xmodemState.file);
    xmodemState.file = platform::kNoFileHandle;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, XmodemRefusedEotTest,
    ::testing::Values(RefusedEotCase{"Nak", std::string(1, static_cast<char>(kNak)),
                                     1 + kEndResends},
                      RefusedEotCase{"Noise", "x", 1 + kEndResends},
                      RefusedEotCase{"TwoCans", std::string(2, static_cast<char>(kCan)), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Streamed blocks are never acknowledged: without the ACK of the EOT nothing says the file
// arrived, so silence there is still a failure.
TEST_F(XmodemSendTest, StreamedFileWithoutTheAckOfItsEotFails) {
    lineMode(1);
    transferStore(transferState.streaming, 1);
    ScreenLog screen;
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(200));
    xmodemState.file = openForSend("OUT.BIN");
    auto run = runEngine([] { xmodemSend(); });
    answerStart('G');
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 1);
    EXPECT_FALSE(screen.saw(ScreenLog::Status, kLastReplyMissingText));
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(XmodemSendTest, InputWaitingBeforeTheStartIsPurged) {
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(10));
    xmodemState.file = openForSend("OUT.BIN");
    // Left over from the terminal session, with no start request in it.
    far.send("ls -l\r\nx");
    auto run = runEngine([] { xmodemSend(); });
    // Nothing is sent until the receiver asks after the purge.
    EXPECT_EQ(far.readByte(300ms), -1);
    answerStart('C');
    const std::string block = far.read(133);
    ASSERT_EQ(block.size(), 133u);
    far.send(kAck);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

// A receiver started before the upload (the user typed "rx FILE" on the host first) has asked
// already while the menus were up: its request, among the bytes purged before the start, starts
// the send at once. Its last request says which check it wants.
struct WaitingReceiverCase {
    const char* name;
    const char* waiting;
    size_t blockSize;  // 132 with a checksum, 133 with a CRC
};

class XmodemWaitingReceiver : public XmodemSendTest,
                              public ::testing::WithParamInterface<WaitingReceiverCase> {};

TEST_P(XmodemWaitingReceiver, StartsOnTheRequestAlreadySent) {
    const WaitingReceiverCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "OUT.BIN", patternBytes(10));
    xmodemState.file = openForSend("OUT.BIN");
    far.send(c.waiting);
    auto run = runEngine([] { xmodemSend(); });
    // The receiver says nothing more: the block comes without another request.
    const std::string block = far.read(c.blockSize, 10s);
    ASSERT_EQ(block.size(), c.blockSize);
    EXPECT_EQ(static_cast<uint8_t>(block[0]), kSoh);
    EXPECT_EQ(far.readByte(300ms), -1);  // exactly one block, nothing after it
    far.send(kAck);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, XmodemWaitingReceiver,
    ::testing::Values(WaitingReceiverCase{"CrcAfterTheEcho", "rx OUT.BIN\r\nC", 133},
                      WaitingReceiverCase{"RepeatedCrcRequests", "CCC", 133},
                      WaitingReceiverCase{"ChecksumNak", "x\x15", 132},
                      WaitingReceiverCase{"TheLastRequestCounts", "C\x15", 132}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the receiver ---

class XmodemReceiveTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        xmodemState.file = createForReceive("IN.BIN");
        ASSERT_NE(xmodemState.file, platform::kNoFileHandle);
    }
    std::future<void> startReceiver(bool oneK = false) {
        transferStore(transferState.oneKBlocks, oneK ? 1 : 0);
        return runEngine([] {
            xmodemReceive();
            // As the driver does after the engine.
            if (xmodemState.file != platform::kNoFileHandle) fileClose(xmodemState.file);
            xmodemState.file = platform::kNoFileHandle;
        });
    }
    std::string received() { return Rig::readFile(rig.currentDir() / "IN.BIN"); }
    // Sends a block and expects `answer` to it.
    void exchange(const std::string& block, int answer = kAck) {
        far.send(block);
        EXPECT_EQ(far.readByte(), answer);
    }
    // The end of a transfer: EOT and its ACK.
    void endWithEot(std::future<void>& run) {
        exchange(std::string(1, static_cast<char>(kEot)));
        ASSERT_TRUE(finished(run));
    }
    const std::string one = patternBytes(128, 1);
    const std::string two = patternBytes(128, 2);
};

TEST_F(XmodemReceiveTest, CrcBlocksUntilEotAreWrittenWhole) {
    ScreenLog screen;
    auto run = startReceiver(true);
    EXPECT_EQ(far.readByte(), 'C');
    const std::string big = patternBytes(1024, 3);
    exchange(makeBlock(1, big, true, kStx));
    exchange(makeBlock(2, "tail", true));
    endWithEot(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(received(), big + "tail" + std::string(124, static_cast<char>(kPadByte)));
    EXPECT_EQ(screen.seen(ScreenLog::Mode), std::vector<std::string>{"CRC"});
    EXPECT_EQ(screen.seen(ScreenLog::Status),
              (std::vector<std::string>{"Received Block", "SUCCESS"}));
    EXPECT_EQ(transferLoad(transferState.blockCount), 2);
    EXPECT_EQ(transferLoad(transferState.byteCount), 1024u + 128u);
}

TEST_F(XmodemReceiveTest, StxIsRefusedInPlainXmodem) {
    ScreenLog screen;
    auto run = startReceiver(false);
    EXPECT_EQ(far.readByte(), 'C');
    exchange(makeBlock(1, patternBytes(1024), true, kStx), kNak);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "Timeout in SOH");
    exchange(makeBlock(1, one, true));
    endWithEot(run);
    EXPECT_EQ(received(), one);
}

TEST_F(XmodemReceiveTest, RepeatedBlockIsAcknowledgedAndNotWrittenTwice) {
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    exchange(makeBlock(1, one, true));
    exchange(makeBlock(1, one, true));
    exchange(makeBlock(2, two, true));
    endWithEot(run);
    EXPECT_EQ(received(), one + two);
    EXPECT_EQ(failed(), 0);
}

TEST_F(XmodemReceiveTest, BlockZeroFirstIsTakenAsARepeat) {
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    exchange(makeBlock(0, two, true));
    exchange(makeBlock(1, one, true));
    endWithEot(run);
    EXPECT_EQ(received(), one);
}

TEST_F(XmodemReceiveTest, LoneCanIsAnErrorAndTwoCansAbort) {
    ScreenLog screen;
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    exchange(makeBlock(1, one, true));
    exchange(std::string{static_cast<char>(kCan), 'x'}, kNak);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "Timeout in SOH");
    exchange(makeBlock(2, two, true));
    far.send(std::string(2, static_cast<char>(kCan)));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
    // The partial file stays.
    EXPECT_EQ(received(), one + two);
}

TEST_F(XmodemReceiveTest, BlockOutOfStepAborts) {
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    exchange(makeBlock(1, one, true));
    far.send(makeBlock(3, two, true));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(received(), one);
}

struct DamagedBlock {
    const char* name;
    std::string bytes;   // what the far end sends (then it stays silent)
    const char* status;  // what the receiver shows before its NAK
};

std::string withByte(std::string block, size_t at, char value) {
    block[at] = value;
    return block;
}

class XmodemDamagedBlock : public XmodemReceiveTest,
                           public ::testing::WithParamInterface<DamagedBlock> {};

TEST_P(XmodemDamagedBlock, IsRefusedWithItsStatusAndANak) {
    ScreenLog screen;
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    exchange(GetParam().bytes, kNak);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), GetParam().status);
    exchange(makeBlock(1, one, true));
    endWithEot(run);
    EXPECT_EQ(received(), one);
    EXPECT_EQ(failed(), 0);
}

const std::string kGood = makeBlock(1, patternBytes(128, 1), true);

INSTANTIATE_TEST_SUITE_P(
    Codes, XmodemDamagedBlock,
    ::testing::Values(DamagedBlock{"StrayByte", "x", "Timeout in SOH"},
                      DamagedBlock{"NumberMissing", kGood.substr(0, 1), "Timeout in BLK#"},
                      DamagedBlock{"ComplementMissing", kGood.substr(0, 2), "Timeout in BLK#"},
                      DamagedBlock{"DataShort", kGood.substr(0, 3 + 100), "Timeout in Data"},
                      DamagedBlock{"CheckByteMissing", kGood.substr(0, kGood.size() - 1),
                                   "Timeout"},
                      DamagedBlock{"DataChanged", withByte(kGood, 50, '\x55'), "CRC error"},
                      DamagedBlock{"ComplementWrong", withByte(kGood, 2, '\x00'), "Blk num error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmodemReceiveTest, TenFailedBlocksInARowAbort) {
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    const std::string bad = withByte(makeBlock(1, one, true), 60, '\x01');
    for (int i = 0; i < 9; ++i) exchange(bad, kNak);
    far.send(bad);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
}

TEST_F(XmodemReceiveTest, SilentSenderGetsThreeRoundsThenChecksumNak) {
    ScreenLog screen;
    auto run = startReceiver();
    // Three rounds of one "C" and three silent reads each, then the fall-back to checksums.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(far.readByte(), 'C');
    EXPECT_EQ(far.readByte(), kNak);
    exchange(makeBlock(1, one, false));
    endWithEot(run);
    EXPECT_EQ(received(), one);
    EXPECT_EQ(screen.seen(ScreenLog::Mode), std::vector<std::string>{"Checksum"});
}

TEST_F(XmodemReceiveTest, ChecksumMismatchIsRefused) {
    ScreenLog screen;
    auto run = startReceiver();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(far.readByte(), 'C');
    EXPECT_EQ(far.readByte(), kNak);
    exchange(withByte(makeBlock(1, one, false), 10, '\x7F'), kNak);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "Checksum error");
    exchange(makeBlock(1, one, false));
    endWithEot(run);
    EXPECT_EQ(received(), one);
}

TEST_F(XmodemReceiveTest, EscInTheStartAbortsWithCans) {
    ScreenLog screen;
    rig.typeKeys("\x1b");
    auto run = startReceiver();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), concat("C", kFourCans));
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(XmodemReceiveTest, FileThatCannotTakeTheBlockAborts) {
    // The disk is full: the block cannot be written, so the transfer must not go on as if it was.
    fileClose(xmodemState.file);
    xmodemState.file = platform::kNoFileHandle;
    ASSERT_EQ(platform::fileOpen("/dev/full", platform::kOpenExisting, platform::kAccessWrite,
                                 xmodemState.file),
              platform::kNoError);
    ScreenLog screen;
    auto run = startReceiver();
    EXPECT_EQ(far.readByte(), 'C');
    far.send(makeBlock(1, one, true));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "ABORTING"));
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), kDiskFullText) << "the reason is left shown";
}

// --- the driver ---

class XmodemDriverTest : public EngineTest {
  protected:
    std::future<void> startDriver(bool uploading, bool oneK = false) {
        transferStore(transferState.uploading, uploading ? 1 : 0);
        transferStore(transferState.oneKBlocks, oneK ? 1 : 0);
        return runEngine([] { xmodemTransfer(); });
    }
    // Plays a sender of one block of `data`.
    void sendOneBlock(const std::string& data) {
        EXPECT_EQ(far.readByte(), 'C');
        far.send(makeBlock(1, data, true));
        EXPECT_EQ(far.readByte(), kAck);
        far.send(kEot);
        EXPECT_EQ(far.readByte(), kAck);
    }
    ScreenLog screen;
};

TEST_F(XmodemDriverTest, DownloadShowsTheNameAfterItsDirectoryAndWritesTheFile) {
    std::filesystem::create_directory(rig.currentDir() / "sub");
    rig.typeKeys("sub\\GOT.BIN\r");
    auto run = startDriver(false, true);
    sendOneBlock("hello");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "sub" / "GOT.BIN"),
              concat("hello", std::string(123, static_cast<char>(kPadByte))));
    // (The prompt's border stood on the field's row before the window came.)
    EXPECT_EQ(screen.seen(ScreenLog::FileName).back(), "GOT.BIN");
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Xmodem 1K Download"));
    EXPECT_EQ(statusWindowOpenings(), 1);
}

struct ExistingCase {
    const char* name;
    const char* keys;      // typed after "File exists..."
    const char* fileName;  // where the block lands ("" when nothing is received)
};

class XmodemExistingFile : public XmodemDriverTest,
                           public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(XmodemExistingFile, IsOnlyReplacedWhenTheUserSaysSo) {
    const ExistingCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "HAVE.BIN", "old");
    rig.typeKeys("HAVE.BIN\r");
    auto run = startDriver(false);
    ASSERT_TRUE(rig.waitForScreen("File exists. [R]etype, [O]verwrite, ESC? "));
    rig.typeKeys(c.keys);
    const std::string target = c.fileName;
    if (!target.empty()) sendOneBlock("new");
    ASSERT_TRUE(finished(run));
    const std::string block = concat("new", std::string(125, static_cast<char>(kPadByte)));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "HAVE.BIN"), target == "HAVE.BIN" ? block : "old");
    if (target.empty()) {
        EXPECT_EQ(far.rest(), "");
        EXPECT_EQ(statusWindowOpenings(), 0);
    } else {
        EXPECT_EQ(Rig::readFile(rig.currentDir() / target), block);
        EXPECT_EQ(failed(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, XmodemExistingFile,
                         ::testing::Values(ExistingCase{"Overwrite", "o", "HAVE.BIN"},
                                           ExistingCase{"Retype", "RNEW.BIN\r", "NEW.BIN"},
                                           ExistingCase{"Esc", "\x1b", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmodemDriverTest, UploadOfAMissingFileAsksAgain) {
    rig.typeKeys("NOPE.BIN\r");
    auto run = startDriver(true);
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), "");
    EXPECT_EQ(statusWindowOpenings(), 0);
}

TEST_F(XmodemDriverTest, UploadSendsTheTypedFile) {
    Rig::writeFile(rig.currentDir() / "UP.BIN", patternBytes(130));
    rig.typeKeys("UP.BIN\r");
    auto run = startDriver(true);
    ASSERT_TRUE(rig.waitForScreen("Waiting for \"C\""));
    far.send('C');
    const std::string b1 = far.read(133);
    far.send(kAck);
    const std::string b2 = far.read(133);
    far.send(kAck);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(b1.substr(3, 128) + b2.substr(3, 2), patternBytes(130));
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Xmodem Upload"));
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Waiting for \"C\""));
}

}  // namespace
}  // namespace korvante::test
