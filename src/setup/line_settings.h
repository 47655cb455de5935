// The line-settings grid of Alt-P: line speed, parity, stop bits, data bits and COM port, each
// picked by moving a cursor over the choices and pressing Enter.
#pragma once

namespace korvante {

// Runs the grid until ESC or S, the cursor starting on "300" every time. Choices go into the
// grid-row fields of the setup record at once; leaving puts the screen back, moves to the port of
// the port column when it changed or when the open port's device has gone away (with the port
// prompt when that port cannot be opened; ESC there ends the program through the shutdown
// sequence), gives all five settings to the port, shows the
// cursor and, after S, saves the setup. Main thread only, with the receive thread paused.
void lineSettings();

}  // namespace korvante
