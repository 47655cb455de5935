// The directory file: its records byte for byte, the search of the program's directory, the
// current directory and DPATH, loading, creating and saving with the .BAK copy, and switching
// to another directory file.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "dialer/directory_fixture.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "support/concat.h"
#include "ui/key_reader.h"
#include "ui/window.h"

namespace korvante::test {
namespace {

class DirectoryFileTest : public DirectoryTest {
  protected:
    // The rig gives each test a current directory and a program directory of its own. These
    // helpers name a file in one or the other, so a check can tell where a file was found or made.
    std::string cwdFile(const std::string& name) { return (rig.currentDir() / name).string(); }
    std::string ownFile(const std::string& name) { return (rig.programDir() / name).string(); }
};

// The whole record is compared, so a field that moves or changes its default shows up here. The
// bytes add up as 46 blanks, 2 for the speed, 3 for "N80", a NUL, 8 blanks and 2 NULs: 62, the
// size of a record in the file.
TEST_F(DirectoryFileTest, EmptyEntryIsTheFreeSlotByteForByte) {
    // B0 04 is the speed with its low byte first, 0x04B0 = 1200. The NULs are built as counted
    // strings because a plain literal would end at its first NUL.
    const std::string expected =
        std::string(46, ' ') + concat(
                                   "\xB0\x04"
                                   "N80",
                                   std::string(1, '\0'), std::string(8, ' '), std::string(2, '\0'));
    EXPECT_EQ(entryBytes(EmptyEntry), expected);
}

// An entry's speed in the old layout: up to 57600 in `baud`; a faster one as 57600 (what an old
// reader dials at) with its multiple in `spare`, which counts only beside 57600.
TEST(DirectoryEntryRate, RatesRoundTripAndOldEntriesReadAsBefore) {
    // The table walks both sides of the split. 38400 goes into `baud` and leaves `spare` alone,
    // 57600 sets `spare` to 0, and 115200 becomes 57600 with the multiple 2. The last row, 57600 *
    // 255 = 14688000, is the fastest speed whose multiple still fits one byte.
    struct Case {
        uint32_t rate;
        uint16_t baud;
        uint8_t spare;
    } cases[] = {{300, 300, 0x55},   {19200, 19200, 0x55}, {38400, 38400, 0x55},
                 {57600, 57600, 0},  {115200, 57600, 2},   {230400, 57600, 4},
                 {460800, 57600, 8}, {921600, 57600, 16},  {14688000, 57600, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        DirectoryEntry e = EmptyEntry;
        e.spare = 0x55;  // an old editor leaves `spare` as it was; so does a rate up to 65535
        ASSERT_TRUE(setEntryRate(e, c.rate));
        // The braces make a copy of the field, so the check does not bind a reference to a member
        // of the record.
        EXPECT_EQ(uint16_t{e.baud}, c.baud);
        EXPECT_EQ(e.spare, c.spare);
        // The copy goes through raw bytes, as a trip to the file would, so the rate must be
        // recoverable from the record alone.
        DirectoryEntry back;
        std::memcpy(&back, &e, sizeof back);  // written and read again
        EXPECT_EQ(entryRate(back), c.rate);
    }
    // Old entries: `spare` 0 (what old versions write), or anything beside a rate not 57600.
    DirectoryEntry old = EmptyEntry;
    for (uint16_t baud : {300, 1200, 2400, 4800, 9600, 19200}) {
        old.baud = baud;
        // A reader that multiplied without first looking for 57600 would turn 1200 with 16 into
        // 19200.
        old.spare = 16;
        EXPECT_EQ(entryRate(old), baud);
    }
    old.baud = 57600;
    // 0 and 1 both mean plain 57600. Taking 0 as a factor would give a rate of 0.
    for (uint8_t spare : {0, 1}) {
        old.spare = spare;
        EXPECT_EQ(entryRate(old), 57600u);
    }
    // What the entry cannot hold is refused and changes nothing.
    DirectoryEntry e = EmptyEntry;
    // Each value fails for its own reason: 0 is no speed, 250000 and 66000 are too big for 16 bits
    // and not multiples of 57600, and 57600 * 256 needs a multiple one past what a byte holds.
    for (uint32_t bad : {0u, 250000u, 66000u, 57600u * 256}) {
        EXPECT_FALSE(setEntryRate(e, bad)) << bad;
        // Comparing the whole record catches a setter that writes `baud` before it finds out that
        // the rate cannot be stored.
        EXPECT_EQ(std::memcmp(&e, &EmptyEntry, sizeof e), 0) << bad;
    }
}

TEST(DirectoryEntryRate, ShortTextFitsTheBaudColumn) {
    // Up to 99999 the digits are written out. Above that the unit letter stands where the decimal
    // point would be: 115200 is 115k2, and 250000 drops its zero to 250k. From the millions, five
    // characters no longer hold the k form with a digit after it, so 14688000 becomes 14M6. Digits
    // are cut, not rounded: 14.688 gives 14M6 and 16.777 gives 16M7.
    const std::pair<uint32_t, const char*> cases[] = {
        {300, "300"},       {19200, "19200"},   {99999, "99999"},   {115200, "115k2"},
        {230400, "230k4"},  {460800, "460k8"},  {921600, "921k6"},  {250000, "250k"},
        {1152000, "1152k"}, {4000000, "4000k"}, {14688000, "14M6"}, {16777215, "16M7"}};
    for (const auto& [rate, text] : cases) {
        EXPECT_EQ(shortRateText(rate), text) << rate;
        EXPECT_LE(shortRateText(rate).size(), 5u);
    }
}

TEST_F(DirectoryFileTest, NoDirectoryAnywhereCreatesOneInTheProgramDirectoryWithABackup) {
    // If the two directories were the same, the checks below could not tell which of them the file
    // was created in.
    ASSERT_NE(rig.currentDir(), rig.programDir());
    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    EXPECT_EQ(directoryState, 1);
    EXPECT_EQ(directoryFileName, ownFile("KORVANTE.DIR"));
    EXPECT_TRUE(platform::consoleBrightBackground());

    const std::string file = Rig::readFile(ownFile("KORVANTE.DIR"));
    // A null callback asks the helper for a file with no used entries; 'y' is the 26th header
    // character, the one that a load does not compare.
    EXPECT_EQ(file, directoryFile(nullptr, 'y'));
    // The file made empty by the creation is what the save moved aside.
    EXPECT_EQ(Rig::readFile(ownFile("KORVANTE.BAK")), std::string(kDirectoryFileLength, '\0'));
    // Nothing a download could have put in the current directory is made or taken there.
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
    // ASSERT stops at the first wrong slot instead of reporting the same failure for each slot
    // after it.
    for (int n = 1; n <= kDirectoryEntries; ++n)
        ASSERT_EQ(entryBytes(directoryEntry(n)), entryBytes(EmptyEntry));
    EXPECT_EQ(directoryModified, 0);
    EXPECT_EQ(topEntry, 1);
    EXPECT_EQ(currentEntry, 1);
}

// An installed program: PREFIX/bin/korvante, its sample directory in PREFIX/share/korvante (the
// one the build makes), the user's files in $XDG_CONFIG_HOME/korvante.
class InstalledDirectoryTest : public DirectoryFileTest {
  protected:
    // The members below are initialised before this body runs, so the paths are ready here. The
    // old variable is copied into a string first, because the pointer from getenv may no longer be
    // valid after setenv. The directories come before copy_file, which does not create missing
    // parents.
    InstalledDirectoryTest() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedXdg = old;
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "share/korvante");
        fs::copy_file(KORVANTE_SAMPLE_DIRECTORY, sample);
        platform::setProgramHome("");
        platform::setProgramPath((prefix / "bin/korvante").string());
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    // The environment belongs to the whole process, so later tests would inherit this value. A
    // variable that was not set before is removed rather than set to an empty string, since the
    // two are different states.
    ~InstalledDirectoryTest() override {
        if (savedXdg)
            setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    // Declaration order matters from here on: `sample` is built from `prefix` and `userCopy` from
    // `config`, and members are initialised in the order they are declared.
    const fs::path prefix = rig.programDir() / "usr";
    const fs::path sample = prefix / "share/korvante/KORVANTE.DIR";
    const fs::path config = rig.programDir() / "config";
    const fs::path userCopy = config / "korvante/KORVANTE.DIR";
    std::optional<std::string> savedXdg;
};

TEST_F(InstalledDirectoryTest, AFirstRunCopiesTheSampleAndOnlyEverWritesTheCopy) {
    const std::string sampleBytes = Rig::readFile(sample);
    // A sample of the wrong length would make the byte comparisons below meaningless, so the test
    // stops here if the build made a bad one.
    ASSERT_EQ(sampleBytes.size(), kDirectoryFileLength);
    // The fixture makes no directory for the user's files, so this first load has to create the
    // path as well as the copy.
    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    EXPECT_EQ(directoryFileName, userCopy.string());
    EXPECT_EQ(Rig::readFile(userCopy), sampleBytes);
    DirectoryEntry first = usedEntry("Second KORVANTE (--listen)", "127.0.0.1:2323");
    // The entry from usedEntry() stands for the sample's first entry in every field except the
    // speed, which is set here before the full comparison.
    first.baud = 19200;
    // This shows that the table in memory was filled from the copy, not only that the file was
    // copied.
    EXPECT_EQ(entryBytes(directoryEntry(1)), entryBytes(first));
    // The expected text is exactly 15 characters and fills the field, leaving no room for a NUL.
    // The string is therefore built from the field's size.
    EXPECT_EQ(std::string(directoryEntry(3).number, sizeof directoryEntry(3).number),
              "bbs.example.org");
    EXPECT_EQ(entryBytes(directoryEntry(4)), entryBytes(EmptyEntry));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.DIR"));

    directoryEntry(2) = usedEntry("MY BOARD", "10.0.0.1:23");
    ASSERT_EQ(SaveDirectory(), 0);
    EXPECT_EQ(Rig::readFile(sample), sampleBytes);
    // The file that the save moved aside was still the untouched copy, so the backup equals the
    // sample byte for byte.
    EXPECT_EQ(Rig::readFile(config / "korvante/KORVANTE.BAK"), sampleBytes);

    // The next run reads the user's copy, not the sample again.
    resetDirectoryState();
    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    EXPECT_EQ(directoryFileName, userCopy.string());
    // This entry was added after the copy was made, so it can only come from the user's file.
    // Copying the sample again would have lost it.
    EXPECT_EQ(nameOf(directoryEntry(2)), padded("MY BOARD", 30));
}

TEST_F(InstalledDirectoryTest, ADirectoryFoundAnywhereIsUsedAndTheSampleIsNotCopied) {
    // The current directory is only one of the places searched, but a hit there must be enough to
    // keep the sample from being copied.
    Rig::writeFile(rig.currentDir() / "KORVANTE.DIR",
                   directoryFile([](int n) { return n == 1 ? usedEntry("IN CWD") : EmptyEntry; }));
    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    EXPECT_EQ(nameOf(directoryEntry(1)), padded("IN CWD", 30));
    EXPECT_FALSE(fs::exists(userCopy));

    // Another directory by a name the sample does not have is created empty among the user's
    // files.
    resetDirectoryState();
    directoryFileName = "OTHER.DIR";
    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    // The name now holds the full path of the new file, which is where a later save will write.
    EXPECT_EQ(directoryFileName, (config / "korvante/OTHER.DIR").string());
    EXPECT_EQ(nameOf(directoryEntry(1)), padded("", 30));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "OTHER.DIR"));
}

// Which of the three places wins, each holding a directory whose entry 1 names it.
struct SearchCase {
    bool inProgramDir;
    bool inCurrentDir;
    bool inDpath;
    // This does double duty: it is the name expected in entry 1, and the test picks the expected
    // directory by comparing it with the tags used there.
    const char* winner;
};

class DirectorySearchTest : public DirectoryFileTest,
                            public ::testing::WithParamInterface<SearchCase> {};

TEST_P(DirectorySearchTest, ProgramDirectoryThenCurrentDirectoryThenDpath) {
    const SearchCase& c = GetParam();
    // The first DPATH directory stays empty and stands before the one with the file, so the search
    // has to go on past a directory that does not hold it.
    const fs::path dpath1 = rig.currentDir() / "empty";
    const fs::path dpath2 = rig.currentDir() / "dpath";
    fs::create_directories(dpath1);
    fs::create_directories(dpath2);
    setenv("DPATH", (dpath1.string() + ":" + dpath2.string()).c_str(), 1);
    // Each file carries its place as the name of entry 1, so the loaded table itself tells which
    // file was read.
    auto place = [](const fs::path& dir, const char* tag) {
        Rig::writeFile(dir / "KORVANTE.DIR", directoryFile([tag](int n) {
                           return n == 1 ? usedEntry(tag) : EmptyEntry;
                       }));
    };
    if (c.inProgramDir) place(rig.programDir(), "PROGRAM");
    if (c.inCurrentDir) place(rig.currentDir(), "CURRENT");
    if (c.inDpath) place(dpath2, "DPATH");

    ASSERT_EQ(EnsureDirectoryLoaded(), 1);
    EXPECT_EQ(nameOf(directoryEntry(1)), padded(c.winner, 30));
    // `winner` is turned into a string because comparing it with == as it stands would compare
    // pointers, not text.
    const fs::path dir = std::string(c.winner) == "PROGRAM"   ? rig.programDir()
                         : std::string(c.winner) == "CURRENT" ? rig.currentDir()
                                                              : dpath2;
    EXPECT_EQ(directoryFileName, (dir / "KORVANTE.DIR").string());
    // Creating a directory ends in a save, which leaves a .BAK; without one here, nothing was
    // created in this place.
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.BAK")) << "nothing was created";

    // Saved where it was found, its backup beside it, and nothing made anywhere else.
    const std::string found = Rig::readFile(dir / "KORVANTE.DIR");
    directoryEntry(2) = usedEntry("SAVED");
    ASSERT_EQ(SaveDirectory(), 0);
    EXPECT_EQ(fileEntry(Rig::readFile(dir / "KORVANTE.DIR"), 2), entryBytes(usedEntry("SAVED")));
    EXPECT_EQ(Rig::readFile(dir / "KORVANTE.BAK"), found);
    for (const fs::path& other : {rig.programDir(), rig.currentDir(), dpath1, dpath2}) {
        if (other == dir) continue;
        EXPECT_FALSE(fs::exists(other / "KORVANTE.BAK")) << other;
        // Each losing place must hold exactly what the case put there. In the first case the
        // current directory and the second DPATH directory still have their files, while the empty
        // DPATH directory has none.
        EXPECT_EQ(fs::exists(other / "KORVANTE.DIR"),
                  (other == rig.programDir() && c.inProgramDir) ||
                      (other == rig.currentDir() && c.inCurrentDir) ||
                      (other == dpath2 && c.inDpath))
            << other;
    }
}

// Each row takes away the winner of the row before it, so together the rows pin down the whole
// order and not just the first choice.
INSTANTIATE_TEST_SUITE_P(Places, DirectorySearchTest,
                         ::testing::Values(SearchCase{true, true, true, "PROGRAM"},
                                           SearchCase{false, true, true, "CURRENT"},
                                           SearchCase{false, false, true, "DPATH"}));

TEST_F(DirectoryFileTest, AnyTwentySixthHeaderCharacterLoadsButNotADifferentTwentyFifth) {
    for (char c26 : {'y', 'Y', '\0', '\xFF', ' '}) {
        Rig::writeFile(
            cwdFile("ANY.DIR"),
            directoryFile([](int n) { return n == 2 ? usedEntry("TWO") : EmptyEntry; }, c26));
        directoryFileName = "ANY.DIR";
        // The slot is emptied in each round; otherwise the name loaded in the round before would
        // satisfy the check even if this load did nothing.
        directoryEntry(2) = EmptyEntry;
        // The character is printed as a number because some of the values, such as NUL, cannot be
        // read in a message.
        EXPECT_EQ(LoadDirectory(), 0) << "26th character " << int(c26);
        EXPECT_EQ(nameOf(directoryEntry(2)), padded("TWO", 30));
    }

    std::string wrong = directoryFile();
    // Index 24 is the 25th character, the 'r' before the final 'y', and so the last one that still
    // counts.
    wrong[24] = 'Y';  // "...Directory" with its 25th character changed
    Rig::writeFile(cwdFile("WRONG.DIR"), wrong);
    directoryFileName = "WRONG.DIR";
    // The load runs aside so that this thread can watch the screen for its message; result() then
    // gives the load's return value.
    RunAside load([] { return LoadDirectory(); });
    EXPECT_TRUE(rig.waitForScreen("Not a directory file"));
    EXPECT_EQ(load.result(), 3);
}

TEST_F(DirectoryFileTest, AFirstLoadOfAForeignFileStillGivesAUsableEmptyTable) {
    Rig::writeFile(cwdFile("KORVANTE.DIR"), "some other program's file, not a directory");
    RunAside load([] { return EnsureDirectoryLoaded(); });
    EXPECT_TRUE(rig.waitForScreen("Not a directory file"));
    // LoadDirectory gives 3 for such a file, but the first use still answers 1, with every slot
    // free, so the dialer can go on. Compare the directory that cannot be created, which gives -1.
    EXPECT_EQ(load.result(), 1);
    EXPECT_EQ(directoryState, 1);
    EXPECT_EQ(entryBytes(directoryEntry(1)), entryBytes(EmptyEntry));
    // The foreign file must keep its contents: falling back to an empty table must not write that
    // table over it.
    EXPECT_EQ(Rig::readFile(cwdFile("KORVANTE.DIR")), "some other program's file, not a directory");
}

TEST_F(DirectoryFileTest, AFileShorterThanTheHeaderIsNotADirectory) {
    // These 13 bytes agree with the header as far as they go, so a comparison limited to the bytes
    // read would accept the file.
    Rig::writeFile(cwdFile("SHORT.DIR"), "KorvANTE Dial");
    directoryFileName = "SHORT.DIR";
    RunAside load([] { return LoadDirectory(); });
    EXPECT_TRUE(rig.waitForScreen("Not a directory file"));
    EXPECT_EQ(load.result(), 3);
}

TEST_F(DirectoryFileTest, ASavedFileIsTheHeaderAndTwoHundredEntriesWithMarksBlank) {
    loadFreshDirectory();
    directoryEntry(3) = usedEntry("THREE");
    directoryEntry(3).mark = kMarkQueued;
    directoryEntry(7) = usedEntry("SEVEN");
    directoryEntry(7).mark = 'x';  // any value but a blank is a mark
    // The manual dial slot is filled so that a save that wrote one entry too many would put this
    // name into the file's last 62 bytes.
    directoryEntry(ManualDialSlot) = usedEntry("MANUAL", "999");
    directoryModified = 1;

    ASSERT_EQ(SaveDirectory(), 0);
    EXPECT_EQ(directoryModified, 0);
    const std::string file = Rig::readFile(directoryFileName);
    ASSERT_EQ(file.size(), kDirectoryFileLength);
    // The header is 26 characters and a NUL, 27 bytes in all. Entry n therefore starts at 27 + (n
    // - 1) * 62.
    EXPECT_EQ(file.substr(0, 27), std::string("KorvANTE Dialing Directory") + '\0');
    DirectoryEntry three = usedEntry("THREE");
    DirectoryEntry seven = usedEntry("SEVEN");
    // The expected entries are built afresh without a mark, so these comparisons fail if a mark
    // reaches the file.
    EXPECT_EQ(fileEntry(file, 3), entryBytes(three));
    EXPECT_EQ(fileEntry(file, 7), entryBytes(seven));
    EXPECT_EQ(fileEntry(file, 4), entryBytes(EmptyEntry));
    // The scratch slot is never written: the last 62 bytes stay as the creation left them.
    EXPECT_EQ(file.substr(12427), std::string(62, '\0'));
    // Marks belong to this run: the table keeps them.
    EXPECT_EQ(directoryEntry(3).mark, kMarkQueued);
    EXPECT_EQ(directoryEntry(7).mark, 'x');
}

TEST_F(DirectoryFileTest, SavingReplacesAnExistingBackupWithThePreviousFile) {
    loadFreshDirectory();
    directoryEntry(1) = usedEntry("FIRST");
    ASSERT_EQ(SaveDirectory(), 0);
    const std::string firstSave = Rig::readFile(directoryFileName);
    // The backup gets contents that no save could produce, so finding the first save there
    // afterwards proves that it was replaced.
    Rig::writeFile(ownFile("KORVANTE.BAK"), "an old backup");

    directoryEntry(1) = usedEntry("SECOND");
    ASSERT_EQ(SaveDirectory(), 0);
    EXPECT_EQ(Rig::readFile(ownFile("KORVANTE.BAK")), firstSave);
    EXPECT_EQ(fileEntry(Rig::readFile(directoryFileName), 1), entryBytes(usedEntry("SECOND")));
}

TEST_F(DirectoryFileTest, AFailedSaveSaysSoAndStillClearsTheModifiedFlag) {
    const fs::path gone = rig.currentDir() / "gone";
    fs::create_directories(gone);
    // The path is set while its directory exists and the directory is then removed, so opening the
    // file for the save must fail.
    directoryFileName = (gone / "KORVANTE.DIR").string();
    fs::remove_all(gone);
    directoryModified = 1;
    RunAside save([] { return SaveDirectory(); });
    EXPECT_TRUE(rig.waitForScreen(" Unable to open directory "));
    EXPECT_EQ(save.result(), -1);
    // After a failed save the flag no longer tells that the table differs from the file; only the
    // message and the -1 do.
    EXPECT_EQ(directoryModified, 0);
}

TEST_F(DirectoryFileTest, AFullDiskDuringTheSaveLeavesTheFileAndItsBackupAsTheyWere) {
    loadFreshDirectory();
    directoryEntry(1) = usedEntry("FIRST");
    ASSERT_EQ(SaveDirectory(), 0);
    const std::string saved = Rig::readFile(directoryFileName);
    const std::string backup = Rig::readFile(cwdFile("KORVANTE.BAK"));
    // The table now differs from the file, so a save that wrote even a part of it over the old one
    // would show.
    directoryEntry(1) = usedEntry("SECOND");
    // 4000 bytes is less than the 12489 of a full directory, so the file opens but the write
    // cannot finish. This is a later failure than the one where the file cannot be opened.
    platform::setDiskSpaceForTests(4000);
    RunAside save([] { return SaveDirectory(); });
    EXPECT_TRUE(rig.waitForScreen("Error writing directory"));
    EXPECT_EQ(save.result(), -1);
    // The limit is lifted only after result() has returned, so the whole save runs under it.
    platform::setDiskSpaceForTests(-1);
    EXPECT_EQ(Rig::readFile(directoryFileName), saved);
    EXPECT_EQ(Rig::readFile(cwdFile("KORVANTE.BAK")), backup);
}

TEST_F(DirectoryFileTest, BackupNameCutsAtTheLastDotOfTheFileName) {
    // Only the last extension goes: A.B.C becomes A.B.BAK, and a name without a dot gets .BAK
    // added.
    EXPECT_EQ(backupName("/home/u/KORVANTE.DIR"), "/home/u/KORVANTE.BAK");
    EXPECT_EQ(backupName("/home/u/PHONES"), "/home/u/PHONES.BAK");
    EXPECT_EQ(backupName("/home/u/A.B.C"), "/home/u/A.B.BAK");
    // A dot of a directory name (~/.config) must not move the backup into another directory.
    EXPECT_EQ(backupName("/home/u/.config/korvante/PHONES"), "/home/u/.config/korvante/PHONES.BAK");
    EXPECT_EQ(backupName("PHONES"), "PHONES.BAK");
}

TEST_F(DirectoryFileTest, MoveReplacingReplacesTheTargetAndReportsAMissingSource) {
    Rig::writeFile(cwdFile("a"), "new");
    Rig::writeFile(cwdFile("b"), "old");
    EXPECT_EQ(MoveReplacing(cwdFile("a"), cwdFile("b")), 0);
    EXPECT_EQ(Rig::readFile(cwdFile("b")), "new");
    EXPECT_FALSE(fs::exists(cwdFile("a")));
    // The first move used up the source, so this one has nothing to move. It must report that with
    // 2 and leave the target as it is.
    EXPECT_EQ(MoveReplacing(cwdFile("a"), cwdFile("b")), 2);
    EXPECT_EQ(Rig::readFile(cwdFile("b")), "new");
}

// The function rewrites its argument in place. A bare name gets the program directory in front and
// upper case; a slash is enough to leave it alone, even in a relative path.
TEST_F(DirectoryFileTest, MakeDataDirPathUpperCasesABareNameOnly) {
    std::string bare = "phones.dir";
    MakeDataDirPath(bare);
    EXPECT_EQ(bare, ownFile("PHONES.DIR"));
    // A Linux path is taken as written: upper-casing it would name another file.
    std::string withDir = "sub/phones.dir";
    MakeDataDirPath(withDir);
    EXPECT_EQ(withDir, "sub/phones.dir");
}

TEST_F(DirectoryFileTest, FindDataFileReadsAtMostLengthBytesAndNamesWhereToCreate) {
    Rig::writeFile(cwdFile("DATA.MAC"), "HEADER and the rest");
    std::string name = "DATA.MAC";
    // The file is longer than the 10 bytes asked for. The buffer gets no NUL at its end, so `got`
    // is what tells how much of it is valid.
    char buffer[10] = {};
    std::size_t got = 0;
    // The last character of the expected header is not compared: "HEADERx" matches a file
    // beginning "HEADER ". This is the same rule that lets a directory's 26th character vary.
    EXPECT_EQ(FindDataFile(name, buffer, sizeof buffer, "HEADERx", &got), 0);
    EXPECT_EQ(std::string(buffer, got), "HEADER and");
    EXPECT_EQ(name, cwdFile("DATA.MAC"));

    std::string missing = "nothing.mac";
    // 1 means not found, and the name is then changed from the one searched for to the full path
    // where such a file should be created.
    EXPECT_EQ(FindDataFile(missing, buffer, sizeof buffer, "HEADERx", &got), 1);
    EXPECT_EQ(missing, ownFile("NOTHING.MAC"));
}

TEST_F(DirectoryFileTest, AShortFileFillsTheRestWithFreeSlotsAndTheScratchSlotStays) {
    loadFreshDirectory();
    // The slots are filled first, so free slots after the load prove that it cleared them and did
    // not just leave them untouched.
    fillDirectory();
    directoryEntry(ManualDialSlot) = usedEntry("MANUAL", "999");
    std::string shortFile =
        directoryFile([](int n) { return usedEntry(concat("NEW ", std::to_string(n))); });
    // 27 + 3 * 62 + 30 = 243 bytes. The 30 bytes left over are less than a record, so slot 4 must
    // come out free and not half filled.
    shortFile.resize(27 + 3 * 62 + 30);  // three entries and part of a fourth
    Rig::writeFile(cwdFile("SHORT.DIR"), shortFile);
    directoryFileName = "SHORT.DIR";
    ASSERT_EQ(LoadDirectory(), 0);
    EXPECT_EQ(nameOf(directoryEntry(3)), padded("NEW 3", 30));
    EXPECT_EQ(entryBytes(directoryEntry(4)), entryBytes(EmptyEntry));
    EXPECT_EQ(entryBytes(directoryEntry(200)), entryBytes(EmptyEntry));
    EXPECT_EQ(nameOf(directoryEntry(ManualDialSlot)), padded("MANUAL", 30));
}

TEST_F(DirectoryFileTest, ADirectoryThatCannotBeCreatedIsUnusableForTheRestOfTheRun) {
    // A directory under the file's own name makes it impossible to open or create the file there.
    fs::create_directories(rig.programDir() / "KORVANTE.DIR");  // in the way of the file
    RunAside load([] { return EnsureDirectoryLoaded(); });
    EXPECT_TRUE(rig.waitForScreen("Unable to open directory "));
    EXPECT_EQ(load.result(), -1);
    EXPECT_EQ(directoryState, -1);

    // With the obstacle gone a new try would succeed, so the -1 below can only come from the
    // remembered state. The call is made directly, since it shows no message to watch for.
    fs::remove(rig.programDir() / "KORVANTE.DIR");
    EXPECT_EQ(EnsureDirectoryLoaded(), -1);
    EXPECT_FALSE(fs::exists(rig.programDir() / "KORVANTE.DIR")) << "never tried again";

    // The directory screen refuses as well, with its own message, instead of opening on a table
    // that was never loaded.
    RunAside screen([] { return OpenDirectoryScreen(); });
    EXPECT_TRUE(rig.waitForScreen("Unable to access directory: Invalid KORVANTE.DIR"));
    EXPECT_EQ(screen.result(), -1);
}

// --- New Directory ---

class NewDirectoryTest : public DirectoryFileTest {
  protected:
    // The entry is changed only in memory and directoryModified stays 0. "OLD ONE" is thus not in
    // the file, and finding it after a refused switch proves that the old table was kept and not
    // read again.
    void SetUp() override {
        loadFreshDirectory();
        directoryEntry(1) = usedEntry("OLD ONE");
        oldName = directoryFileName;
    }
    // Types `name` at the prompt and runs the command; waits for the message when one is given.
    void newDirectory(const std::string& name, const char* message = nullptr) {
        // The keys are queued before the command starts, so the prompt finds the name and its
        // Enter waiting.
        rig.typeKeys(name + "\r");
        RunAside run([] {
            NewDirectory();
            return 0;
        });
        if (message != nullptr) {
            EXPECT_TRUE(rig.waitForScreen(message)) << message;
        }
        // This waits for the command to end, so a test may look at the name, the table and the
        // files as soon as the helper returns.
        run.result();
    }
    std::string oldName;
};

TEST_F(NewDirectoryTest, TheTypedNameIsShownInThePromptBox) {
    // No Enter is typed, so the prompt stays open while the screen is checked.
    rig.typeKeys("abc");
    RunAside run([] {
        NewDirectory();
        return 0;
    });
    // The prompt draws on another thread. Waiting for the complete text keeps the checks below
    // from reading a half-drawn box.
    EXPECT_TRUE(waitUntil([&] {
        return rig.screenRow(6).substr(5, 70).find("New Directory: abc") != std::string::npos;
    }));
    // The label starts at column 7 and is 15 characters long, so the typed text begins at column
    // 22.
    EXPECT_EQ(rig.screenRow(6).substr(7, 15), "New Directory: ");
    // The upper left corner at row 5, column 5 and the lower right one at row 7, column 74 make a
    // box of three rows by 70 columns.
    EXPECT_EQ(rig.cellChar(5, 5), 0xDA);
    EXPECT_EQ(rig.cellChar(7, 74), 0xD9);
    EXPECT_EQ(rig.screenRow(6).substr(22, 3), "abc");
    pushKeys({kKeyEsc});
    run.result();
    EXPECT_EQ(directoryFileName, oldName);
}

TEST_F(NewDirectoryTest, ABareNameNotFoundIsCreatedUpperCasedInTheProgramDirectory) {
    newDirectory("work.dir");
    EXPECT_EQ(directoryFileName, ownFile("WORK.DIR"));
    EXPECT_EQ(Rig::readFile(ownFile("WORK.DIR")), directoryFile());
    // The new file goes through the same creation as the default one, so it has a backup from the
    // start.
    EXPECT_TRUE(fs::exists(ownFile("WORK.BAK")));
    EXPECT_FALSE(fs::exists(cwdFile("WORK.DIR")));
    EXPECT_EQ(entryBytes(directoryEntry(1)), entryBytes(EmptyEntry));
}

TEST_F(NewDirectoryTest, ABareNameIsSearchedLikeTheDefaultDirectory) {
    const fs::path dpath = rig.currentDir() / "dpath";
    fs::create_directories(dpath);
    setenv("DPATH", dpath.c_str(), 1);
    // The file name is in lower case: a search takes the name as typed, and upper case is applied
    // only when a file has to be created.
    Rig::writeFile(dpath / "club.dir",
                   directoryFile([](int n) { return n == 5 ? usedEntry("CLUB") : EmptyEntry; }));
    newDirectory("club.dir");
    EXPECT_EQ(directoryFileName, (dpath / "club.dir").string());
    EXPECT_EQ(nameOf(directoryEntry(5)), padded("CLUB", 30));
    EXPECT_FALSE(fs::exists(cwdFile("CLUB.DIR")));
}

TEST_F(NewDirectoryTest, ADirectoryPartThatDoesNotExistKeepsTheOldDirectory) {
    // Neither loading nor creating can work under a missing directory. The name and the table must
    // both be back to the old ones, or a later save would go to the wrong file.
    newDirectory("/no/such/dir/X.DIR", "Unable to open directory ");
    EXPECT_EQ(directoryFileName, oldName);
    EXPECT_EQ(nameOf(directoryEntry(1)), padded("OLD ONE", 30));
}

TEST_F(NewDirectoryTest, AFileThatIsNotADirectoryKeepsTheOldOne) {
    // The text is longer than the 27 header bytes, so it is refused for its contents and not for
    // being short.
    Rig::writeFile(cwdFile("NOTES.TXT"), "just some notes, long enough to read a header from");
    newDirectory("NOTES.TXT", "Not a directory file");
    EXPECT_EQ(directoryFileName, oldName);
    EXPECT_EQ(nameOf(directoryEntry(1)), padded("OLD ONE", 30));
    EXPECT_EQ(Rig::readFile(cwdFile("NOTES.TXT")),
              "just some notes, long enough to read a header from");
}

TEST_F(NewDirectoryTest, AFifoOrADeviceIsToldAndKeepsTheOldOne) {
    // Opening a FIFO for reading blocks until a writer comes, and /dev/zero never reaches an end,
    // so the kind of file has to be known before it is read. The second name is a symbolic link,
    // so what counts is the file it leads to.
    ASSERT_EQ(mkfifo(cwdFile("PIPE.DIR").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", cwdFile("ZERO.DIR"));
    for (const char* name : {"PIPE.DIR", "ZERO.DIR"}) {
        SCOPED_TRACE(name);
        // The message is a temporary string that lives until the call has returned, so the pointer
        // stays valid inside the helper.
        newDirectory(name, (cwdFile(name) + " is not a plain file: not used").c_str());
        EXPECT_EQ(directoryFileName, oldName);
        EXPECT_EQ(nameOf(directoryEntry(1)), padded("OLD ONE", 30));
        EXPECT_FALSE(fs::exists(ownFile(name)));
    }
}

TEST_F(NewDirectoryTest, AModifiedDirectoryIsSavedBeforeTheSwitch) {
    // Only this flag makes the switch save. The save must come before the name changes, or the old
    // entries would be written to the new file.
    directoryModified = 1;
    newDirectory("other.dir");
    EXPECT_EQ(fileEntry(Rig::readFile(oldName), 1), entryBytes(usedEntry("OLD ONE")));
    EXPECT_EQ(directoryFileName, ownFile("OTHER.DIR"));
}

TEST_F(NewDirectoryTest, EscOrAnEmptyNameKeepsEverything) {
    // The first round abandons a name already begun; the second confirms an empty one.
    for (const char* keys : {"abc\x1b", "\r"}) {
        rig.typeKeys(keys);
        RunAside run([] {
            NewDirectory();
            return 0;
        });
        run.result();
        EXPECT_EQ(directoryFileName, oldName);
        EXPECT_EQ(nameOf(directoryEntry(1)), padded("OLD ONE", 30));
    }
}

TEST_F(NewDirectoryTest, WithoutAWindowThereIsNoPromptOnlyABeep) {
    setWindowCreateFails(true);
    const std::string before = rig.screenText();
    // The command is called directly: without a window it reads no keys and has to return by
    // itself.
    NewDirectory();
    EXPECT_EQ(rig.screenText(), before);
    EXPECT_EQ(errorBeepCount(), 1);
    EXPECT_EQ(directoryFileName, oldName);
}

}  // namespace
}  // namespace korvante::test
