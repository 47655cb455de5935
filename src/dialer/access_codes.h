// The table of telephone access codes A-F that numbers can splice in when dialed.
#pragma once

namespace korvante {

// The "Telephone Access Codes" box: select, change and save the six codes; ESC leaves and the
// covered cells come back. Never fails; a key it does not know beeps.
void AccessCodeTable();

// Selected row (0 = A) back to A, as at start-up.
void resetAccessCodesState();

}  // namespace korvante
