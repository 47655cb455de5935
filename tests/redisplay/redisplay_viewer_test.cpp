// The redisplay viewer: the page it shows, the line layout and the moves between lines, finding,
// marking and writing, and the terminal screen given back as it was.
#include "redisplay/redisplay_viewer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/program_runner.h"
#include "terminal/receive_thread.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kNormal = 0x1E;
constexpr uint8_t kMarked = 0xE1;  // the normal attribute with its halves exchanged
constexpr uint8_t kBars = 0xF1;    // the highlight 1F, exchanged
// The page is the rows between the bar on row 0 and the bar on row 24, and it is also the step of
// PgUp and PgDn.
constexpr int kTextRows = 23;

const std::string kTopBar =
    " KorvANTE Redisplay buffer                                             [F1] Help";
// open() compares row 24 with this whole text to learn that the viewer is up, so a change to the
// viewer's bar makes every test that calls open() fail there.
const std::string kBottomBar =
    " [\x18/\x19] [PgU/PgD] [HOME] [END] [C]lear [F]ind [F3] Next [M]ark [W]rite [ESC] Exit";

// The viewer runs on a thread of its own while the test plays the user: append() fills the ring,
// open() starts the viewer, keys() queues keys and waits until they are handled, row() and
// markedRows() read the screen, and close() leaves by ESC. The screen may be read without waiting
// only after settle(); before that the viewer may still be drawing.
class RedisplayViewerTest : public ToolkitTest {
  protected:
    // The state is reset before the colours are set, and markedRows() relies on these two
    // attributes to tell normal rows from marked ones.
    RedisplayViewerTest() {
        resetRedisplayState();
        setupRecord.terminalColors = {kNormal, 0x1F};
    }
    ~RedisplayViewerTest() override {
        // The future is still valid only when a test stopped between open() and close(). A prompt,
        // the help or a box may then lie over the viewer and take an ESC for itself, so up to four
        // are sent, each with two seconds to work. The ring is reset only after the thread has
        // ended, because the viewer reads it.
        if (viewer_.valid()) {
            for (int i = 0; i < 4 && viewer_.wait_for(0s) != std::future_status::ready; ++i) {
                pushKeys({kKeyEsc});
                viewer_.wait_for(2s);
            }
            viewer_.wait();
        }
        resetRedisplayState();
    }

    static void append(const std::string& bytes) {
        for (char c : bytes) appendRedisplay(static_cast<uint8_t>(c));
    }
    // Lines "line 00" to "line n-1", each ended by CR LF.
    static std::string numberedLines(int n) {
        // Numbers below 10 get a leading zero, so up to n = 100 every line has 7 characters before
        // its CR LF; the find test relies on this when it replaces a line's text in place.
        std::string s;
        for (int i = 0; i < n; ++i)
            s += concat("line ", std::string(i < 10 ? "0" : ""), std::to_string(i), "\r\n");
        return s;
    }

    void open() {
        // The launch policy forces a thread; a deferred call would not run before get(), and the
        // wait for the bottom bar would time out. An earlier viewer must have been closed first,
        // as assigning over a running one blocks until it ends.
        viewer_ = std::async(std::launch::async, redisplayViewer);
        ASSERT_TRUE(waitUntil([&] { return rig.screenRow(24) == kBottomBar; }));
        settle();
    }
    void close() {
        pushKeys({kKeyEsc});
        // The wait has a limit, so a viewer that ignores ESC fails the test here instead of
        // hanging it. get() then passes on an exception from the viewer and leaves the future
        // invalid, which tells the destructor there is nothing to end.
        ASSERT_EQ(viewer_.wait_for(kRigWait), std::future_status::ready);
        viewer_.get();
    }
    // Waits until the viewer has handled every key queued so far: it beeps at the marker key
    // only once it has come to it.
    void settle() {
        // The tilde is no command of the viewer, and keys are handled in order, so its beep proves
        // that all before it are done. The count must match exactly: a test that sends other
        // beeping keys adds them to beeps_ first, and an unexpected beep makes this wait fail.
        pushKeys({'~'});
        ++beeps_;
        ASSERT_TRUE(waitUntil([&] { return errorBeepsHeard() == beeps_; })) << errorBeepsHeard();
    }
    void keys(std::initializer_list<int> codes) {
        pushKeys(codes);
        settle();
    }

    // Text row r (1 to 23) without its trailing blanks.
    std::string row(int r) {
        std::string s = rig.screenRow(r);
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
        // is erased and the row reads as "".
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    std::vector<std::string> rows(int from, int to) {
        std::vector<std::string> out;
        for (int r = from; r <= to; ++r) out.push_back(row(r));
        return out;
    }
    // The text rows shown marked; a row that is neither wholly marked nor wholly normal (a box
    // over it) counts as -1.
    std::vector<int> markedRows() {
        std::vector<int> out;
        // A row counts as marked only with all 80 cells in the marked attribute. A box over part
        // of a row leaves both counts below 80, and the -1 then makes a comparison with the
        // expected rows fail.
        for (int r = 1; r <= kTextRows; ++r) {
            int marked = 0, normal = 0;
            for (int c = 0; c < 80; ++c) {
                marked += rig.cellAttr(r, c) == kMarked;
                normal += rig.cellAttr(r, c) == kNormal;
            }
            if (marked == 80) out.push_back(r);
            if (marked != 80 && normal != 80) out.push_back(-1);
        }
        return out;
    }

    // Find with a text typed at the prompt.
    void find(const std::string& text) {
        // There is no settle() at the end: a search may put up a message box, and the caller has
        // to watch for it while it is there.
        pushKeys({'f'});
        ASSERT_TRUE(rig.waitForScreen("Search string:"));
        rig.typeKeys(text + "\r");
    }
    // Write to a file named at the prompt; once the viewer is back at its keys.
    void write(const std::string& name) {
        pushKeys({'w'});
        ASSERT_TRUE(rig.waitForScreen("Filename:"));
        rig.typeKeys(name + "\r");
        settle();
    }
    // Waits until a message box shows text and has gone again.
    bool messageCameAndWent(const std::string& text) {
        // The order matters: waiting only for the text to be absent would succeed at once, before
        // the box had come up.
        return rig.waitForScreen(text) &&
               waitUntil([&] { return rig.screenText().find(text) == std::string::npos; });
    }

    // Valid from open() until close(), and the destructor goes by that.
    std::future<void> viewer_;
    // The beeps expected so far, counting the marker key of each settle().
    int beeps_ = 0;
};

TEST_F(RedisplayViewerTest, AnEmptyRingShowsAnEmptyPageBetweenTheBarsAndWritesAnEmptyFile) {
    open();
    EXPECT_EQ(rig.screenRow(0), kTopBar);
    for (int c = 0; c < 80; ++c) {
        EXPECT_EQ(rig.cellAttr(0, c), kBars);
        EXPECT_EQ(rig.cellAttr(24, c), kBars);
    }
    EXPECT_EQ(rows(1, kTextRows), std::vector<std::string>(kTextRows, ""));
    EXPECT_TRUE(markedRows().empty());
    write("EMPTY.TXT");
    const auto file = rig.currentDir() / "EMPTY.TXT";
    // Existence is checked apart from the contents, so that an empty file is told from no file at
    // all.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(Rig::readFile(file), "");
    close();
}

TEST_F(RedisplayViewerTest, EscGivesBackTheScreenAndTheCursorAsTheyWere) {
    append(numberedLines(40));
    // A painted screen and a cursor away from the corner make the comparison meaningful; a viewer
    // that merely cleared the screen on leaving would fail it.
    paintPattern();
    platform::consoleSetCursorPos(3, 4);
    const auto before = screenCells();
    open();
    EXPECT_TRUE(platform::consoleGetCursorType().hidden);
    // The page is moved and a line marked first, so that what is put back is the screen from
    // before open() and not the viewer's own first page.
    keys({kKeyHome, 'm', kKeyPgDn});
    close();
    EXPECT_EQ(screenCells(), before);
    int r = 0, c = 0;
    rig.cursor(r, c);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(c, 4);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

struct LayoutCase {
    const char* name;
    std::string text;
    std::vector<std::string> rows;  // from text row 1
};

TEST_F(RedisplayViewerTest, LinesEndAtCrLfOrBothAndGoOnInPiecesOf80) {
    const std::string a80(80, 'a');
    // An empty string at the end of a case checks that no further line follows, as with 80 bytes
    // and CR LF, which must not leave a blank row. Twelve TABs would reach column 96, so "lost"
    // falls beyond the 80 columns and its row stays blank. The last text is split in two literals
    // because the letter b directly after \x1b would be read as another hex digit.
    const std::vector<LayoutCase> cases = {
        {"CR, LF and CR LF each end one line",
         "one\rtwo\nthree\r\nfour",
         {"one", "two", "three", "four", ""}},
        {"LF then CR is two line ends", "one\n\rtwo", {"one", "", "two", ""}},
        {"80 bytes and their CR LF are one line", a80 + "\r\nnext", {a80, "next", ""}},
        {"the 81st byte starts a new piece", a80 + "bc\r\n", {a80, "bc", ""}},
        {"TAB from 5 goes to 8", "abcde\tX", {"abcde   X"}},
        {"TAB from 8 goes to 16", "abcdefgh\tY", {"abcdefgh        Y"}},
        {"TAB from 0 goes to 8", "\tZ", {"        Z"}},
        {"TABs past column 80 are cut", std::string(12, '\t') + "lost\r\nkept", {"", "kept"}},
        {"other control bytes show as glyphs",
         "a\x07\x1b"
         "b",
         {"a\x07\x1b"
          "b"}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty ring; otherwise the text of the case before would stand
        // above its own.
        resetRedisplayState();
        append(c.text);
        open();
        EXPECT_EQ(rows(1, static_cast<int>(c.rows.size())), c.rows);
        close();
    }
}

TEST_F(RedisplayViewerTest, A200ByteLineIs80And80And40AndUpFromTheNextLineLandsOnThe40) {
    std::string line;
    // The letters repeat every 26 bytes, so the pieces begin differently, at A, C and E (80 % 26 =
    // 2, 160 % 26 = 4), and one cannot be mistaken for another.
    for (int i = 0; i < 200; ++i) line += static_cast<char>('A' + i % 26);
    append(line + "\r\nnext\r\n");
    open();
    EXPECT_EQ(rows(1, 4), (std::vector<std::string>{line.substr(0, 80), line.substr(80, 80),
                                                    line.substr(160), "next"}));
    // Each Down moves the page by one piece, not by one whole line, so three are needed to pass
    // the 200 bytes.
    keys({kKeyDown, kKeyDown, kKeyDown});
    EXPECT_EQ(row(1), "next");
    // Pieces are counted from the start of the line, so Up goes to byte 160; stepping back 80
    // bytes from the end would land on byte 120, in the middle of a piece.
    keys({kKeyUp});
    EXPECT_EQ(row(1), line.substr(160));
    keys({kKeyUp, kKeyUp});
    EXPECT_EQ(row(1), line.substr(0, 80));
    keys({kKeyUp});
    EXPECT_EQ(row(1), line.substr(0, 80)) << "Up at the first line stays";
    close();
}

TEST_F(RedisplayViewerTest, An81ByteLineWithCrLfIsTwoPiecesAndUpLandsOnTheOneBytePiece) {
    // One byte more than a row holds is the shortest line with a second piece, where an error of
    // one in the step back would show.
    const std::string line = std::string(80, 'x') + "y";
    append(concat("before\r\n", line, "\r\nafter\r\n"));
    open();
    EXPECT_EQ(rows(1, 4), (std::vector<std::string>{"before", line.substr(0, 80), "y", "after"}));
    keys({kKeyDown, kKeyDown, kKeyDown});
    EXPECT_EQ(row(1), "after");
    keys({kKeyUp});
    EXPECT_EQ(row(1), "y");
    keys({kKeyUp});
    EXPECT_EQ(row(1), line.substr(0, 80));
    close();
}

TEST_F(RedisplayViewerTest, EndShowsTheLastPageAndHomePgUpPgDnMoveByPages) {
    append(numberedLines(100));
    open();
    EXPECT_EQ(row(1), "line 77");
    EXPECT_EQ(row(kTextRows), "line 99");
    keys({kKeyHome});
    EXPECT_EQ(row(1), "line 00");
    keys({kKeyPgDn, kKeyPgDn});
    EXPECT_EQ(row(1), "line 46");
    keys({kKeyPgUp});
    EXPECT_EQ(row(1), "line 23");
    keys({kKeyEnd});
    EXPECT_EQ(row(1), "line 77");
    keys({kKeyPgDn});
    EXPECT_EQ(row(1), "") << "past the last line the page is empty";
    keys({kKeyPgDn, kKeyUp});
    EXPECT_EQ(row(1), "line 99");
    close();
}

// The text's last line has no line end yet (a prompt): it is the last line of the last page,
// even when it is a single character.
TEST_F(RedisplayViewerTest, EndShowsAnUnendedLastLineOfOneCharacter) {
    append(numberedLines(30) + ">");
    open();
    EXPECT_EQ(row(kTextRows), ">");
    EXPECT_EQ(row(kTextRows - 1), "line 29");
    // The opening page was placed without a key, so End is tried on its own from the top of the
    // text.
    keys({kKeyHome, kKeyEnd});
    EXPECT_EQ(row(kTextRows), ">");
    close();
}

TEST_F(RedisplayViewerTest, FindIgnoresCaseMovesThePageToTheMatchAndF3FindsTheNextOne) {
    std::string text = numberedLines(100);
    // Both words have 7 letters like the text they replace, so the other lines stay as
    // numberedLines() made them.
    text.replace(text.find("line 10"), 7, "CONNECT");
    text.replace(text.find("line 60"), 7, "Connect");
    append(text);
    open();
    find("connect");
    ASSERT_TRUE(waitUntil([&] { return row(1) == "line 08"; }));
    settle();
    EXPECT_EQ(row(3), "CONNECT");
    EXPECT_EQ(markedRows(), std::vector<int>{3});

    keys({kKeyF3});
    EXPECT_EQ(row(1), "line 54");
    EXPECT_EQ(row(7), "Connect");
    EXPECT_EQ(markedRows(), std::vector<int>{7});
    close();
}

TEST_F(RedisplayViewerTest, ATextNotFoundSaysSoAndClearsTheMarks) {
    append(numberedLines(10));
    open();
    // A mark is set first, so that there is something for the failed search to clear.
    keys({kKeyHome, 'm'});
    ASSERT_EQ(markedRows(), std::vector<int>{1});
    find("nowhere");
    EXPECT_TRUE(messageCameAndWent("String not found"));
    settle();
    EXPECT_TRUE(markedRows().empty());
    EXPECT_EQ(row(1), "line 00") << "the page stays where it was";
    close();
}

TEST_F(RedisplayViewerTest, F3WithoutASearchTextAsksForOne) {
    append("text\r\n");
    open();
    // pushKeys() is used instead of keys(), whose settle() could let the message come and go
    // before the test looks for it.
    pushKeys({kKeyF3});
    EXPECT_TRUE(messageCameAndWent("No string specified"));
    find("");  // an empty entry is no text either
    EXPECT_TRUE(messageCameAndWent("No string specified"));
    settle();
    close();
}

// Every start is tried: a text whose beginning repeats inside it is still found, and a one-letter
// text moves on at F3.
TEST_F(RedisplayViewerTest, FindTriesEveryStartAndF3MovesOnFromAOneLetterMatch) {
    // At the first A the search text fails on its third letter; the match begins one byte later,
    // inside what was already compared. All four lines fit on one page, so row numbers are line
    // numbers, and each match is seen to replace the mark before it.
    append("xy\r\nxAAAB\r\nQ1\r\nR1\r\n");
    open();
    find("aab");
    ASSERT_TRUE(waitUntil([&] { return markedRows() == std::vector<int>{2}; }));
    find("1");
    ASSERT_TRUE(waitUntil([&] { return markedRows() == std::vector<int>{3}; }));
    // The search has to go on behind the matched "1" of the second-to-last line, or it would find
    // the same one again.
    keys({kKeyF3});
    EXPECT_EQ(markedRows(), std::vector<int>{4});
    close();
}

TEST_F(RedisplayViewerTest, WriteSavesTheWholeMarkedLines) {
    append("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n");
    open();
    // Marked from "three", then from "one" above it: the region grows upwards.
    keys({kKeyHome, kKeyDown, kKeyDown, 'm'});
    EXPECT_EQ(row(1), "three");
    EXPECT_EQ(markedRows(), std::vector<int>{1});
    // Two lines up the top line is "one"; marking it takes in "two" as well, which was never
    // marked itself.
    keys({kKeyUp, kKeyUp, 'M'});
    EXPECT_EQ(markedRows(), (std::vector<int>{1, 2, 3}));
    write("MARKED.TXT");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "MARKED.TXT"), "one\r\ntwo\r\nthree\r\n");

    // A mark further down widens it downwards.
    keys({kKeyDown, kKeyDown, kKeyDown, 'm', kKeyHome});
    EXPECT_EQ(markedRows(), (std::vector<int>{1, 2, 3, 4}));
    write("MARKED.TXT");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "MARKED.TXT"), "one\r\ntwo\r\nthree\r\nfour\r\n");
    close();
}

TEST_F(RedisplayViewerTest, WriteWithoutAMarkSavesAWrappedRingWholeAndInOrder) {
    std::string text;
    // At least 500 bytes more than the ring holds are sent, so the oldest are overwritten and the
    // ring's start lies somewhere inside its storage.
    for (int i = 0; text.size() < kRingBytes + 500; ++i)
        text += concat("received ", std::to_string(i), "\r\n");
    append(text);
    Rig::writeFile(rig.currentDir() / "ALL.TXT", "old contents, longer than nothing");
    open();
    write("ALL.TXT");
    // Exactly the last kRingBytes are expected, oldest first, even if that begins in the middle of
    // a line, and nothing of the old file may remain.
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "ALL.TXT"), text.substr(text.size() - kRingBytes));
    close();
}

TEST_F(RedisplayViewerTest, WriteToAFileThatCannotBeMadeSaysSoAndAnEmptyNameWritesNothing) {
    append("text\r\n");
    open();
    pushKeys({'w'});
    ASSERT_TRUE(rig.waitForScreen("Filename:"));
    rig.typeKeys("no/such/dir/OUT.TXT\r");
    EXPECT_TRUE(messageCameAndWent("Error Accesing File"));
    write("");
    pushKeys({'w'});
    ASSERT_TRUE(rig.waitForScreen("Filename:"));
    // ESC instead of Enter leaves the prompt, so the name typed so far must not become a file.
    rig.typeKeys("NAMED\x1b");
    settle();
    EXPECT_FALSE(std::filesystem::exists(rig.currentDir() / "NAMED"));
    close();
}

// A file that cannot take the whole text is not passed off as written.
TEST_F(RedisplayViewerTest, AShortWriteIsReportedAsAnError) {
    append(numberedLines(20));
    struct FileSizeLimit {
        rlimit old{};
        void (*oldHandler)(int) = nullptr;
        // Only the soft limit is lowered, which lets the destructor raise it again. The signal is
        // ignored before the limit is set, because by default SIGXFSZ would end the whole test
        // program instead of letting the write fail.
        FileSizeLimit() {
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            small.rlim_cur = 10;
            oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit() {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        }
    };
    open();
    {
        // The limit holds for the whole process, so it covers only this block, and its destructor
        // lifts it even when an ASSERT returns early. The 20 lines are 180 bytes, far over the 10
        // allowed.
        FileSizeLimit limit;
        pushKeys({'w'});
        ASSERT_TRUE(rig.waitForScreen("Filename:"));
        rig.typeKeys("SHORT.TXT\r");
        EXPECT_TRUE(messageCameAndWent("Error Accesing File"));
        settle();
    }
    close();
}

TEST_F(RedisplayViewerTest, ClearEmptiesTheRingForThisAndTheNextOpening) {
    append("old text\r\n");
    open();
    EXPECT_EQ(row(1), "old text");
    keys({'c'});
    EXPECT_EQ(row(1), "");
    close();
    append("new text\r\n");
    open();
    EXPECT_EQ(rows(1, 2), (std::vector<std::string>{"new text", ""}));
    close();
}

TEST_F(RedisplayViewerTest, F1ShowsTheHelpTopicAndOtherKeysBeep) {
    append("text\r\n");
    open();
    const auto before = screenCells();
    pushKeys({kKeyF1});
    ASSERT_TRUE(rig.waitForScreen("REDISPLAY BUFFER (ALT-W)"));
    // This ESC must close the help alone; if it reached the viewer, settle() would get no beep.
    pushKeys({kKeyEsc});
    settle();
    EXPECT_EQ(screenCells(), before);
    pushKeys({'x', kKeyLeft});
    // Both keys beep, so they are added before settle() adds the one for its marker: three more
    // beeps in all.
    beeps_ += 2;
    settle();
    close();
}

// The receive thread stores what it shows; the viewer reads it once the thread is paused.
class RedisplayFromTheLineTest : public RigTest {
  protected:
    void SetUp() override {
        resetProgramState();
        ASSERT_EQ(platform::portOpen("COM1", portHandle), 0);
        // The setting reaches the port only through applyDcb(), so it is changed before that call.
        dcbSettings.readTimeout = platform::kReadTimeoutForever;
        applyDcb();
        setKeyWaitLimit(static_cast<int>(kRigWait.count()));
    }
    void TearDown() override {
        // The thread is stopped first, as it works on the state that is reset next.
        EXPECT_TRUE(stopReceiveThreadForTests());
        resetProgramState();
    }
};

TEST_F(RedisplayFromTheLineTest, WhatTheHostSentIsInTheViewerWhileTheThreadIsPaused) {
    startReceiveThread();
    const std::string sent = "first line\r\nsecond\b\b\bcond line\r\n";
    // The target is taken before anything is sent; read afterwards, the count might already
    // include some of the bytes and the wait would never be met.
    const uint64_t target = receivedByteCount() + sent.size();
    rig.hostSends(sent);
    ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= target && receiveIdle(); }));
    pauseReceiver();
    auto viewer = std::async(std::launch::async, redisplayViewer);
    // The three backspaces go back to just after "sec", and "cond line" is written from there,
    // which makes "seccond line". The ring thus holds the line as it was shown, not the bytes as
    // they came; the blank at the end shows that nothing follows it.
    EXPECT_TRUE(waitUntil([&] { return rig.screenRow(2).substr(0, 13) == "seccond line "; }))
        << rig.screenRow(2);
    EXPECT_EQ(rig.screenRow(1).substr(0, 11), "first line ");
    rig.typeKeys("\x1b");
    ASSERT_EQ(viewer.wait_for(kRigWait), std::future_status::ready);
    // The receiver goes on only after the viewer has returned, so the ring does not change while
    // it is being read.
    resumeReceiver();
}

}  // namespace
}  // namespace korvante::test
