// The line editor every entry field uses, and the prompt for a new value.
#pragma once

#include <cstdint>

namespace korvante {

constexpr int kLineEditMax = 99;  // the longest field

// Edits the NUL-terminated text in `buffer` (room for maxLength + 1 bytes) in a field of
// maxLength cells at (row, col), drawn in attr. Starts in overwrite mode; Ins toggles insert mode
// with a half-height cursor; Left, Right (never past the last character), Home, End, Del and
// Backspace move and delete; codes 32-126 are typed; anything else, and typing into a full
// field, beeps. Enter stores the edited text and returns its length (0 for an emptied field);
// ESC returns 0 with the buffer as it was on entry. maxLength is cut to 0..99, and a longer
// entry text is edited as its first maxLength characters. The cursor's shape and position are
// put back before returning. A null buffer returns 0.
int lineEdit(int row, int col, char* buffer, int maxLength, uint8_t attr);

// Empties `buffer`, then edits it as lineEdit does: for typing a new value.
int promptLine(int row, int col, char* buffer, int maxLength, uint8_t attr);

}  // namespace korvante
