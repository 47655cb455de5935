#include "ui/sounds.h"

#include "platform/host_terminal/beep.h"
#include "setup/setup_record.h"
#include "ui/key_reader.h"

namespace korvante {

void errorBeep() {
    platform::dosBeep(400, 50);
    platform::dosBeep(200, 50);
}

bool soundAlarm() {
    // The receive thread sounds it too while the setup menu may change the value.
    const int pairs = 8 * loadSharedByte(setupRecord.alarmTime);
    for (int i = 0; i < pairs; ++i) {
        if (pollKey() == kKeyEsc) return true;
        platform::dosBeep(2000, 50);
        platform::dosBeep(1000, 50);
    }
    return false;
}

}  // namespace korvante
