// The program's two sounds: the error beep and the alarm of the event notice.
#pragma once

namespace korvante {

// 400 Hz for 50 ms, then 200 Hz for 50 ms: the answer to a key a screen does not handle.
void errorBeep();

// Sounds 8 x alarmTime pairs of 2000 Hz and 1000 Hz tones, 50 ms each, stopping early at ESC; any
// other key typed meanwhile is read and dropped. Silent when alarmTime is 0. Safe on any thread.
// Returns whether ESC stopped it.
bool soundAlarm();

}  // namespace korvante
