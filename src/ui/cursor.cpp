/*
 * Both functions read the current cursor shape, change only its hidden flag and write it back,
 * keeping the rest.
 */
#include "ui/cursor.h"

#include "platform/console/console.h"

namespace korvante {

void hideCursor() {
    platform::CursorShape shape = platform::consoleGetCursorType();
    shape.hidden = true;
    platform::consoleSetCursorType(shape);
}

void showCursor() {
    platform::CursorShape shape = platform::consoleGetCursorType();
    shape.hidden = false;
    platform::consoleSetCursorType(shape);
}

}  // namespace korvante
