// The telephone access-code table: its box over the screen, the selection, editing a code and
// saving the setup.
#include "dialer/access_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "dialer/modem_fixture.h"
#include "platform/console/console.h"
#include "setup/setup_file.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;

constexpr uint8_t kNormal = 0x1F;
constexpr uint8_t kHighlightCell = 0x7E;  // from a highlight of 4E: its foreground on grey

class AccessCodesTest : public ModemFixture {
  protected:
    AccessCodesTest() {
        setupRecord.popupColors = {kNormal, 0x4E};
        // Something under the box, to see it come back.
        for (int r = 0; r < platform::kConsoleRows; ++r)
            platform::consoleWriteCharStrAtt(r, 0, std::string(80, static_cast<char>('a' + r)),
                                             static_cast<uint8_t>(0x20 + r));
    }
    ~AccessCodesTest() override {
        if (table_.valid()) {
            pushChar(27);
            table_.wait();
        }
    }

    void open() {
        table_ = std::async(std::launch::async, AccessCodeTable);
        ASSERT_TRUE(rig.waitForScreen("Telephone Access Codes"));
        // The bar comes last, after the codes: once it is there the box is complete.
        ASSERT_TRUE(waitUntil([&] {
            for (int i = 0; i < 6; ++i)
                if (selected(i)) return true;
            return false;
        }));
    }
    // ESC, and the table gone.
    void close() {
        pushChar(27);
        ASSERT_EQ(table_.wait_for(kRigWait), std::future_status::ready);
        table_.get();
    }
    // The row of code i (0 = A) highlighted, every other one not.
    bool selected(int i) {
        for (int k = 0; k < 6; ++k) {
            for (int c : {23, 57}) {
                if ((rig.cellAttr(9 + k, c) == kHighlightCell) != (k == i)) return false;
            }
        }
        return true;
    }
    bool waitSelected(int i) {
        return waitUntil([&] { return selected(i); });
    }
    std::string codeCells(int i) { return rig.screenRow(9 + i).substr(23, 35); }
    static std::vector<platform::Cell> allCells() {
        std::vector<platform::Cell> cells;
        for (int r = 0; r < platform::kConsoleRows; ++r)
            for (int c = 0; c < platform::kConsoleCols; ++c)
                cells.push_back(platform::consoleCellAt(r, c));
        return cells;
    }

    std::future<void> table_;
};

TEST_F(AccessCodesTest, BoxShowsEachCodeByItsLengthAndPutsTheScreenBack) {
    setAccessCode(0, "9,", 2);
    setAccessCode(2, "1234567", 3);  // the length byte says how much is the code
    const auto before = allCells();
    open();
    const std::string inner(42, '\xCD');
    const std::vector<std::string> rows = {
        concat("\xC9", inner, "\xBB"),
        "\xBA          Telephone Access Codes          \xBA",
        concat("\xCC", inner, "\xB9"),
        concat("\xBA", std::string(42, ' '), "\xBA"),
        "\xBA A: 9,                                    \xBA",
        "\xBA B:                                       \xBA",
        "\xBA C: 123                                   \xBA",
        "\xBA D:                                       \xBA",
        "\xBA E:                                       \xBA",
        "\xBA F:                                       \xBA",
        concat("\xBA", std::string(42, ' '), "\xBA"),
        concat("\xCC", inner, "\xB9"),
        "\xBA [\x18/\x19] Select [C]hange [S]ave  [ESC] Exit \xBA",
        concat("\xC8", inner, "\xBC"),
    };
    for (int r = 0; r < 14; ++r) {
        EXPECT_EQ(rig.screenRow(5 + r).substr(18, 44), rows[r]) << "box row " << r;
        EXPECT_EQ(rig.cellAttr(5 + r, 18), kNormal);
    }
    EXPECT_TRUE(waitSelected(0));
    EXPECT_EQ(rig.cellAttr(9, 22), kNormal);
    EXPECT_EQ(rig.cellAttr(9, 58), kNormal);
    close();
    EXPECT_EQ(allCells(), before);
}

TEST_F(AccessCodesTest, SelectionWrapsBothWaysAndIsKeptForTheNextOpening) {
    open();
    rig.pressGrey(0x48);  // up from A
    EXPECT_TRUE(waitSelected(5));
    rig.pressGrey(0x50);  // down from F
    EXPECT_TRUE(waitSelected(0));
    rig.pressKey(0x50);
    rig.pressKey(0x50);
    EXPECT_TRUE(waitSelected(2));
    close();
    open();
    EXPECT_TRUE(waitSelected(2));
    close();
}

TEST_F(AccessCodesTest, ChangeStoresTheTypedCodeEscKeepsItAndAnEmptiedFieldClearsIt) {
    setAccessCode(0, "9,", 2);
    open();
    // B: empty so far; a new code with its length.
    rig.pressKey(0x50);
    rig.typeKeys("c*70,\r");
    EXPECT_TRUE(waitUntil([&] { return codeCells(1) == concat("*70,", std::string(31, ' ')); }));
    EXPECT_TRUE(waitSelected(1));

    // A: typing over it, then ESC, leaves it as it was.
    rig.pressGrey(0x48);
    rig.typeKeys("Cxyz\x1b");
    EXPECT_TRUE(rig.waitForKeysRead());
    EXPECT_TRUE(waitUntil([&] { return codeCells(0) == concat("9,", std::string(33, ' ')); }));

    // A again: both characters deleted, then Enter, removes the code.
    rig.typeKeys("C");
    rig.pressGrey(0x53);
    rig.pressGrey(0x53);
    rig.typeKeys("\r");
    EXPECT_TRUE(rig.waitForKeysRead());
    EXPECT_TRUE(waitUntil([&] { return codeCells(0) == std::string(35, ' '); }));
    close();
    // The record is looked at only once the table is gone: it is the table's while it runs.
    EXPECT_EQ(std::string(setupRecord.accessCodes[1].text, 5), "*70,"s + '\0');
    EXPECT_EQ(setupRecord.accessCodes[1].length, 4);
    EXPECT_EQ(setupRecord.accessCodes[0].text[0], '\0');
    EXPECT_EQ(setupRecord.accessCodes[0].length, 0);
}

TEST_F(AccessCodesTest, SaveWritesTheWholeSetupAndOtherKeysBeep) {
    ASSERT_EQ(loadSetup(), 0);
    open();
    rig.typeKeys("c9,\r");
    EXPECT_TRUE(waitUntil([&] { return codeCells(0) == concat("9,", std::string(33, ' ')); }));
    platform::startToneRecording();
    rig.typeKeys("x");
    EXPECT_TRUE(waitUntil([] { return errorBeeped(); }));
    rig.typeKeys("s");
    close();
    const std::string file = Rig::readFile(rig.programDir() / "KORVANTE.INI");
    ASSERT_EQ(file.size(), kSetupRecordLength);
    EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(&setupRecord), kSetupRecordLength));
    EXPECT_EQ(file.substr(offsetof(SetupRecord, accessCodes), 2), "9,");
}

}  // namespace
}  // namespace korvante::test
