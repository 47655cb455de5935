// The help store and its two screens: every topic's pages as the menu and the context help
// expect them, the page window over any screen, and the help menu's grid.
#include "ui/help_viewer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "ui/help_store.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

using namespace std::chrono_literals;

struct TopicCase {
    int pages;
    std::string_view title;
};

// The index is the topic number passed to helpPageCount, helpPage and showHelp. The first 28 rows
// follow the help menu, 14 for its left half and 14 for its right. A topic without a row here
// would get zero pages and an empty title, and so fail the page count check if it has pages.
const TopicCase kTopics[kHelpTopicCount] = {
    {1, "EXECUTE SCRIPT (ALT-A)"},
    {2, "SEND BREAK (ALT-B)"},
    {1, "CLEAR SCREEN (ALT-C)"},
    {10, "DIALING DIRECTORY (ALT-D)"},
    {1, "LOCAL ECHO TOGGLE (ALT-E)"},
    {1, "FILE DIRECTORY (ALT-F)"},
    {1, "CHANGE DIRECTORY (ALT-G)"},
    {1, "HANGUP LINE (ALT-H)"},
    {2, "INFORMATION (ALT-I)"},
    {1, "USER HOT KEYS"},
    {1, "USER HOT KEYS"},
    {1, "LOG FILE OPEN/TOGGLE (ALT-L/T)"},
    {2, "KEYBOARD MACROS (ALT-M)"},
    {1, "PRINTER TOGGLE (ALT-N)"},
    {2, "SCRIPT MACROS (ALT-F1 to F12)"},
    {4, "LINE SETTINGS (ALT-P)"},
    {1, "DIALING QUEUE (ALT-Q)"},
    {1, "REDIAL LAST NUMBER (ALT-R)"},
    {2, "SETTINGS (ALT-S)"},
    {1, "USER HOT KEYS"},
    {1, "CR-LF TOGGLE (ALT-V)"},
    {3, "REDISPLAY BUFFER (ALT-W)"},
    {1, "EXIT KORVANTE (ALT-X)"},
    {1, "AUTO ANSWER (ALT-Y)"},
    {6, "UPLOAD/DOWNLOAD FILE (PgUp/PgDn)"},
    {6, "UPLOAD/DOWNLOAD FILE (PgUp/PgDn)"},
    {7, "HAYES USR COMMAND SUMMARY"},
    {5, "Char Dec Hex  Char Dec Hex  Char Dec Hex"},
    {6, "MODEM SETUP"},
    {3, "CONNECT STRINGS"},
    {9, "TERMINAL/PROTOCOL SETTINGS"},
    {2, "COLOR SETTINGS"},
    {10, "PROTOCOL SETUP"},
};

std::string trimmed(std::string_view s) {
    const size_t first = s.find_first_not_of(' ');
    // A text of spaces alone has no first character to cut from, and substr would throw on npos,
    // so it is answered here.
    if (first == std::string_view::npos) return "";
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

std::string_view pageLine(std::string_view page, int line) {
    return page.substr(static_cast<size_t>(line) * kHelpLineWidth, kHelpLineWidth);
}

TEST(HelpStore, EveryTopicHasItsPagesItsTitleAndItsMarkers) {
    for (int t = 0; t < kHelpTopicCount; ++t) {
        SCOPED_TRACE(concat("topic ", std::to_string(t)));
        // Fatal on a mismatch, because the loop below takes its page numbers from the table.
        ASSERT_EQ(helpPageCount(t), kTopics[t].pages);
        EXPECT_EQ(trimmed(pageLine(helpPage(t, 0), 0)), kTopics[t].title);
        for (int p = 0; p < kTopics[t].pages; ++p) {
            SCOPED_TRACE(concat("page ", std::to_string(p + 1)));
            const std::string_view page = helpPage(t, p);
            // The size is written in plain numbers, so a change to the layout constants shows up
            // here instead of moving the expectation along with it.
            ASSERT_EQ(page.size(), 11u * 41u);
            int textLines = 0;
            for (int line = 0; line < kHelpPageLines; ++line) {
                const std::string_view text = pageLine(page, line);
                ASSERT_EQ(text.size(), 41u);
                for (char c : text) EXPECT_TRUE(c >= ' ' && c <= '~') << line;
                // The last line is left out of the count because it carries only the marker.
                if (line < kHelpPageLines - 1 && !trimmed(text).empty()) ++textLines;
            }
            // No placeholder: every page says something.
            EXPECT_GE(textLines, 5);
            const std::string_view last = pageLine(page, kHelpPageLines - 1);
            // The marker says whether another page follows: a topic of two pages has "more...." on
            // page 0 and "End" on page 1. It starts at column 29, and the trimmed comparison makes
            // sure that nothing else stands in the 12 cells from there to the edge.
            const std::string_view marker = p + 1 < kTopics[t].pages ? "more...." : "End";
            EXPECT_EQ(last.substr(0, 29), std::string(29, ' '));
            EXPECT_EQ(last.substr(29, marker.size()), marker);
            EXPECT_EQ(trimmed(last.substr(29)), marker);
        }
    }
}

TEST(HelpStore, TheHotKeyTopicsShareOnePageAndUploadAndDownloadTheirFive) {
    // Comparing data pointers proves that the topics use the same stored page, where comparing the
    // text would also accept a copy.
    for (int t : {10, 19}) EXPECT_EQ(helpPage(t, 0).data(), helpPage(9, 0).data()) << t;
    for (int p = 0; p < 5; ++p) EXPECT_EQ(helpPage(25, p).data(), helpPage(24, p).data()) << p;
    EXPECT_NE(helpPage(24, 0).data(), helpPage(26, 0).data());
}

TEST(HelpStore, ThePagesNameTheProgramKORVANTE) {
    int named = 0;
    for (int t = 0; t < kHelpTopicCount; ++t) {
        for (int p = 0; p < helpPageCount(t); ++p) {
            std::string page(helpPage(t, p));
            std::string lower = page;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The search runs on the lower-case copy to find every spelling, and the same offset
            // in the page itself then shows how the name was written.
            for (size_t at = lower.find("korvante"); at != std::string::npos;
                 at = lower.find("korvante", at + 1)) {
                if (at > 0 && page[at - 1] == '/') continue;  // a directory's name
                EXPECT_EQ(page.substr(at, 8), "KORVANTE") << "topic " << t << " page " << p + 1;
                ++named;
            }
        }
    }
    // Without this the test would also pass if the name appeared nowhere.
    EXPECT_GT(named, 0);
}

TEST(HelpStore, NoSuchTopicOrPageIsEmpty) {
    for (int t : {-1, kHelpTopicCount, 255}) {
        EXPECT_EQ(helpPageCount(t), 0) << t;
        EXPECT_TRUE(helpPage(t, 0).empty()) << t;
    }
    // Topic 0 has a single page, so index 1 is just past its end; topic 3 has ten, so there it is
    // the negative page that is refused.
    EXPECT_TRUE(helpPage(0, 1).empty());
    EXPECT_TRUE(helpPage(3, -1).empty());
}

// The help is read on Linux: no page sends the user to another system's prompt, drives or files.
// (What the program emulates stays: DOS wildcards, a "\\" taken as "/", "A:" refused.)
TEST(HelpStore, NoPageSpeaksOfAnotherSystem) {
    // The pages are lowered before the search, so these words have to be in lower case to match.
    constexpr std::string_view kForeign[] = {"os/2",       "ms-dos", "dos prompt", "command.com",
                                             "config.sys", "c:\\",   "to dos",     "exit to"};
    for (int t = 0; t < kHelpTopicCount; ++t) {
        for (int p = 0; p < helpPageCount(t); ++p) {
            std::string lower(helpPage(t, p));
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (std::string_view word : kForeign)
                EXPECT_EQ(lower.find(word), std::string::npos)
                    << "topic " << t << " page " << p + 1 << ": " << word;
        }
    }
}

constexpr uint8_t kHelpNormal = 0x1B;
constexpr uint8_t kHelpText = 0x1E;
constexpr uint8_t kMenuBar = 0xB1;  // the normal attribute with its halves exchanged

// Runs a help screen on a second thread, since showHelp and helpMenu hold their caller until a key
// ends them. The test then acts as the user: it queues keys and polls the console until the
// expected page or bar appears.
class HelpScreenTest : public ToolkitTest {
  protected:
    HelpScreenTest() {
        setupRecord.helpColors = {kHelpNormal, kHelpText};
        paintPattern();
    }
    ~HelpScreenTest() override {
        // After finish the future is no longer valid and there is nothing to do. A test that
        // stopped early leaves its screen waiting for a key, so ESC is sent up to four times,
        // since a page may be open above the menu and each level needs its own.
        if (screen_.valid()) {
            for (int i = 0; i < 4 && screen_.wait_for(0s) != std::future_status::ready; ++i) {
                pushKeys({kKeyEsc});
                screen_.wait_for(1s);
            }
            screen_.wait();
        }
    }

    template <typename F>
    void run(F f) {
        // The async policy forces a separate thread; a deferred call would not start until someone
        // waited for it. Assigning over a future that is still running would block here until that
        // screen ends, so finish comes before a second run.
        screen_ = std::async(std::launch::async, f);
    }
    void finish() {
        ASSERT_EQ(screen_.wait_for(kRigWait), std::future_status::ready);
        // get passes on an exception thrown by the screen and leaves the future invalid, which
        // tells the destructor that no screen is open.
        screen_.get();
    }
    // Waits until the screen has handled the keys queued so far (it beeps at the marker).
    void settle() {
        // Keys are read in order, so the beep for this one comes only after all earlier keys were
        // dealt with. The wait is for an exact total: a test must first add to beeps_ the beeps
        // its own keys cause, or the numbers never meet. PgUp on a first page, for example, counts
        // one, and this key makes it two.
        pushKeys({'~'});
        ++beeps_;
        ASSERT_TRUE(waitUntil([&] { return errorBeepsHeard() == beeps_; })) << errorBeepsHeard();
    }
    bool waitPage(int t, int p) {
        return waitUntil([&] { return helpPageShown(t, p); });
    }
    // The bar over 20 cells at (row, col), and no other bar in the menu.
    static bool barAt(int row, int col) {
        for (int r = 6; r <= 19; ++r) {
            for (int c : {15, 51}) {
                const bool here = r == row && c == col;
                for (int i = 0; i < 20; ++i) {
                    // Each cell must be lit exactly when it belongs to the expected place, so a
                    // menu caught halfway through moving the bar, with two bars or none, does not
                    // count.
                    if ((platform::consoleCellAt(r, c + i).attr == kMenuBar) != here) return false;
                }
            }
        }
        return true;
    }
    bool waitBar(int row, int col) {
        return waitUntil([&] { return barAt(row, col); });
    }

    std::future<void> screen_;
    // The error beeps expected since the start of the test, not just since the last check.
    int beeps_ = 0;
};

TEST_F(HelpScreenTest, ThePageWindowShowsTheTopicPageByPageAndPutsTheScreenBack) {
    // A position outside the window, checked again at the end to show that the cursor was put
    // back.
    platform::consoleSetCursorPos(20, 70);
    const auto before = screenCells();
    run([] { showHelp(3); });
    ASSERT_TRUE(waitPage(3, 0));
    // Two corners and 43 line characters make a window 45 cells wide, from column 2 to column 46.
    // It covers rows 0 to 17, so row 18 and column 47 are the first cells outside.
    const std::string bar(43, '\xC4');
    const std::vector<std::pair<int, std::string>> frame = {
        {0, concat("\xDA", bar, "\xBF")},
        {1, concat("\xB3", std::string(18, ' '), ">>HELP<<", std::string(17, ' '), "\xB3")},
        {2, concat("\xC3", bar, "\xB4")},
        {3, concat("\xB3", std::string(43, ' '), "\xB3")},
        {15, concat("\xC3", bar, "\xB4")},
        {16, "\xB3  [PgDn] Next page [PgUp] previous ESC Exit\xB3"},
        {17, concat("\xC0", bar, "\xD9")},
    };
    for (const auto& [r, text] : frame) EXPECT_EQ(cellText(r, 2, 45), text) << "row " << r;
    EXPECT_EQ(platform::consoleCellAt(1, 2).attr, kHelpNormal);
    // The 11 lines of 41 characters fill rows 4 to 14 and columns 5 to 45; this cell and the next
    // one checked are opposite corners of that area.
    EXPECT_EQ(platform::consoleCellAt(4, 5).attr, kHelpText);
    EXPECT_EQ(platform::consoleCellAt(14, 45).attr, kHelpText);
    EXPECT_EQ(screenCells()[18 * 80 + 10], before[18 * 80 + 10]) << "nothing below the window";
    EXPECT_EQ(screenCells()[5 * 80 + 47], before[5 * 80 + 47]) << "nothing right of it";

    pushKeys({kKeyPgUp});  // on the first page
    ++beeps_;
    settle();
    EXPECT_TRUE(helpPageShown(3, 0));
    for (int p = 1; p < 10; ++p) {
        pushKeys({kKeyPgDn});
        // Waiting after each key shows that one PgDn moves exactly one page, which a queue of nine
        // keys would not.
        ASSERT_TRUE(waitPage(3, p)) << p;
    }
    pushKeys({kKeyPgDn, kKeyEnter, 'q'});  // past the last page, and keys it does not know
    beeps_ += 3;
    settle();
    EXPECT_TRUE(helpPageShown(3, 9));
    pushKeys({kKeyPgUp});
    ASSERT_TRUE(waitPage(3, 8));
    pushKeys({kKeyEsc});
    finish();
    EXPECT_EQ(screenCells(), before);
    int r = 0, c = 0;
    rig.cursor(r, c);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(c, 70);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden) << "the cursor comes back as it was";
}

TEST_F(HelpScreenTest, ATopicThatDoesNotExistOnlyBeeps) {
    const auto before = screenCells();
    // Called on the test's own thread, without run: with no such topic there is no window and no
    // key to wait for, so it returns at once.
    showHelp(kHelpTopicCount);
    EXPECT_EQ(errorBeepsHeard(), 1);
    EXPECT_EQ(screenCells(), before);
}

TEST_F(HelpScreenTest, TheMenuShowsBothHalvesAndPutsTheScreenBack) {
    const auto before = screenCells();
    run(helpMenu);
    // The bar on the first entry is the sign that the menu is up; the cells are not read before
    // that.
    ASSERT_TRUE(waitBar(6, 15));
    EXPECT_EQ(cellText(2, 3, 74),
              concat("\xBA", std::string(29, ' '), ">>HELP MENU<<", std::string(30, ' '), "\xBA"));
    EXPECT_EQ(cellText(4, 6, 3), "Key");
    EXPECT_EQ(cellText(4, 15, 6), "Action");
    EXPECT_EQ(cellText(4, 42, 3), "Key");
    EXPECT_EQ(cellText(4, 51, 6), "Action");
    // The key name and its padding take nine cells, so the action starts at column 15 in the left
    // half and at 42 + 9 = 51 in the right. These are the two columns where the bar is looked for.
    EXPECT_EQ(cellText(6, 6, 23), "Alt-A    Execute script");
    EXPECT_EQ(cellText(17, 6, 29), "Alt-L/T  Log file open/toggle");
    EXPECT_EQ(cellText(19, 6, 23), "Alt-N    Printer toggle");
    EXPECT_EQ(cellText(6, 42, 22), "Alt-O    Script macros");
    EXPECT_EQ(cellText(14, 42, 22), "Alt-X    Exit KORVANTE");
    EXPECT_EQ(cellText(15, 42, 20), "ALT-Y    Auto answer");
    EXPECT_EQ(cellText(17, 42, 24), "PgDn     Download a file");
    // An entry without a key of its own keeps the nine cells blank, so its action still lines up
    // with the others.
    EXPECT_EQ(cellText(18, 42, 27), "         Hayes/USR commands");
    EXPECT_EQ(cellText(19, 42, 20), "         ASCII Table");
    EXPECT_EQ(cellText(22, 6, 67),
              "[\x18/\x19/\x1B/\x1A] Choose            [CR] Select                  [ESC] Exit");
    EXPECT_EQ(cellText(1, 3, 1), "\xC9");
    EXPECT_EQ(cellText(23, 76, 1), "\xBC");
    EXPECT_EQ(platform::consoleCellAt(10, 40).attr, kHelpNormal);
    pushKeys({kKeyEsc});
    finish();
    EXPECT_EQ(screenCells(), before);
}

TEST_F(HelpScreenTest, RightGoesFromAltAToAltOAndEnterShowsTopic14ThenTheMenuAgain) {
    run(helpMenu);
    ASSERT_TRUE(waitBar(6, 15));
    pushKeys({kKeyRight});
    ASSERT_TRUE(waitBar(6, 51));
    // Taken with the bar already in the right half, so the later comparison also proves that
    // closing the page leaves the bar where it was.
    std::vector<platform::Cell> menu = screenCells();
    pushKeys({kKeyEnter});
    // Right keeps the row and changes the half, which adds 14 to the topic: from 0 to 14.
    ASSERT_TRUE(waitPage(14, 0));
    EXPECT_EQ(trimmed(cellText(4, 5, 41)), "SCRIPT MACROS (ALT-F1 to F12)");
    pushKeys({kKeyEsc});
    // The page is closed by the time this key is read, so it is the menu that beeps and the cells
    // can be compared.
    settle();
    EXPECT_EQ(screenCells(), menu);
    pushKeys({kKeyLeft});
    ASSERT_TRUE(waitBar(6, 15));
    pushKeys({kKeyEsc});
    finish();
}

TEST_F(HelpScreenTest, UpAndDownWrapInTheirHalfAndOtherKeysBeep) {
    run(helpMenu);
    ASSERT_TRUE(waitBar(6, 15));
    pushKeys({kKeyUp});
    ASSERT_TRUE(waitBar(19, 15));
    pushKeys({kKeyDown});
    ASSERT_TRUE(waitBar(6, 15));
    // The wrap keeps to its half: from row 6 on the right, Up leads to row 19 on the right and not
    // into the left half.
    pushKeys({kKeyRight, kKeyUp});
    ASSERT_TRUE(waitBar(19, 51));
    // The first Down wraps from row 19 to row 6 and the second goes on to row 7.
    pushKeys({kKeyDown, kKeyDown});
    ASSERT_TRUE(waitBar(7, 51));
    pushKeys({kKeyPgDn, 'z', kKeyF1});
    beeps_ += 3;
    settle();
    EXPECT_TRUE(barAt(7, 51));
    pushKeys({kKeyEsc});
    finish();
}

TEST_F(HelpScreenTest, TheBarIsWhereItWasLeftAtTheNextOpening) {
    run(helpMenu);
    ASSERT_TRUE(waitBar(6, 15));
    // One step right and two down move the bar from row 6, column 15 to row 8, column 51, which is
    // where the next opening must show it.
    pushKeys({kKeyRight, kKeyDown, kKeyDown, kKeyEsc});
    finish();
    run(helpMenu);
    EXPECT_TRUE(waitBar(8, 51));
    pushKeys({kKeyEsc});
    finish();
}

TEST_F(HelpScreenTest, EveryEntryShowsTheTopicOfItsRow) {
    run(helpMenu);
    ASSERT_TRUE(waitBar(6, 15));
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 14; ++i) {
            // Rows count from 6 in both halves, so the entry at i = 8 of the right half is on row
            // 14 and belongs to topic 8 + 14 = 22, the exit page.
            const int topic = i + 14 * half;
            SCOPED_TRACE(concat("topic ", std::to_string(topic)));
            // Enter may follow only once the bar has arrived, so that the page shown belongs to
            // this row.
            ASSERT_TRUE(waitBar(6 + i, half == 0 ? 15 : 51));
            pushKeys({kKeyEnter});
            ASSERT_TRUE(waitPage(topic, 0));
            // From the last row, Right to the other half and Down round to its first row.
            if (i == 13) pushKeys({kKeyEsc, kKeyRight, kKeyDown});
            if (i < 13) pushKeys({kKeyEsc, kKeyDown});
        }
    }
    // The keys after topic 27 lead from the right half back to the left, so the tour ends on the
    // entry where it began.
    ASSERT_TRUE(waitBar(6, 15));
    pushKeys({kKeyEsc});
    finish();
}

TEST_F(HelpScreenTest, TheThreeHotKeyEntriesShowTheSamePage) {
    run(helpMenu);
    ASSERT_TRUE(waitBar(6, 15));
    std::vector<std::string> shown;
    // Alt-J and Alt-K on rows 15 and 16 of the left half, Alt-U on row 11 of the right.
    for (int k = 0; k < 9; ++k) pushKeys({kKeyDown});
    for (int entry = 0; entry < 3; ++entry) {
        if (entry == 1) pushKeys({kKeyDown});
        // Right from row 16 lands on row 16 of the other half, and five steps up reach row 11,
        // which is topic 14 + 5 = 19.
        if (entry == 2) {
            pushKeys({kKeyRight});
            for (int k = 0; k < 5; ++k) pushKeys({kKeyUp});
        }
        ASSERT_TRUE(waitBar(entry == 0 ? 15 : entry == 1 ? 16 : 11, entry < 2 ? 15 : 51));
        pushKeys({kKeyEnter});
        // Page 0 of topic 9 is expected for all three entries, although the second and third open
        // topics 10 and 19.
        ASSERT_TRUE(waitPage(9, 0)) << entry;
        pushKeys({kKeyPgDn});  // one page only
        ++beeps_;
        settle();
        EXPECT_TRUE(helpPageShown(9, 0));
        pushKeys({kKeyEsc});
    }
    pushKeys({kKeyEsc});
    finish();
}

}  // namespace
}  // namespace korvante::test
