#!/usr/bin/env python3
"""The screen a reference terminal shows for a recorded byte stream.

python3 pyte_screen.py FILE

Feeds FILE (the bytes a program wrote to its terminal, as `script -O` records them: its
"Script started" and "Script done" lines are left out) to pyte's 80 x 25 screen and prints the
cursor ("CURSOR row col", 0-based, the column at most 79) and then one line per row: for each
of the 80 cells "codepoint:fg:bg:flags" separated by blanks, where flags holds b (bold),
r (reverse), u (underline) and k (blink) or "-". Bytes are taken one character each (Latin-1):
the programs recorded write ASCII.

The screen stays 80 columns wide, since the terminal compared with has 80 columns only: a change
of the column mode (DECCOLM) is ignored, as xterm ignores it unless told to allow it. NEL (ESC E) is a carriage return and a line feed, as on
a VT102 (pyte 0.8 takes it for a line feed alone). The reverse screen (DECSCNM) is a mode of the
whole screen that reverses every cell as it is shown, as on a VT102 (pyte 0.8 sets or clears the
reverse rendition of every cell instead, so leaving the mode loses the cells' own).
"""

import sys

import pyte


class EightyColumnScreen(pyte.Screen):
    reverse_screen = False

    def _screen_modes(self, modes, kwargs, on):
        if not kwargs.get("private"):
            return modes
        if pyte.modes.DECSCNM >> 5 in modes:
            self.reverse_screen = on
        return [m for m in modes if m not in (pyte.modes.DECCOLM >> 5, pyte.modes.DECSCNM >> 5)]

    def next_line(self):
        self.carriage_return()
        self.linefeed()

    def reset(self):
        super().reset()
        self.reverse_screen = False

    def set_mode(self, *modes, **kwargs):
        super().set_mode(*self._screen_modes(modes, kwargs, True), **kwargs)

    def reset_mode(self, *modes, **kwargs):
        super().reset_mode(*self._screen_modes(modes, kwargs, False), **kwargs)


class Vt102Stream(pyte.Stream):
    escape = dict(pyte.Stream.escape, E="next_line")


def recorded(data):
    if data.startswith(b"Script started"):
        data = data[data.find(b"\n") + 1:]
    end = data.rfind(b"\nScript done")
    if end >= 0:
        data = data[:end]
    return data


def main():
    with open(sys.argv[1], "rb") as f:
        data = recorded(f.read())
    screen = EightyColumnScreen(80, 25)
    stream = Vt102Stream(screen)
    stream.feed(data.decode("latin-1"))
    out = ["CURSOR %d %d" % (screen.cursor.y, min(screen.cursor.x, 79))]
    for y in range(25):
        row = screen.buffer[y]
        cells = []
        for x in range(80):
            ch = row[x]
            flags = "".join(
                f for f, on in (("b", ch.bold), ("r", ch.reverse != screen.reverse_screen),
                                ("u", ch.underscore),
                                ("k", getattr(ch, "blink", False))) if on) or "-"
            cells.append("%d:%s:%s:%s" % (ord(ch.data[0]) if ch.data else 32, ch.fg, ch.bg, flags))
        out.append(" ".join(cells))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
