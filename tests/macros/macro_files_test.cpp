// The macro files: the defaults found at start-up, the L and S commands with their prompt, and
// every message of their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "macros/macro_fixture.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

// Checks how the keyboard and script macro sets are found, loaded and saved. Many tests loop over
// a table with one row for each kind, and small accessors pick the matching global set and file
// name, so both kinds go through the same steps. LoadMacroFile and SaveMacroFile run aside while
// the test types at their prompt, and their result is then collected from the future. A result of
// 0 means done, -1 that the user gave no name, and a positive one that a message was shown. After
// a failure the sets or names in memory, or the file on disk, are compared with what was there
// before.
constexpr uint8_t kEnd = 0x4F;

// What tells the two kinds apart in these tests.
struct Kind {
    MacroKind kind;
    const char* defaultName;
    // The header and twelve slots of 50 bytes: 25 + 600 for the keyboard set, 32 + 600 for the
    // script set.
    std::size_t fileBytes;
    // "Filename:" ends in column 13. The keyboard field starts right behind it in column 14, the
    // script field one column later.
    int inputCol;  // screen column of the prompt's field
    const char* notThisKind;
    const char* cannotOpen;
    const char* cannotSave;
};
// The blanks around the script messages are part of their text. They count towards its width and
// so towards the column it is centred at.
const Kind kKinds[] = {
    {MacroKind::Keyboard, "KORVANTE.MAC", 625, 14, "Not a macro file", "Unable to open macro file",
     "Unable to access file"},
    {MacroKind::Script, "KORVANTE.SMC", 632, 15, " Not a script macro file ",
     " Unable to open script macro file ", " Unable to access file "},
};

// Builds the bytes a file of this kind should have, for use both as input to a load and as the
// expected result of a save.
std::string fileOf(const Kind& k, const std::vector<std::string>& texts) {
    return k.kind == MacroKind::Keyboard ? keyMacroFile(texts) : scriptMacroFile(texts);
}
// Returns the slot as a reference to its array, so the caller writes into the live global set and
// the array keeps its size. Slots run from 0 to 11.
char (&slotOf(const Kind& k, int slot))[kMacroSlotBytes] {
    return k.kind == MacroKind::Keyboard ? keyMacros.slots[slot] : scriptMacros.slots[slot];
}
// A reference to the live name, so a test can also plant a name through it before a command runs.
std::string& nameOf(const Kind& k) {
    return k.kind == MacroKind::Keyboard ? macroFileName : scriptMacroFileName;
}
// The whole set as raw bytes, header included, so a comparison also catches a change behind a
// slot's terminating 0 or in the header alone.
std::string setBytes(const Kind& k) {
    return k.kind == MacroKind::Keyboard
               ? std::string(reinterpret_cast<const char*>(&keyMacros), sizeof keyMacros)
               : std::string(reinterpret_cast<const char*>(&scriptMacros), sizeof scriptMacros);
}

class MacroFilesTest : public MacroTest {
  protected:
    // The directory as the program's own code reports it, because stored names and messages are
    // compared with it as text.
    std::string cwd() { return platform::currentDirectory(); }
    std::string inCwd(const std::string& name) { return cwd() + "/" + name; }

    // The text of a message box shown now (row 11, centred), as wide as `text`.
    std::string messageAt(std::string_view text) {
        // The column comes from the length of the expected text: "Unable to access file" has 21
        // characters, so it is looked for at (80 - 21) / 2 = 29, the odd half rounding to the
        // left.
        return rig.screenRow(11).substr((80 - text.size()) / 2, text.size());
    }
    // Waits until `text` is the message box's text.
    bool waitForMessage(std::string_view text) {
        return waitUntil([&] { return messageAt(text) == text; });
    }

    // L with `typed` entered at the prompt; the result.
    int load(MacroKind kind, std::string_view typed) {
        auto done = runAside([kind] { return LoadMacroFile(kind); });
        rig.typeKeys(typed);
        rig.typeKeys("\r");
        // Blocks until the command has ended, including the time a message box stays up.
        return done.get();
    }
    // S with the offered name cleared and `typed` entered instead; the result.
    int save(MacroKind kind, std::string_view typed) {
        auto done = runAside([kind] { return SaveMacroFile(kind); });
        // The save prompt comes up with the present name in its field, so typing without clearing
        // it first would not give the name meant.
        clearField();
        rig.typeKeys(typed);
        rig.typeKeys("\r");
        return done.get();
    }
    void clearField() {
        // End puts the cursor behind the offered name, so the backspaces remove it whole. Their
        // number is the maximum text length, more than a short name needs.
        rig.pressKey(kEnd);
        rig.typeKeys(std::string(kMacroTextMax, '\b'));
    }
};

TEST_F(MacroFilesTest, DefaultsAreSearchedInTheProgramDirectoryFirstThenTheCurrentOne) {
    // The keyboard file exists in both directories and must come from the program's own. The
    // script file exists only in the current one, which shows that the search goes on and that
    // each kind is searched for by itself.
    Rig::writeFile(rig.programDir() / "KORVANTE.MAC", keyMacroFile({"FROM PROGRAM DIR"}));
    Rig::writeFile(rig.currentDir() / "KORVANTE.MAC", keyMacroFile({"FROM CURRENT DIR"}));
    Rig::writeFile(rig.currentDir() / "KORVANTE.SMC", scriptMacroFile({"", "LOGIN.SCR"}));
    fillScreen();
    const auto before = screenCells();
    LoadDefaultMacros();
    EXPECT_EQ(screenCells(), before) << "nothing is shown";
    EXPECT_EQ(slotString(keyMacros.slots[0]), "FROM PROGRAM DIR");
    EXPECT_EQ(macroFileName, platform::programDirectory() + "/KORVANTE.MAC");
    EXPECT_EQ(slotString(scriptMacros.slots[1]), "LOGIN.SCR");
    EXPECT_EQ(scriptMacroFileName, inCwd("KORVANTE.SMC"));
}

TEST_F(MacroFilesTest, DefaultsFoundAlongDpath) {
    const fs::path elsewhere = rig.currentDir() / "macros";
    fs::create_directory(elsewhere);
    Rig::writeFile(elsewhere / "KORVANTE.SMC", scriptMacroFile({"BBS.SCR"}));
    // The first directory of the list does not exist, and the search has to pass over it to reach
    // the second.
    setenv("DPATH", (concat("/nonexistent:", elsewhere.string())).c_str(), 1);
    LoadDefaultMacros();
    EXPECT_EQ(slotString(scriptMacros.slots[0]), "BBS.SCR");
    EXPECT_EQ(scriptMacroFileName, elsewhere.string() + "/KORVANTE.SMC");
}

TEST_F(MacroFilesTest, MissingOrForeignDefaultsLeaveTheSetsEmpty) {
    const KeyMacroSet emptyKeys{};
    const ScriptMacroSet emptyScripts{};
    LoadDefaultMacros();
    // The comparison covers the entire set, so the header must stay empty as well as the slots.
    EXPECT_EQ(std::memcmp(&keyMacros, &emptyKeys, sizeof keyMacros), 0);
    EXPECT_EQ(std::memcmp(&scriptMacros, &emptyScripts, sizeof scriptMacros), 0);
    // Not found: the name is where such a file would be made, among the program's own files.
    EXPECT_EQ(macroFileName, platform::programDirectory() + "/KORVANTE.MAC");
    EXPECT_EQ(scriptMacroFileName, platform::programDirectory() + "/KORVANTE.SMC");

    // A fresh start, so that the second half judges the foreign files alone and not what the first
    // load left behind.
    resetMacrosState();
    // Each file holds the other kind: neither header matches.
    Rig::writeFile(rig.currentDir() / "KORVANTE.MAC", scriptMacroFile({"X"}));
    Rig::writeFile(rig.currentDir() / "KORVANTE.SMC", keyMacroFile({"X"}));
    LoadDefaultMacros();
    EXPECT_EQ(std::memcmp(&keyMacros, &emptyKeys, sizeof keyMacros), 0);
    EXPECT_EQ(std::memcmp(&scriptMacros, &emptyScripts, sizeof scriptMacros), 0);
}

TEST_F(MacroFilesTest, OnlyTheFirst23Or30CharactersOfTheHeaderAreCompared) {
    struct Case {
        MacroKind kind;
        std::string header;
        bool loads;
    };
    // The proper headers have 24 and 31 characters. The capital 'R' sits in the 23rd or 30th
    // place, the last one compared, and the 'x' in the next, the first one ignored. The
    // all-capitals name shows that case counts.
    const Case cases[] = {
        {MacroKind::Keyboard, "KorvANTE Macro Directorx", true},
        {MacroKind::Keyboard, "KorvANTE Macro DirectoRy", false},
        {MacroKind::Keyboard, "KorvANTE Macro Director", true},  // the 0 byte in the 24th place
        {MacroKind::Keyboard, "KORVANTE Macro Directory", false},
        {MacroKind::Script, "KorvANTE Script Macro Directorx", true},
        {MacroKind::Script, "KorvANTE Script Macro DirectoRy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        resetMacrosState();
        const bool keys = c.kind == MacroKind::Keyboard;
        // Both lengths include the 0 byte that ends the header text.
        const std::size_t headerBytes = keys ? 25 : 32;
        Rig::writeFile(rig.currentDir() / (keys ? "KORVANTE.MAC" : "KORVANTE.SMC"),
                       macroFile(c.header, {"TEXT"}, headerBytes));
        LoadDefaultMacros();
        // A refused file must leave the slot empty: the header is judged before the texts are
        // taken over.
        const char* slot = keys ? keyMacros.slots[0] : scriptMacros.slots[0];
        const char* header = keys ? keyMacros.header : scriptMacros.header;
        EXPECT_EQ(std::string(slot), c.loads ? "TEXT" : "");
        // The header in memory is what the file held, until a save writes the proper one.
        if (c.loads) {
            // The length is given explicitly because the bytes after the text matter too: for the
            // 23-character header the 24th byte in memory must be the file's 0.
            EXPECT_EQ(std::string(header, headerBytes),
                      macroFile(c.header, {}, headerBytes).substr(0, headerBytes));
        }
    }
}

TEST_F(MacroFilesTest, TheFilenamePromptAndItsField) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        fillScreen();
        const auto before = screenCells();
        auto done = runAside([&] { return LoadMacroFile(k.kind); });
        ASSERT_TRUE(rig.waitForScreen("Filename: "));
        // The prompt's text can appear before its field is ready, so the test waits for both the
        // field's colour and the cursor before it examines the rest.
        ASSERT_TRUE(waitUntil([&] {
            int row = 0, col = 0;
            rig.cursor(row, col);
            return rig.cellAttr(6, k.inputCol) == kPopupHighlight && row == 6 && col == k.inputCol;
        }));
        EXPECT_EQ(rig.screenRow(5).substr(3, 75), concat("\xDA", std::string(73, '\xC4'), "\xBF"));
        EXPECT_EQ(rig.screenRow(6).substr(3, 12), "\xB3 Filename: ");
        EXPECT_EQ(rig.cellChar(6, 77), 0xB3);
        EXPECT_EQ(rig.screenRow(7).substr(3, 75), concat("\xC0", std::string(73, '\xC4'), "\xD9"));
        EXPECT_EQ(rig.cellAttr(5, 3), kPopupNormal);
        EXPECT_EQ(rig.cellAttr(6, 5), kPopupNormal);
        // The field: 49 cells from the input column, empty, the cursor on its first cell.
        for (int c = k.inputCol; c < k.inputCol + 49; ++c)
            EXPECT_EQ(rig.cellAttr(6, c), kPopupHighlight) << c;
        // The first cell past the field, column 63 for the keyboard prompt and 64 for the script
        // prompt, shows that the field is no wider than 49.
        EXPECT_NE(rig.cellAttr(6, k.inputCol + 49), kPopupHighlight);
        EXPECT_EQ(rig.screenRow(6).substr(k.inputCol, 49), std::string(49, ' '));
        EXPECT_FALSE(platform::consoleGetCursorType().hidden);
        rig.typeKeys("\x1b");
        EXPECT_EQ(done.get(), -1);
        EXPECT_EQ(screenCells(), before);
        // The prompt shows the cursor only for as long as it takes input, and hides it again on
        // the way out.
        EXPECT_TRUE(platform::consoleGetCursorType().hidden);
    }
}

TEST_F(MacroFilesTest, NothingTypedAtTheLoadPromptChangesNothing) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        // A file that would load without trouble, so that Escape after its name is the only reason
        // for slot 0 to stay as it is.
        Rig::writeFile(rig.currentDir() / "OTHER", fileOf(k, {"NEW"}));
        putSlot(slotOf(k, 0), "KEPT");
        // Escape at once, Escape after a name was typed, and Enter on an empty field all count as
        // no name given.
        for (const char* keys : {"\x1b", "OTHER\x1b", "\r"}) {
            auto done = runAside([&] { return LoadMacroFile(k.kind); });
            rig.typeKeys(keys);
            EXPECT_EQ(done.get(), -1);
            EXPECT_EQ(slotString(slotOf(k, 0)), "KEPT");
            EXPECT_EQ(nameOf(k), k.defaultName);
        }
    }
}

TEST_F(MacroFilesTest, LoadingAFileTakesItsSlotsAndItsFullPath) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        Rig::writeFile(rig.currentDir() / "MINE.SET", fileOf(k, {"ONE", "", "THREE"}));
        // The file's second text is empty. A load that skipped empty texts would leave this old
        // one in place.
        putSlot(slotOf(k, 1), "OLD TWO");
        EXPECT_EQ(load(k.kind, "MINE.SET"), 0);
        EXPECT_EQ(slotString(slotOf(k, 0)), "ONE");
        EXPECT_EQ(slotString(slotOf(k, 1)), "");
        EXPECT_EQ(slotString(slotOf(k, 2)), "THREE");
        // The typed name was relative, but the stored one is the full path of the file found.
        // Saving differs: it keeps the name as typed.
        EXPECT_EQ(nameOf(k), inCwd("MINE.SET"));
    }
}

TEST_F(MacroFilesTest, AShortFileFillsOnlyWhatItHolds) {
    // 100 bytes: the header, F1, and the first 25 bytes of F2.
    std::string file =
        keyMacroFile({"NEW F1", "new F2 from the file, 25+ bytes long"}).substr(0, 100);
    // The cut falls inside F2: 25 bytes of header and 50 of F1 make 75, which leaves 25 for F2.
    Rig::writeFile(rig.currentDir() / "SHORT.MAC", file);
    // The old texts are longer than 25 characters, so the part of F2 that the file does not reach
    // holds something to recognise.
    for (int k = 0; k < kMacroSlots; ++k)
        putSlot(keyMacros.slots[k], concat("old F", std::to_string(k + 1),
                                           " ........................................"));
    const std::string oldF2(keyMacros.slots[1], kMacroSlotBytes);
    // A file that ends early is not an error as long as its header matches.
    EXPECT_EQ(load(MacroKind::Keyboard, "SHORT.MAC"), 0);
    EXPECT_EQ(slotString(keyMacros.slots[0]), "NEW F1");
    // Bytes 75 to 99 of the file replace the first half of the slot, and the second half keeps its
    // old bytes. The slot therefore holds a mixture, not a text cut off with a 0.
    EXPECT_EQ(std::string(keyMacros.slots[1], kMacroSlotBytes),
              file.substr(75, 25) + oldF2.substr(25));
    for (int k = 2; k < kMacroSlots; ++k)
        EXPECT_EQ(
            slotString(keyMacros.slots[k]),
            concat("old F", std::to_string(k + 1), " ........................................"));
}

TEST_F(MacroFilesTest, LoadFailuresShowTheirMessageAndKeepTheName) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        struct Case {
            std::string typed;
            int result;
            std::string message;
        };
        // Each kind's file is foreign to the other.
        Rig::writeFile(rig.currentDir() / "FOREIGN", k.kind == MacroKind::Keyboard
                                                         ? scriptMacroFile({"X"})
                                                         : keyMacroFile({"X"}));
        fs::create_directory(rig.currentDir() / "ADIR");
        // A FIFO would hang the read, a device feed it for ever.
        if (!fs::exists(rig.currentDir() / "APIPE")) {
            // Made on the first pass only: the directory serves both kinds, and mkfifo fails when
            // the name is already there.
            ASSERT_EQ(mkfifo((rig.currentDir() / "APIPE").c_str(), 0600), 0);
            // The link shows that the check looks at what a name leads to, not at the directory
            // entry itself.
            fs::create_symlink("/dev/zero", rig.currentDir() / "AZERO");
        }
        // The result tells the failures apart: 1 for a file that cannot be opened, 3 for a header
        // of the wrong kind, 4 for something that is not a plain file. The last message has the
        // same wording for both kinds and names the full path.
        const Case cases[] = {
            {"NOSUCH.FIL", 1, k.cannotOpen},
            {"ADIR", 1, k.cannotOpen},
            {"FOREIGN", 3, k.notThisKind},
            {"APIPE", 4, inCwd("APIPE") + " is not a plain file: not used"},
            {"AZERO", 4, inCwd("AZERO") + " is not a plain file: not used"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.typed);
            nameOf(k) = "/kept/name";
            putSlot(slotOf(k, 0), "UNCHANGED");
            // Taken after the slot was planted and compared once the command has ended, so a
            // header read in before the refusal would show as a change.
            const std::string before = setBytes(k);
            auto done = runAside([&] { return LoadMacroFile(k.kind); });
            rig.typeKeys(c.typed + "\r");
            ASSERT_TRUE(waitForMessage(c.message)) << rig.screenText();
            // The box is the message's: a frame two columns either side of the text.
            const int col = (80 - static_cast<int>(c.message.size())) / 2;
            EXPECT_EQ(rig.cellChar(10, col - 2), 0xDA);
            EXPECT_EQ(rig.cellChar(11, col - 2), 0xB3);
            EXPECT_EQ(rig.cellAttr(11, col), kPopupNormal);
            // No key is typed to dismiss the box, so the command has to take it down and return by
            // itself.
            EXPECT_EQ(done.get(), c.result);
            EXPECT_EQ(nameOf(k), "/kept/name");
            EXPECT_EQ(setBytes(k), before);
        }
    }
}

TEST_F(MacroFilesTest, SavingWritesTheWholeSetWithItsHeaderUnderTheTypedName) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        putSlot(slotOf(k, 0), "FIRST");
        // First and last slot are filled, so the comparison fails if the slots in between are not
        // written at their full width.
        putSlot(slotOf(k, 11), "LAST");
        // A header loaded from a file whose 24th or 31st character differed.
        char* header = k.kind == MacroKind::Keyboard ? keyMacros.header : scriptMacros.header;
        // The size less the 600 bytes of slots is the header's length, 25 or 32, so the whole
        // header is spoiled and nothing beyond it.
        std::memset(header, 'x', k.fileBytes - 600);
        EXPECT_EQ(save(k.kind, "new.set"), 0);
        const std::string written = Rig::readFile(rig.currentDir() / "new.set");
        EXPECT_EQ(written.size(), k.fileBytes);
        std::vector<std::string> texts(12);
        texts[0] = "FIRST";
        texts[11] = "LAST";
        EXPECT_EQ(written, fileOf(k, texts));
        // The save must repair the header in memory as well as in the file, so that the two are
        // byte for byte the same afterwards.
        EXPECT_EQ(setBytes(k), written);
        // Stored as typed, not searched and not made a full path.
        EXPECT_EQ(nameOf(k), "new.set");
        // The file must not stay open after the save.
        EXPECT_TRUE(fileReleased(inCwd("new.set")));
    }
}

TEST_F(MacroFilesTest, SavingToANewNameAndPressingSAgainOffersThatName) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        EXPECT_EQ(save(k.kind, "FIRST.SET"), 0);
        auto done = runAside([&] { return SaveMacroFile(k.kind); });
        // The blank after the name is part of the comparison and shows that nothing of a longer
        // earlier name is left in the field.
        ASSERT_TRUE(waitUntil([&] {
            return rig.screenRow(6).substr(k.inputCol, 10) == "FIRST.SET ";
        })) << rig.screenRow(6);
        // Enter takes it as it is: the same file again.
        fs::remove(rig.currentDir() / "FIRST.SET");
        // The file was removed while the prompt was up, so finding it again with its full size
        // proves that this Enter wrote it.
        rig.typeKeys("\r");
        EXPECT_EQ(done.get(), 0);
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "FIRST.SET").size(), k.fileBytes);
        EXPECT_EQ(nameOf(k), "FIRST.SET");
    }
}

TEST_F(MacroFilesTest, SavingReplacesAnExistingFileAndTakesBackslashesAsSlashes) {
    fs::create_directory(rig.currentDir() / "SUB");
    // Much longer than a macro set of 625 bytes, so a save that only wrote over the beginning
    // would leave a tail of 'z'.
    Rig::writeFile(rig.currentDir() / "SUB" / "OLD.MAC", std::string(5000, 'z'));
    EXPECT_EQ(save(MacroKind::Keyboard, "SUB\\OLD.MAC"), 0);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "SUB" / "OLD.MAC"), keyMacroFile({}));
    // The stored name has the slash too, so the next save offers a path that works as it stands.
    EXPECT_EQ(macroFileName, "SUB/OLD.MAC");
}

TEST_F(MacroFilesTest, SaveFailuresShowTheirMessageAndKeepTheName) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        nameOf(k) = "KEPT.SET";
        auto done = runAside([&] { return SaveMacroFile(k.kind); });
        clearField();
        // The directories do not exist, and the save has to fail rather than create them.
        rig.typeKeys("NO/SUCH/DIR.SET\r");
        ASSERT_TRUE(waitForMessage(k.cannotSave)) << rig.screenText();
        EXPECT_EQ(done.get(), 1);
        EXPECT_EQ(nameOf(k), "KEPT.SET");
        // A failed save must not fall back to writing under the name it had before.
        EXPECT_FALSE(fs::exists(rig.currentDir() / "KEPT.SET"));
    }
    // A file another open holds exclusively cannot be replaced either.
    Rig::writeFile(rig.currentDir() / "HELD.MAC", "held");
    // This handle denies others both reading and writing for as long as it is open, so it has to
    // stay open until the command has returned.
    platform::FileHandle held = platform::kNoFileHandle;
    ASSERT_EQ(platform::fileOpen(inCwd("HELD.MAC"), platform::kOpenExisting,
                                 platform::kAccessReadWrite | platform::kShareDenyReadWrite, held),
              0);
    auto done = runAside([] { return SaveMacroFile(MacroKind::Keyboard); });
    clearField();
    rig.typeKeys("HELD.MAC\r");
    ASSERT_TRUE(waitForMessage("Unable to access file"));
    EXPECT_EQ(done.get(), 1);
    platform::fileClose(held);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "HELD.MAC"), "held");
}

TEST_F(MacroFilesTest, AFullDiskDuringTheSaveLeavesTheOldFileWhole) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.defaultName);
        Rig::writeFile(rig.currentDir() / "OLD.SET", "the old set");
        // A set needs at least 625 bytes, so with room for 100 the write fails before the set is
        // complete. The old file must not have been emptied or replaced by then.
        platform::setDiskSpaceForTests(100);
        auto done = runAside([&] { return SaveMacroFile(k.kind); });
        clearField();
        rig.typeKeys("OLD.SET\r");
        ASSERT_TRUE(waitForMessage(k.cannotSave)) << rig.screenText();
        EXPECT_EQ(done.get(), 1);
        platform::setDiskSpaceForTests(-1);
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "OLD.SET"), "the old set");
    }
}

TEST_F(MacroFilesTest, NothingTypedAtTheSavePromptWritesNothing) {
    // The second case has a character in the field when Escape comes, which must still count as
    // giving up.
    for (const char* keys : {"\x1b", "X\x1b"}) {
        auto done = runAside([] { return SaveMacroFile(MacroKind::Keyboard); });
        rig.typeKeys(keys);
        EXPECT_EQ(done.get(), -1);
    }
    // An emptied field.
    EXPECT_EQ(save(MacroKind::Keyboard, ""), -1);
    EXPECT_EQ(macroFileName, "KORVANTE.MAC");
    EXPECT_FALSE(fs::exists(rig.currentDir() / "KORVANTE.MAC"));
}

TEST_F(MacroFilesTest, ANameLongerThanTheFieldIsOfferedRelativeOrNotAtAll) {
    // Exactly as long as the field, the longest name that can still be offered.
    const std::string base = std::string(45, 'M') + ".MAC";  // 49 characters
    struct Case {
        std::string name;
        std::string offered;
    };
    // The first name is too long as a full path but fits once the current directory is taken off.
    // The second has 4 + 49 = 53 characters even then, and the third has 61 and lies outside that
    // directory. Both give an empty field instead of a shortened name, which would mean a
    // different file.
    const Case cases[] = {
        {inCwd(base), base},
        {inCwd(concat("sub/", base)), ""},  // 53 characters even relative
        {concat("/", std::string(60, 'x')), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        macroFileName = c.name;
        auto done = runAside([] { return SaveMacroFile(MacroKind::Keyboard); });
        // The keyboard prompt's field starts on the blank after "Filename:".
        ASSERT_TRUE(rig.waitForScreen("Filename:"));
        // The whole field is compared, so leftovers behind a short or empty offer would be
        // noticed.
        ASSERT_TRUE(waitUntil([&] {
            return rig.screenRow(6).substr(14, 49) == padded(c.offered).substr(0, 49);
        })) << rig.screenRow(6);
        rig.typeKeys("\x1b");
        EXPECT_EQ(done.get(), -1);
        // Even when nothing could be offered, leaving the prompt keeps the long name in memory.
        EXPECT_EQ(macroFileName, c.name);
    }
}

}  // namespace
}  // namespace korvante::test
