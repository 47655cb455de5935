// The one way a download names and creates a file: what a host's name becomes, and that a
// create never lands on anything that is there.
#include "transfer/received_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "support/rig.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Checks how a download's file is named, created and resumed, using a real directory. A
// parameterised table covers the step from a host's name to a stored name. The fixture's tests
// then go to disk: they prepare what is already there, create or resume, close the returned
// handle, and read back the files that matter. Resuming rests on a record that keepPartialDownload
// makes while the file is still open and forgetPartialDownload drops.
struct NameCase {
    const char* what;
    // A std::string, because the NulEnds case holds a zero byte among its five, where a plain char
    // pointer would end.
    std::string host;
    std::string stored;
};

class SafeReceivedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeReceivedName, IsStoredAs) {
    EXPECT_EQ(safeReceivedName(GetParam().host), GetParam().stored);
}

// Invalid bytes are replaced one by one, characters as wholes: 0xFF 0xFE gives two underscores,
// the three bytes of the bidi override one. In LongCutOnCharacter, 127 letters and a two-byte
// character make 129 bytes, and the character goes entirely instead of leaving its first byte.
// Literals are split where a hex escape would swallow the next b or 2.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeReceivedName,
    ::testing::Values(
        NameCase{"Plain", "report.txt", "report.txt"},
        NameCase{"UnixPath", "/etc/passwd", "passwd"},
        NameCase{"DosPath", "C:\\DL\\GAME.ZIP", "GAME.ZIP"},
        NameCase{"DriveOnly", "A:FILE.TXT", "FILE.TXT"}, NameCase{"DotDot", "sub/..", ""},
        NameCase{"Dot", ".", ""}, NameCase{"Empty", "", ""}, NameCase{"TrailingSlash", "dir/", ""},
        NameCase{"DotFile", ".bashrc", "_bashrc"}, NameCase{"DotFileInPath", "x/.ssh", "_ssh"},
        NameCase{"Escape", "a\x1b[2Jb", "a_[2Jb"},
        NameCase{"CrLfBel",
                 "a\r\n\x07"
                 "b",
                 "a___b"},
        NameCase{"Delete", "a\x7f", "a_"},
        NameCase{"InvalidUtf8",
                 "a\xff\xfe"
                 "b",
                 "a__b"},
        NameCase{"CutUtf8", "a\xc3", "a_"},
        NameCase{"OverlongSlash",
                 "a\xc0\xaf"
                 "b",
                 "a__b"},
        NameCase{"C1Csi",
                 "a\xc2\x9b"
                 "2J",
                 "a_2J"},
        NameCase{"BidiOverride",
                 "a\xe2\x80\xae"
                 "txt.exe",
                 "a_txt.exe"},
        NameCase{"Utf8Kept", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        NameCase{"NulEnds", std::string("ab\0cd", 5), "ab"},
        NameCase{"LongCut", std::string(300, 'x'), std::string(kReceivedNameMax, 'x')},
        NameCase{"LongCutOnCharacter", std::string(127, 'x') + "\xc3\xa9", std::string(127, 'x')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.what); });

TEST(ReceivedFileNames, DataFileNamesInAnyCase) {
    for (const char* name : {"KORVANTE.INI", "korvante.opt", "Korvante.Dir", "KORVANTE.BAK",
                             "korvante.log", "KORVANTE.MAC", "korvante.smc", kPartialRecordName})
        EXPECT_TRUE(isProgramDataFileName(name)) << name;
    for (const char* name : {"KORVANTE.TXT", "KORVANTE", "XKORVANTE.DIR", "KORVANTE.DIRX"})
        EXPECT_FALSE(isProgramDataFileName(name)) << name;
}

TEST(ReceivedFileNames, ShownNameIsPrintableText) {
    // Works by bytes, unlike the stored name: CR, LF, BEL and the two bytes of the accented letter
    // give the five question marks in a row.
    EXPECT_EQ(shownName("a\x1b[2J\r\n\x07\xc3\xa9z"), "a?[2J?????z");
}

class CreateReceivedFile : public RigTest {
  protected:
    fs::path here(const std::string& name) { return rig.currentDir() / name; }
    fs::path outside() { return rig.currentDir().parent_path() / "outside.txt"; }
    // A failed ASSERT leaves only this helper, not the test that called it. The handle stays open
    // for the caller to close.
    void writeThrough(const ReceivedFile& f, const std::string& bytes) {
        uint32_t n = 0;
        ASSERT_EQ(
            platform::fileWrite(f.handle, bytes.data(), static_cast<uint32_t>(bytes.size()), n),
            platform::kNoError);
    }
};

TEST_F(CreateReceivedFile, NewNameIsCreated) {
    ReceivedFile f;
    ASSERT_EQ(createReceivedFile("new.bin", RenameRule::Dollar, f), ReceiveResult::Created);
    writeThrough(f, "data");
    platform::fileClose(f.handle);
    EXPECT_EQ(f.name, "new.bin");
    EXPECT_EQ(Rig::readFile(here("new.bin")), "data");
}

// Whatever is there under the name stays as it was; the "$" name is used, or nothing.
TEST_F(CreateReceivedFile, NothingThereIsEverOpened) {
    Rig::writeFile(outside(), "keep");
    Rig::writeFile(here("taken.bin"), "mine");
    fs::create_symlink(outside(), here("link.bin"));
    // A link without a target: an existence check that follows links would call this name free,
    // and a plain create would then make the file it points to.
    fs::create_symlink(rig.currentDir() / "nowhere", here("dangling.bin"));
    // Opening a FIFO for writing normally blocks until a reader comes, so a create that opened it
    // would hang here.
    ASSERT_EQ(mkfifo(here("fifo.bin").c_str(), 0600), 0);
    Rig::writeFile(here("$aken2.bin"), "old copy");
    Rig::writeFile(here("taken2.bin"), "mine too");
    fs::create_symlink(outside(), here("$vil"));
    Rig::writeFile(here("evil"), "mine");

    struct Row {
        const char* host;
        RenameRule rule;
        ReceiveResult result;
        const char* name;
    };
    // Dollar replaces the first character, so taken.bin becomes $aken.bin. If that name is there
    // too, the result is Taken and f.name holds the second name; Refuse stops at the first.
    // KORVANTE.DIR is not on disk, yet it is renamed because it is one of the program's data file
    // names.
    for (const Row& row : {
             Row{"taken.bin", RenameRule::Dollar, ReceiveResult::Renamed, "$aken.bin"},
             Row{"link.bin", RenameRule::Dollar, ReceiveResult::Renamed, "$ink.bin"},
             Row{"dangling.bin", RenameRule::Dollar, ReceiveResult::Renamed, "$angling.bin"},
             Row{"fifo.bin", RenameRule::Dollar, ReceiveResult::Renamed, "$ifo.bin"},
             Row{"taken2.bin", RenameRule::Dollar, ReceiveResult::Taken, "$aken2.bin"},
             Row{"evil", RenameRule::Dollar, ReceiveResult::Taken, "$vil"},
             Row{"KORVANTE.DIR", RenameRule::Dollar, ReceiveResult::Renamed, "$ORVANTE.DIR"},
             Row{"korvante.ini", RenameRule::Refuse, ReceiveResult::Taken, "korvante.ini"},
             Row{"taken.bin", RenameRule::Refuse, ReceiveResult::Taken, "taken.bin"},
             Row{"..", RenameRule::Dollar, ReceiveResult::BadName, ""},
         }) {
        ReceivedFile f;
        EXPECT_EQ(createReceivedFile(row.host, row.rule, f), row.result) << row.host;
        EXPECT_EQ(f.name, row.name) << row.host;
        if (f.handle != platform::kNoFileHandle) {
            writeThrough(f, "host");
            platform::fileClose(f.handle);
            EXPECT_EQ(Rig::readFile(here(f.name)), "host") << row.host;
        }
    }
    EXPECT_EQ(Rig::readFile(outside()), "keep");
    EXPECT_EQ(Rig::readFile(here("taken.bin")), "mine");
    EXPECT_EQ(Rig::readFile(here("$aken2.bin")), "old copy");
    EXPECT_EQ(Rig::readFile(here("taken2.bin")), "mine too");
    EXPECT_TRUE(fs::is_symlink(here("link.bin")));
    EXPECT_TRUE(fs::is_fifo(here("fifo.bin")));
    EXPECT_FALSE(fs::exists(here("KORVANTE.DIR")));
    EXPECT_FALSE(fs::exists(here("korvante.ini")));
}

TEST_F(CreateReceivedFile, AMultiByteFirstLetterIsReplacedWhole) {
    Rig::writeFile(here("\xc3\xa9t\xc3\xa9.txt"), "mine");
    ReceivedFile f;
    // The first letter is the two bytes 0xC3 0xA9. Replacing only one of them would leave a stray
    // 0xA9 behind the dollar sign, which is invalid UTF-8.
    ASSERT_EQ(createReceivedFile("\xc3\xa9t\xc3\xa9.txt", RenameRule::Dollar, f),
              ReceiveResult::Renamed);
    platform::fileClose(f.handle);
    EXPECT_EQ(f.name, "$t\xc3\xa9.txt");
}

// A resume continues only a file this program kept as unfinished, unchanged since.
TEST_F(CreateReceivedFile, ResumeOnlyWhatWasKeptUnfinished) {
    ReceivedFile first;
    ASSERT_EQ(createReceivedFile("part.bin", RenameRule::Dollar, first), ReceiveResult::Created);
    writeThrough(first, "12345");
    keepPartialDownload(first);
    platform::fileClose(first.handle);
    EXPECT_TRUE(fs::exists(rig.programDir() / kPartialRecordName));
    Rig::writeFile(here("other.bin"), "not ours");

    ReceivedFile f;
    // Its 8 bytes are below the 100 announced, so length does not turn it down. It was never
    // recorded as unfinished, so it counts as a new download whose name is taken.
    EXPECT_EQ(resumeReceivedFile("other.bin", 100, RenameRule::Dollar, f), ReceiveResult::Renamed);
    EXPECT_EQ(f.name, "$ther.bin");
    platform::fileClose(f.handle);
    EXPECT_EQ(Rig::readFile(here("other.bin")), "not ours");

    // Longer than what the host says it sends: not the start of this file.
    EXPECT_EQ(resumeReceivedFile("part.bin", 3, RenameRule::Dollar, f), ReceiveResult::Renamed);
    // This attempt left $art.bin in the directory. It is removed before the last resume, which
    // would otherwise find both names in use and return Taken.
    platform::fileClose(f.handle);

    // The refused attempt has not used up the record, so a fitting length still resumes. The
    // offset is the 5 bytes kept, and the handle stands at the end: 678 is written without a seek
    // and lands behind 12345.
    ASSERT_EQ(resumeReceivedFile("part.bin", 100, RenameRule::Dollar, f), ReceiveResult::Resumed);
    EXPECT_EQ(f.name, "part.bin");
    EXPECT_EQ(f.resumeFrom, 5u);
    writeThrough(f, "678");
    forgetPartialDownload(f);
    platform::fileClose(f.handle);
    EXPECT_EQ(Rig::readFile(here("part.bin")), "12345678");
    // Finished: a second resume is a new file.
    fs::remove(here("$art.bin"));
    EXPECT_EQ(resumeReceivedFile("part.bin", 100, RenameRule::Dollar, f), ReceiveResult::Renamed);
    platform::fileClose(f.handle);
    EXPECT_EQ(Rig::readFile(here("part.bin")), "12345678");
}

TEST_F(CreateReceivedFile, ResumeRefusedOnceTheFileChanged) {
    for (int change = 0; change < 2; ++change) {
        // The digit stays when the dollar sign replaces the p, so the two passes fall back to
        // $0.bin and $1.bin and do not collide.
        const std::string name = "p" + std::to_string(change) + ".bin";
        ReceivedFile first;
        ASSERT_EQ(createReceivedFile(name, RenameRule::Dollar, first), ReceiveResult::Created);
        writeThrough(first, "12345");
        keepPartialDownload(first);
        platform::fileClose(first.handle);
        if (change == 0) {
            Rig::writeFile(here(name), "1234567");  // another size
        } else {
            // The same size, another file in its place (a symbolic link to one outside).
            Rig::writeFile(outside(), "abcde");
            fs::remove(here(name));
            fs::create_symlink(outside(), here(name));
        }
        ReceivedFile f;
        EXPECT_EQ(resumeReceivedFile(name, 100, RenameRule::Dollar, f), ReceiveResult::Renamed)
            << name;
        platform::fileClose(f.handle);
    }
    EXPECT_EQ(Rig::readFile(outside()), "abcde");
}

TEST_F(CreateReceivedFile, MissingDownloadDirectoryIsReportedAndRefused) {
    // The setup record is shared, so it is put back at the end. The checks in between are EXPECTs,
    // which let a failing test still reach that line.
    const SetupRecord saved = setupRecord;
    const std::string missing = "gone";
    std::snprintf(setupRecord.downloadDir, sizeof setupRecord.downloadDir, "%s", missing.c_str());
    setupRecord.downloadDirLength = static_cast<uint16_t>(missing.size());
    EXPECT_FALSE(enterDownloadDirectoryForReceiving());
    // Leaving follows a failed attempt too, so the next one starts from the same directory and the
    // relative name means the same place.
    RestoreDirectory();
    EXPECT_NE(rig.screenText().find("Download directory missing: " + missing), std::string::npos);

    fs::create_directories(rig.currentDir() / "gone");
    EXPECT_TRUE(enterDownloadDirectoryForReceiving());
    EXPECT_EQ(fs::current_path(), rig.currentDir() / "gone");
    RestoreDirectory();

    setupRecord.downloadDir[0] = '\0';
    setupRecord.downloadDirLength = 0;
    EXPECT_TRUE(enterDownloadDirectoryForReceiving());
    EXPECT_EQ(fs::current_path(), rig.currentDir());
    RestoreDirectory();
    setupRecord = saved;
}

}  // namespace
}  // namespace korvante::test
