// The information screen (Alt-I): a snapshot of the line settings, the terminal options, the
// capture log and printer, the carrier, the time of day and the length of the current call, and
// for a port made as a new pty ("--com1 pty") the path of its other end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system/timer.h"
#include "setup/setup_record.h"

namespace korvante {

// The box: 38 x 16 at row 5, column 21; every value from column 39.
constexpr int kInfoTop = 5;
constexpr int kInfoLeft = 21;
constexpr int kInfoWidth = 38;
constexpr int kInfoHeight = 16;
constexpr int kInfoValueCol = 39;
// Under it, a 38 x 4 box of the modem lines: the control lines out and the modem lines in.
constexpr int kLinesTop = kInfoTop + kInfoHeight;
constexpr int kLinesHeight = 4;

// The "Line Settings:" value of a record: speed, parity, data bits, stop bits and port, as
// "1200,N,8,1,COM1", the speed as its number ("115200"); any other value outside the known ones
// shows as the last of its kind (E, 7, 2, COM3).
std::string lineSettingsText(const SetupRecord& record);
// The lines' values: "DTR+ RTS+" for the output lines (bit 0 DTR, bit 1 RTS), and
// "CTS+ DSR+ RI- DCD-" for the modem input bits (kModemCts...), "+" on, "-" off.
std::string modemOutputText(uint8_t out);
std::string modemInputText(uint8_t in);
// A length in seconds as HH:MM:SS; the hours take as many digits as they need, at least two.
std::string callLengthText(uint32_t seconds);

// Alt-I: shows the box, reads the modem's carrier once, waits for any key (it is consumed) and
// puts back what the box covered. Main thread, with the receive thread paused (the command's
// frame does it).
void ShowInfo();

// Tests: the time of day ShowInfo shows, in place of the clock's; nothing for the clock again.
void setInfoTimeForTests(std::optional<platform::DateTime> time);
// The clock's time of day again.
void resetInfoScreenState();

}  // namespace korvante
