/*
 * Creates a small directory tree and checks which entries a DOS-style search returns from it, in
 * what order and with what details. The fixture's names() drives the usual sequence: findFirst
 * opens the search, findNext repeats until it reports no more files, and findClose ends it. The
 * state object carries the search between those calls, while the entry object is filled again for
 * each hit. Attribute bits widen a search: ordinary files always match, and directories, hidden
 * names or the pipe join them when asked for. The last test checks the wildcard matcher by itself,
 * without a disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/system/files.h"
#include "platform/system/system_test_support.h"

namespace korvante::platform {
namespace {

using testing::TempDir;

// A directory as a user's download directory might look.
class SystemFind : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each of these files holds five bytes, which the size check on "readme" relies on. The
        // names mix upper and lower case so that matching and sorting without regard to case both
        // show.
        for (const char* name :
             {"ABC.TXT", "abd.txt", "AXC", "readme", "x.dir", "Y.DIR", "A.B.C", ".hidden"})
            dir.write(name, "12345");
        dir.makeDir("sub");
        dir.makeDir("sub2.dir");
        dir.write("sub/inner.txt", "1");
        // A pipe is neither a plain file nor a directory. It is expected in the kAttrSystem case
        // and must stay out of the plain "*.*" list.
        mkfifo(dir.file("pipe.txt").c_str(), 0600);
    }

    // Collects the hits in the order the search gives them, so a comparison with the result checks
    // the sorting as well as the selection.
    std::vector<std::string> names(const std::string& pattern, uint16_t attributes) {
        FindState state;
        FindEntry entry;
        std::vector<std::string> out;
        ErrorCode rc = findFirst(dir.file(pattern), attributes, state, entry);
        while (rc == kNoError) {
            out.push_back(entry.name);
            rc = findNext(state, entry);
        }
        // The loop stops on any code other than kNoError. This check tells the normal end of a
        // search from a failure that would merely look like a short list.
        EXPECT_EQ(rc, kErrorNoMoreFiles);
        findClose(state);
        return out;
    }

    TempDir dir;
};

using Names = std::vector<std::string>;

struct FindCase {
    const char* pattern;
    uint16_t attributes;
    Names expected;
};

TEST_F(SystemFind, PatternsAndAttributes) {
    // The order ignores case: "abd.txt" stands between "ABC.TXT" and "AXC", whereas plain byte
    // order would put it after "Y.DIR".
    const Names allFiles{"A.B.C", "ABC.TXT", "abd.txt", "AXC", "readme", "x.dir", "Y.DIR"};
    const FindCase cases[] = {
        {"*.*", 0, allFiles},
        {"*", 0, allFiles},
        {"*.*",
         kAttrDirectory,
         {".", "..", "A.B.C", "ABC.TXT", "abd.txt", "AXC", "readme", "sub", "sub2.dir", "x.dir",
          "Y.DIR"}},
        {"*.DIR", 0, {"x.dir", "Y.DIR"}},
        {"*.DIR", kAttrDirectory, {"sub2.dir", "x.dir", "Y.DIR"}},
        {"A?C.*", 0, {"ABC.TXT", "AXC"}},
        {"*.", 0, {"AXC", "readme"}},
        {"abc.txt", 0, {"ABC.TXT"}},
        {"sub/*.*", 0, {"inner.txt"}},
        {"*.*",
         kAttrHidden,
         {".hidden", "A.B.C", "ABC.TXT", "abd.txt", "AXC", "readme", "x.dir", "Y.DIR"}},
        {"*.txt", kAttrSystem, {"ABC.TXT", "abd.txt", "pipe.txt"}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " attributes " + std::to_string(c.attributes));
        EXPECT_EQ(names(c.pattern, c.attributes), c.expected);
    }
}

TEST_F(SystemFind, NoMatchAndMissingDirectory) {
    FindState state;
    FindEntry entry;
    EXPECT_EQ(findFirst(dir.file("*.ZIP"), 0, state, entry), kErrorNoMoreFiles);
    EXPECT_FALSE(state.active);
    // The failed findFirst left the state inactive, so going on is an invalid handle and not
    // another "no more files".
    EXPECT_EQ(findNext(state, entry), kErrorInvalidHandle);
    EXPECT_EQ(findFirst(dir.file("nowhere/*.*"), 0, state, entry), kErrorPathNotFound);
    // Only directories match "s*" here; a plain-file search finds nothing.
    EXPECT_EQ(findFirst(dir.file("s*"), 0, state, entry), kErrorNoMoreFiles);
}

TEST_F(SystemFind, EntryCarriesSizeDateAndDirectoryAttribute) {
    // 12 March 2003, 14:05:30 local time.
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 103 and 2 mean March 2003.
    tm.tm_year = 103;
    tm.tm_mon = 2;
    tm.tm_mday = 12;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 30;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    // The first element is the access time and the second the modification time, which is the one
    // lastWrite is compared with.
    struct timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("readme").c_str(), times, 0), 0);

    FindState state;
    FindEntry entry;
    ASSERT_EQ(findFirst(dir.file("readme"), 0, state, entry), kNoError);
    EXPECT_EQ(entry.size, 5u);
    EXPECT_EQ(entry.attributes, 0);
    EXPECT_EQ(entry.lastWrite.year, 2003);
    EXPECT_EQ(entry.lastWrite.month, 3);
    EXPECT_EQ(entry.lastWrite.day, 12);
    EXPECT_EQ(entry.lastWrite.hours, 14);
    EXPECT_EQ(entry.lastWrite.minutes, 5);
    EXPECT_EQ(entry.lastWrite.seconds, 30);
    EXPECT_EQ(findNext(state, entry), kErrorNoMoreFiles);

    ASSERT_EQ(findFirst(dir.file("sub"), kAttrDirectory, state, entry), kNoError);
    EXPECT_EQ(entry.attributes, kAttrDirectory);
    EXPECT_EQ(entry.size, 0u);
    // This search stopped after its first hit without reaching the end, so it is closed
    // explicitly.
    findClose(state);
}

TEST_F(SystemFind, SearchWithoutDirectoryUsesTheCurrentOne) {
    std::string saved = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.file("sub"));
    FindState state;
    FindEntry entry;
    ErrorCode rc = findFirst("*.*", 0, state, entry);
    // The working directory belongs to the whole process. It is put back before the assertion,
    // because a failing ASSERT leaves the test at once.
    std::filesystem::current_path(saved);
    ASSERT_EQ(rc, kNoError);
    EXPECT_EQ(entry.name, "inner.txt");
}

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(SystemDosPattern, WildcardRules) {
    // "?" needs exactly one character, so "A?C" rejects both "AC" and "ABBC". A final ".*" also
    // accepts a name without a dot, as "A?C.*" does with "abc", and "*." accepts just such names.
    // In "*X.*" the X must stand before the dot, so "a.bX" fails.
    const PatternCase cases[] = {
        {"*.*", "README", true},    {"*.*", "a.b.c", true},
        {"*.TXT", "a.txt", true},   {"*.TXT", "a.txt.bak", false},
        {"A?C", "AC", false},       {"A?C", "ABBC", false},
        {"A?C.*", "abc", true},     {"*X.*", "a.bX", false},
        {"*X.*", "aX.b", true},     {"*.", "noext", true},
        {"*.", "has.ext", false},   {"K*.INI", "korvante.ini", true},
        {"?", "", false},           {"*", "", true},
        {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(matchesDosPattern(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

}  // namespace
}  // namespace korvante::platform
