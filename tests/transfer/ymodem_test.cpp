// The YMODEM and YMODEM-G engines against a far end played byte by byte on the loopback: headers,
// names and lengths, renaming, the end of a batch, ESC and aborts on the receiving side; the
// batch sender's headers, directory part, empty files, end-of-batch block and streaming.
#include "transfer/ymodem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "transfer/engine_fixture.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Compared with everything left on the line, so an exact match proves that the engine sent these
// four bytes and neither a NAK nor a further CAN beside them.
const std::string kFourCans(4, static_cast<char>(kCan));

// What a directory holds: name -> contents.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
    // The map sorts by name, so the comparisons do not depend on the unspecified order of
    // directory_iterator.
    std::map<std::string, std::string> files;
    // Subdirectories are passed over and not entered. That lets a test check the parent of the
    // current directory for stray files although the current directory itself lies in it.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = Rig::readFile(e.path());
    return files;
}

TEST(YmodemHeader, NameKeepsOnlyWhatFollowsTheLastSeparator) {
    struct Case {
        std::string header;
        std::string name;
    };
    const Case cases[] = {
        {"C:\\TEMP\\A.DAT", "A.DAT"},
        {"../../etc/passwd", "passwd"},
        {"/abs/C.DAT", "C.DAT"},
        {"D:E.DAT", "E.DAT"},
        {"PLAIN.TXT", "PLAIN.TXT"},
        {"..", ""},
        {".", ""},
        {"dir/..", ""},
        {"dir/", ""},
        {"C:", ""},
        {"", ""},
    };
    // Each header is laid out as on the wire: name, NUL, then further text, filled with NULs to
    // 128 bytes. The digits after the NUL must not leak into the name; with an empty name the
    // block starts with the NUL and the result must still be empty.
    for (const Case& c : cases) {
        std::string data = c.header;
        data += '\0';
        data += "1234";
        data.resize(128, '\0');
        EXPECT_EQ(receivedFileName(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                  c.name)
            << c.header;
    }
    // A name that fills the block without a NUL is taken whole, never read past the block.
    const std::string full(128, 'N');
    EXPECT_EQ(receivedFileName(reinterpret_cast<const uint8_t*>(full.data()), full.size()), full);
}

TEST(YmodemHeader, LengthIsTheDecimalNumberAfterTheName) {
    struct Case {
        std::string afterName;
        int64_t length;
    };
    // The number ends at the first character that is not a digit, so the fields after the space
    // are ignored. -1 means no usable length and must stay distinct from 0, which announces an
    // empty file. The twenty nines exceed the int64_t maximum of 9223372036854775807 and must give
    // -1, not a wrapped value.
    const Case cases[] = {
        {"300", 300},
        {"1048583 14655174737 100644 0 3 3145749", 1048583},
        {"0", 0},
        {"", -1},
        {" 12", -1},
        {"x12", -1},
        {"99999999999999999999", -1},
    };
    for (const Case& c : cases) {
        std::string data = "NAME";
        // Appended on its own because a literal with a NUL inside would be cut there when turned
        // into a std::string.
        data += '\0';
        data += c.afterName;
        data.resize(128, '\0');
        EXPECT_EQ(headerFileLength(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                  c.length)
            << c.afterName;
    }
}

// --- receiving ---

class YmodemReceiveTest : public EngineTest {
  protected:
    // The settings are stored before the engine starts, because it runs alongside the test and
    // takes its mode from them. Reading the first start character here also puts the two in step:
    // on return the receiver has asked for a header, and the test may send one.
    std::future<void> startReceiver(bool streaming = false) {
        streaming_ = streaming;
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.streaming, streaming ? 1 : 0);
        transferStore(transferState.startChar, streaming ? 'G' : 'C');
        auto run = runEngine([] { ymodemReceive(); });
        EXPECT_EQ(far.readByte(), start());
        return run;
    }
    uint8_t start() const { return streaming_ ? 'G' : 'C'; }
    // A header and the receiver's answer: ACK (not when streaming), then its start character.
    void announce(const std::string& header) {
        far.send(header);
        if (!streaming_) {
            EXPECT_EQ(far.readByte(), kAck);
        }
        // This second start character asks for the data. It has to be taken off the line here, or
        // the next helper would read it where it expects an ACK.
        EXPECT_EQ(far.readByte(), start());
    }
    // The file's data in 128-byte CRC blocks numbered from 1, each acknowledged unless streaming.
    void sendData(const std::string& content) {
        // The number is cut to a byte and so wraps from 255 to 0, as block numbers do. 300 bytes
        // go out as pieces of 128, 128 and 44; empty content sends no block at all.
        for (size_t at = 0, n = 1; at < content.size(); at += 128, ++n) {
            far.send(makeBlock(static_cast<uint8_t>(n), content.substr(at, 128), true));
            if (!streaming_) {
                EXPECT_EQ(far.readByte(), kAck);
            }
        }
    }
    // EOT: ACK, and a second later the start character that asks for the next header.
    void endFile() {
        // The EOT is acknowledged even when streaming, where the blocks before it were not. Stray
        // ACKs for streamed blocks would show up here, since the second read would find an ACK in
        // place of the start character.
        far.send(kEot);
        EXPECT_EQ(far.readByte(), kAck);
        EXPECT_EQ(far.readByte(), start());
    }
    void sendFile(const std::string& header, const std::string& content) {
        announce(header);
        sendData(content);
        endFile();
    }
    void endBatch(std::future<void>& run) {
        // A header with an empty name says that no file follows. The receiver must already have
        // asked for a header, which startReceiver and endFile both see to.
        far.send(makeHeader(""));
        EXPECT_EQ(far.readByte(), kAck);
        // A fatal assertion leaves just this helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(finished(run));
    }
    static std::string padded(const std::string& s) {
        // The outer remainder keeps a length that is already a multiple of 128 from gaining a
        // whole block of padding. 200 bytes leave 72 over, get 56 pad bytes and become 256.
        return s + std::string((128 - s.size() % 128) % 128, static_cast<char>(kPadByte));
    }
    // Must agree with the mode the engine was started in, since the helpers decide by it whether
    // to expect an ACK and which start character.
    bool streaming_ = false;
    ScreenLog screen;
};

// A.DAT arrives as three blocks, 384 bytes, and is cut to the announced 300. B.DAT announces no
// length, so its 200 bytes stay as the 256 that were sent, padding included.
TEST_F(YmodemReceiveTest, HeaderLengthCutsTheFileAndNoLengthKeepsWholeBlocks) {
    const std::string a = patternBytes(300, 1);
    const std::string b = patternBytes(200, 2);
    auto run = startReceiver();
    sendFile(makeHeader("A.DAT", "300 14655174737 100644"), a);
    sendFile(makeHeader("B.DAT"), b);
    endBatch(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(filesIn(rig.currentDir()),
              (std::map<std::string, std::string>{{"A.DAT", a}, {"B.DAT", padded(b)}}));
    EXPECT_TRUE(screen.saw(ScreenLog::FileName, "A.DAT"));
    EXPECT_EQ(screen.seen(ScreenLog::FileName).back(), "B.DAT");
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Ymodem Download"));
    // Two files went through, yet the window opened once: it belongs to the batch, not to the
    // file.
    EXPECT_EQ(statusWindowOpenings(), 1);
}

// A third file of the name finds both names taken: it is refused, and nothing is replaced.
TEST_F(YmodemReceiveTest, NameThatExistsGetsADollarAndNothingIsEverReplaced) {
    // The dollar takes the place of the first character: the second REPORT.TXT becomes $EPORT.TXT,
    // which leaves no name for a third.
    auto run = startReceiver();
    sendFile(makeHeader("REPORT.TXT", "5"), "first");
    sendFile(makeHeader("REPORT.TXT", "6"), "second");
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Renaming File"));
    EXPECT_EQ(screen.seen(ScreenLog::FileName).back(), "$EPORT.TXT");
    // Sent directly and not through announce, because no ACK or start character answers this
    // header.
    far.send(makeHeader("REPORT.TXT", "5"));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(filesIn(rig.currentDir()), (std::map<std::string, std::string>{
                                             {"REPORT.TXT", "first"}, {"$EPORT.TXT", "second"}}));
}

TEST_F(YmodemReceiveTest, HeaderWithADriveAndDirectoryCreatesTheNameHere) {
    auto run = startReceiver();
    sendFile(makeHeader("C:\\TEMP\\A.DAT", "4"), "data");
    sendFile(makeHeader("../B.DAT", "4"), "more");
    endBatch(run);
    EXPECT_EQ(filesIn(rig.currentDir()),
              (std::map<std::string, std::string>{{"A.DAT", "data"}, {"B.DAT", "more"}}));
    // "../B.DAT" would land here if the directory part of the header were followed.
    EXPECT_FALSE(fs::exists(rig.currentDir().parent_path() / "B.DAT"));
}

// `name` labels the case in the test's name, where GoogleTest allows letters and digits but not
// the dots, slashes and colons of `header`.
struct UnusableName {
    const char* name;
    const char* header;
};

class YmodemUnusableName : public YmodemReceiveTest,
                           public ::testing::WithParamInterface<UnusableName> {};

TEST_P(YmodemUnusableName, AbortsWithTheAccessNotice) {
    auto run = startReceiver();
    far.send(makeHeader(GetParam().header, "4"));
    ASSERT_TRUE(finished(run));
    // The header block itself is sound, but a name that leaves nothing to create ends the batch at
    // once: the refusal comes before any ACK.
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
    EXPECT_TRUE(filesIn(rig.currentDir()).empty());
    EXPECT_TRUE(filesIn(rig.currentDir().parent_path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Names, YmodemUnusableName,
                         ::testing::Values(UnusableName{"DotDot", ".."},
                                           UnusableName{"DirectoryOnly", "dir/"},
                                           UnusableName{"DriveOnly", "C:"},
                                           UnusableName{"Dot", "."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(YmodemReceiveTest, EmptyFirstHeaderEndsAtOnceWithSuccess) {
    auto run = startReceiver();
    endBatch(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(filesIn(rig.currentDir()).empty());
    // After the ACK that endBatch has read, the receiver must stay silent and not ask for another
    // header.
    EXPECT_EQ(far.rest(), "");
}

TEST_F(YmodemReceiveTest, StxHeaderIsTakenLikeAShortOne) {
    auto run = startReceiver();
    // STX marks the 1024-byte block form. It applies to the header alone here; the data still
    // comes in a 128-byte block and is cut to three bytes.
    sendFile(makeHeader("BIG.HDR", "3", true, kStx), "abc");
    endBatch(run);
    EXPECT_EQ(filesIn(rig.currentDir()), (std::map<std::string, std::string>{{"BIG.HDR", "abc"}}));
}

TEST_F(YmodemReceiveTest, DataBlockWhereAHeaderBelongsIsRefused) {
    auto run = startReceiver();
    // The CRC is right, so the block is refused for its number alone: 1 where a header must carry
    // 0.
    far.send(makeBlock(1, "data", true));
    EXPECT_EQ(far.readByte(), kNak);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "Blk num error");
    // The refusal is not fatal. The NAK already asks for the header again, so the next one is sent
    // without waiting for another start character.
    endBatch(run);
    EXPECT_EQ(failed(), 0);
}

TEST_F(YmodemReceiveTest, EscWhileWaitingForABlockEndsWithoutCans) {
    auto run = startReceiver();
    announce(makeHeader("PART.DAT", "300"));
    sendData(patternBytes(128));
    // Typed after the first block was acknowledged, so the receiver is waiting for block 2 of a
    // file that is still 172 bytes short.
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished(run));
    // Unlike ESC during the start, ESC at this point leaves the line silent.
    EXPECT_EQ(far.rest(), "");
    EXPECT_EQ(failed(), 1);
    EXPECT_FALSE(screen.saw(ScreenLog::Status, "ABORTING"));
    // The partial file stays.
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "PART.DAT"), patternBytes(128));
}

TEST_F(YmodemReceiveTest, EscInTheStartSendsCansAndAborts) {
    // The key is waiting before the engine runs. startReceiver still reads a start character, so
    // the receiver sends its first one before it acts on the key.
    rig.typeKeys("\x1b");
    auto run = startReceiver();
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(YmodemReceiveTest, SenderCancellingWithTwoCansEndsTheBatch) {
    auto run = startReceiver();
    announce(makeHeader("GONE.DAT"));
    // Two CANs in place of a block are enough to cancel, and the receiver answers with four of its
    // own.
    far.send(std::string(2, static_cast<char>(kCan)));
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
}

TEST_F(YmodemReceiveTest, StreamingTakesBlocksWithoutAcknowledgingThem) {
    auto run = startReceiver(true);
    // 1000 bytes take eight blocks, 1024 bytes with padding, and the announced length cuts the
    // file back.
    const std::string a = patternBytes(1000, 4);
    sendFile(makeHeader("G.DAT", "1000"), a);
    endBatch(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(filesIn(rig.currentDir()), (std::map<std::string, std::string>{{"G.DAT", a}}));
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Ymodem-G Download"));
}

TEST_F(YmodemReceiveTest, StreamingAbortsAtTheFirstError) {
    auto run = startReceiver(true);
    announce(makeHeader("G.DAT", "1000"));
    std::string bad = makeBlock(1, "x", true);
    // Three bytes precede the data in a block, so index 10 falls inside the data. Number and
    // complement stay valid, and the check is what fails.
    bad[10] ^= 0x40;
    far.send(bad);
    ASSERT_TRUE(finished(run));
    // No NAK: nothing can be asked again in a stream.
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
}

// sb writes "Transfer complete" and the like to the terminal it sends on: between files that
// text is skipped, not taken for a damaged stream.
TEST_F(YmodemReceiveTest, StreamingSkipsTheSendersTextBetweenFiles) {
    auto run = startReceiver(true);
    const std::string a = patternBytes(700, 5);
    sendFile(makeHeader("G.DAT", "700"), a);
    // Sent after the receiver has asked for the next header. An answer to this text would be read
    // by endBatch in place of its ACK and fail the test.
    far.send("\r\nTransfer complete\r\n");
    endBatch(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(filesIn(rig.currentDir()), (std::map<std::string, std::string>{{"G.DAT", a}}));
}

// A sender that goes quiet for good after a whole file (its end of batch lost, or it never
// sends one) is asked again a few times; then every file is here and the batch is a success.
TEST_F(YmodemReceiveTest, QuietAfterAWholeFileEndsTheBatchAsASuccess) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "YMODEM-G" : "YMODEM");
        // Without this the second round would find the name taken and the file would be stored
        // under its dollar name.
        std::filesystem::remove_all(rig.currentDir() / "Q.DAT");
        auto run = startReceiver(streaming);
        const std::string a = patternBytes(300, 6);
        sendFile(makeHeader("Q.DAT", "300"), a);
        int asked = 0;
        // The far end sends nothing more and just drains the line until the engine gives up by
        // itself. endFile has already read the regular request, so `asked` counts the repeats.
        while (run.wait_for(0ms) != std::future_status::ready) {
            const int b = far.readByte(200ms);
            if (b == start()) ++asked;
            // Stops the loop if the receiver keeps asking without end; the assertion after it then
            // reports the failure.
            if (asked > 20) break;
        }
        ASSERT_TRUE(finished(run, 30s));
        EXPECT_GE(asked, 1);
        EXPECT_EQ(failed(), 0);
        EXPECT_TRUE(screen.saw(ScreenLog::Status, kLastReplyMissingText));
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "Q.DAT"), a);
    }
}

// --- sending ---

class YmodemSendTest : public EngineTest {
  protected:
    std::future<void> startSender(const std::string& fileSpec, bool streaming = false) {
        streaming_ = streaming;
        transferStore(transferState.oneKBlocks, 1);
        transferStore(transferState.batchSending, 1);
        transferStore(transferState.streaming, streaming ? 1 : 0);
        // Typed ahead, before the engine starts, so that its prompt for the files finds the whole
        // answer with its Enter waiting.
        rig.typeKeys(fileSpec + "\r");
        return runEngine([] { ymodemSendBatch(); });
    }
    struct Received {
        std::string header;  // the header block's data
        std::string data;    // the data blocks' data, padding included
    };
    // Plays a receiver of one file that asks with `start` (NAK, "C" or "G").
    Received receiveFile(uint8_t start) {
        Received got;
        // A receiver that asks with NAK gets a one-byte checksum; "C" and "G" ask for a two-byte
        // CRC. A wrong size here would put every later read out of step.
        const size_t checkBytes = start == kNak ? 1 : 2;
        far.send(start);
        const SentBlock header = readSentBlock(far, checkBytes);
        EXPECT_EQ(header.header, kSoh);
        EXPECT_EQ(header.number, 0);
        EXPECT_EQ(header.complement, 0xFF);
        EXPECT_EQ(header.check, checkOf(header.data, checkBytes == 2));
        got.header = header.data;
        if (!streaming_) far.send(kAck);
        // The header takes two answers: its ACK, left out when streaming, and then the start
        // character again to call for the data.
        far.send(start);
        // The uint8_t counter wraps from 255 to 0 together with the number byte it is compared
        // with.
        for (uint8_t n = 1;; ++n) {
            const SentBlock b = readSentBlock(far, checkBytes);
            if (b.header == kEot) break;
            // A lone byte other than EOT, or a missing block, carries no data. Returning keeps the
            // loop from running on without an EOT; the caller gets what had arrived.
            if (b.data.empty()) {
                ADD_FAILURE() << "unexpected byte " << b.header;
                return got;
            }
            EXPECT_EQ(b.number, n);
            EXPECT_EQ(b.check, checkOf(b.data, checkBytes == 2));
            got.data += b.data;
            if (!streaming_) far.send(kAck);
        }
        // The EOT needs its ACK in streaming mode too.
        far.send(kAck);
        return got;
    }
    // The end-of-batch block, which always carries a CRC.
    void receiveEnd(std::future<void>& run, uint8_t start = 'C') {
        far.send(start);
        const SentBlock end = readSentBlock(far, 2);
        EXPECT_EQ(end.header, kSoh);
        EXPECT_EQ(end.number, 0);
        EXPECT_EQ(end.complement, 0xFF);
        // The closing header is NULs throughout: neither a name nor a length.
        EXPECT_EQ(end.data, std::string(128, '\0'));
        EXPECT_EQ(end.check, checkOf(end.data, true));
        far.send(kAck);
        ASSERT_TRUE(finished(run));
        EXPECT_EQ(far.rest(), "");
    }
    // Header data: name, NUL, length, NULs.
    static std::string headerData(const std::string& name, size_t length) {
        std::string h = name;
        h += '\0';
        // Nothing but NULs may follow the length, so a sender that added a time or mode field
        // would fail the comparison.
        h += std::to_string(length);
        h.resize(128, '\0');
        return h;
    }
    static std::string padded(const std::string& s, size_t block = 128) {
        // 1000 bytes get 24 pad bytes and become 1024; 2100 bytes leave 52 over, get 76 and become
        // 2176, which is two 1K blocks and one of 128.
        return s + std::string((block - s.size() % block) % block, static_cast<char>(kPadByte));
    }
    bool streaming_ = false;
    ScreenLog screen;
};

TEST_F(YmodemSendTest, DirectoryPartAndWildcardSendBareNamesThenACrcEndBlock) {
    fs::create_directory(rig.currentDir() / "sub");
    const std::string one = patternBytes(1000, 1);
    const std::string two = patternBytes(2 * 1024 + 52, 2);
    Rig::writeFile(rig.currentDir() / "sub" / "ONE.TXT", one);
    Rig::writeFile(rig.currentDir() / "sub" / "TWO.TXT", two);
    Rig::writeFile(rig.currentDir() / "sub" / "SKIP.BIN", "not sent");
    // The directory is given with a backslash and must be found all the same, while the headers
    // carry the bare names. The far end expects ONE.TXT before TWO.TXT, so the order of the
    // matches counts.
    auto run = startSender("sub\\*.TXT");
    // Checksum files; the end of the batch still has its CRC.
    const Received first = receiveFile(kNak);
    EXPECT_EQ(first.header, headerData("ONE.TXT", one.size()));
    EXPECT_EQ(first.data, padded(one));
    const Received second = receiveFile(kNak);
    EXPECT_EQ(second.header, headerData("TWO.TXT", two.size()));
    // Two 1K blocks, then the last 52 bytes in a 128-byte block.
    EXPECT_EQ(second.data, padded(two));
    receiveEnd(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(screen.saw(ScreenLog::FileName, "ONE.TXT"));
    EXPECT_EQ(screen.seen(ScreenLog::FileName).back(), "TWO.TXT");
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Ymodem Upload"));
}

TEST_F(YmodemSendTest, EmptyFileIsAnnouncedAndEndedWithEot) {
    Rig::writeFile(rig.currentDir() / "E.TXT", "");
    auto run = startSender("E.TXT");
    const Received got = receiveFile('C');
    // The length is written as "0", not left out, so the receiver can tell an empty file from one
    // of unknown length.
    EXPECT_EQ(got.header, headerData("E.TXT", 0));
    EXPECT_EQ(got.data, "");
    receiveEnd(run);
    EXPECT_EQ(failed(), 0);
}

TEST_F(YmodemSendTest, StreamingSendsWithoutWaitingForAcknowledgements) {
    const std::string a = patternBytes(3000, 5);
    Rig::writeFile(rig.currentDir() / "S.BIN", a);
    auto run = startSender("S.BIN", true);
    const Received got = receiveFile('G');
    EXPECT_EQ(got.header, headerData("S.BIN", a.size()));
    // 3000 bytes leave 56 over and get 72 pad bytes, 3072 in all.
    EXPECT_EQ(got.data, padded(a));
    receiveEnd(run, 'G');
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "Ymodem-G Upload"));
}

TEST_F(YmodemSendTest, StreamingAbortsOnAnyByteFromTheReceiver) {
    Rig::writeFile(rig.currentDir() / "S.BIN", patternBytes(5000));
    // The start of the header, the start of the data, and then a complaint.
    far.send("GGx");
    // The three answers are on the line before the sender starts, because a streaming sender does
    // not pause for them. Each "G" releases one stage, and the "x" is found once data is flowing.
    auto run = startSender("S.BIN", true);
    ASSERT_TRUE(finished(run));
    const SentBlock header = readSentBlock(far, 2);
    EXPECT_EQ(header.number, 0);
    const SentBlock first = readSentBlock(far, 2);
    EXPECT_EQ(first.header, kStx);
    EXPECT_EQ(first.number, 1);
    // No second data block may come between the first and the CANs, although most of the 5000
    // bytes are still unsent.
    EXPECT_EQ(far.rest(), kFourCans);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(YmodemSendTest, CancelledHeaderFailsTheBatchWithoutCansOfItsOwn) {
    Rig::writeFile(rig.currentDir() / "C.TXT", "abc");
    auto run = startSender("C.TXT");
    far.send('C');
    EXPECT_EQ(readSentBlock(far, 2).number, 0);
    // One CAN is enough in answer to a header. The far end has already given up, so nothing is
    // sent back, but the batch still counts as failed.
    far.send(kCan);
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), "");
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "ABORTING");
}

TEST_F(YmodemSendTest, HeaderRefusedIsResentUnchanged) {
    Rig::writeFile(rig.currentDir() / "R.TXT", "abc");
    auto run = startSender("R.TXT");
    // The exchange is written out here because receiveFile acknowledges the header at once and
    // leaves no room for a NAK.
    far.send('C');
    const SentBlock first = readSentBlock(far, 2);
    far.send(kNak);
    const SentBlock again = readSentBlock(far, 2);
    // Equal data and an equal check show that the block was repeated, not built anew with other
    // contents.
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.check, first.check);
    far.send(kAck);
    far.send('C');
    EXPECT_EQ(readSentBlock(far, 2).data, padded("abc"));
    far.send(kAck);
    EXPECT_EQ(far.readByte(), kEot);
    far.send(kAck);
    receiveEnd(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(screen.saw(ScreenLog::Status, "Resent block"));
}

// lrzsz's receiver exits straight after acknowledging the end of the batch and its ACK can be
// lost: the header goes out again a few times, then the batch counts as delivered.
TEST_F(YmodemSendTest, EndOfBatchWithoutItsAckIsResentThenASuccess) {
    Rig::writeFile(rig.currentDir() / "L.TXT", "last");
    auto run = startSender("L.TXT");
    const Received got = receiveFile('C');
    EXPECT_EQ(got.data, padded("last"));
    far.send('C');
    const SentBlock end = readSentBlock(far, 2);
    EXPECT_EQ(end.data, std::string(128, '\0'));
    // The far end stays silent, so the block goes out 1 + kEndResends times in total. An extra
    // copy, or CANs at the end, would be caught by the check that nothing is left on the line.
    for (int i = 0; i < kEndResends; ++i) {
        const SentBlock again = readSentBlock(far, 2);
        EXPECT_EQ(again.data, end.data);
        EXPECT_EQ(again.check, end.check);
    }
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), "");
    EXPECT_EQ(failed(), 0);
    EXPECT_TRUE(screen.saw(ScreenLog::Status, kLastReplyMissingText));
}

TEST_F(YmodemSendTest, SpecificationWithoutAMatchAsksAgain) {
    auto run = startSender("*.NONE");
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    // Typed after the message has appeared, so that the key answers the repeated question and not
    // the first one.
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished(run));
    EXPECT_EQ(far.rest(), "");
    // The batch is left before any transfer begins: no status window opens, nothing goes out on
    // the line, and leaving the prompt does not count as a failure.
    EXPECT_EQ(statusWindowOpenings(), 0);
    EXPECT_EQ(failed(), 0);
}

}  // namespace
}  // namespace korvante::test
