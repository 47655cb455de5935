// Sequence-by-sequence tables against the screen cells: a lettered screen (row r all 'a' + r)
// whose row 10 holds the digits 0-9 over and over, the cursor on row 10, column 5; each case's
// input, then the first character of every row, the whole of row 10 and the cursor.
#pragma once

#include <string>
#include <utility>

#include "support/concat.h"
#include "terminal/emulation_fixture.h"

namespace korvante::test {

struct CellCase {
    const char* name;
    std::string input;
    std::string letters;  // the first character of every row ("0" is row 10's digits)
    std::string row10;    // the whole of row 10; empty: as it was
    int row, col;
};

// Row 10 as it starts: 0123456789 eight times.
inline std::string digitsRow() {
    std::string s;
    for (int c = 0; c < platform::kConsoleCols; ++c) s += static_cast<char>('0' + c % 10);
    return s;
}

// Row 10's digits from column `from` to before `to`.
inline std::string digits(int from, int to) {
    return digitsRow().substr(from, to - from);
}

inline std::string blanks(int n) {
    return std::string(n, ' ');
}

constexpr const char* kLettersAsBefore = "abcdefghij0lmnopqrstuvwxy";

class CellTableTest : public EmulationTest, public ::testing::WithParamInterface<CellCase> {
  protected:
    void prepareScreen() {
        fillRows();
        platform::consoleWriteCharStrAtt(10, 0, digitsRow(), 0x07);
        host("\x1b[11;6H");
    }

    void expectCase(const CellCase& c) {
        EXPECT_EQ(rowLetters(), c.letters);
        EXPECT_EQ(rig.screenRow(10), c.row10.empty() ? digitsRow() : c.row10);
        EXPECT_EQ(cursor(), std::make_pair(c.row, c.col));
    }
};

// The attribute of a "Z" drawn after the input, from light grey on black.
struct AttrCase {
    const char* name;
    std::string input;
    uint8_t attr;
};

inline std::string caseName(const ::testing::TestParamInfo<CellCase>& info) {
    return info.param.name;
}
inline std::string attrCaseName(const ::testing::TestParamInfo<AttrCase>& info) {
    return info.param.name;
}

}  // namespace korvante::test
