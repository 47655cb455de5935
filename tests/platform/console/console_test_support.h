// Small helpers shared by the console tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/console/console.h"

namespace korvante::platform::testing {

inline ConsoleFrame snapshot() {
    ConsoleFrame f;
    consoleSnapshot(f);
    return f;
}

// The characters of one row of a frame.
inline std::string rowText(const ConsoleFrame& f, int row) {
    std::string s;
    for (const Cell& c : f.cells[row]) s += static_cast<char>(c.ch);
    return s;
}

// The text padded with blanks to a full row.
inline std::string fullRow(std::string text) {
    text.resize(kConsoleCols, ' ');
    return text;
}

// Starts every test from a clean console.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override { resetConsoleState(); }
    void TearDown() override { resetConsoleState(); }
};

}  // namespace korvante::platform::testing
