// The entry editor: a pop-up form that fills in one directory entry. The name, the number and the
// script are typed; speed, parity, data bits and stop bits are picked from small lists. ESC in
// any field but the script abandons the edit and leaves the slot as it was. Main thread only.
#pragma once

namespace korvante {

// The choice lists of the editor, and the faster speeds of the line-settings grid (38400 to
// 921600, opened from its "Faster" cell below 19200).
enum class ChoiceList { Baud, Parity, DataBits, StopBits, FasterBaud };

// Edits entry n (1 to 201) in the form. A completed edit stores the entry with inUse 1 and, for
// entries 1 to 200, sets directoryModified; ESC before the script field, or a number left blank,
// stores nothing. When the form's window cannot be had: error beep, nothing stored. n outside
// 1..201 does nothing.
void EditEntry(int n);

// Shows the list with the line of `current` highlighted (the first line when `current` is none
// of its values) and lets the user pick with Up and Down (wrapping) and CR. Returns the value of
// the chosen line (the baud rate, or the character of a parity letter, data-bits digit or stop
// code), or -1 for ESC or when the list's window cannot be had.
int ChooseFromList(ChoiceList list, int current);

}  // namespace korvante
