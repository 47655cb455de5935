// The help viewer: one topic's pages in a small framed window over any screen, and the help menu
// (Alt-Z) that picks a command and shows its topic.
#pragma once

namespace korvante {

// Shows topic 0 to 32 from its first page in the 45 x 18 help window at the top left, saved in
// its own ScreenSave slot so that it opens over any menu: PgDn and PgUp turn the pages (a beep
// at either end), ESC puts back what the window covered, the cursor included. Other keys beep.
// A topic that does not exist only beeps.
void showHelp(int topic);

// The help menu: 28 commands in two halves, the bar moved with the arrows (it is where it was
// left last time), Enter shows the topic under it, ESC ends and puts the screen back.
void helpMenu();

// The help menu's bar back on its first entry.
void resetHelpState();

}  // namespace korvante
