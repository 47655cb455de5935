// Tones: the PC speaker's beep as the terminal bell, and a recorder so tests can hear it.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace korvante::platform {

struct BeepTone {
    unsigned frequency = 0;  // Hz
    unsigned ms = 0;
    bool operator==(const BeepTone&) const = default;
};

// Sounds a tone: sleeps for its duration and rings the terminal bell once per sequence of tones
// (tones that start within about 100 ms of the previous one's end). Safe from any thread; never
// fails.
void dosBeep(unsigned frequency, unsigned ms);

// At most a few bells a second: a burst of kBellBurst, then one each kBellSpacing. A host that
// sends a flood of BEL rings a few bells, not one for each byte.
class BellLimiter {
  public:
    static constexpr int kBellBurst = 3;
    static constexpr std::chrono::milliseconds kBellSpacing{300};
    // Whether a bell at `now` rings (and counts).
    bool allow(std::chrono::steady_clock::time_point now);

  private:
    // When the bells rung so far would have been spread out at one a spacing: past it, a whole
    // burst may ring again.
    std::chrono::steady_clock::time_point due_{};
};

// A received BEL: rings the terminal bell (or the hook below) under the BellLimiter. Safe from
// any thread; never fails or waits.
void ringTerminalBell();

// Replaces what ringing the bell does (default, or nullptr: BEL to the host terminal, when one
// is active). The hook is called outside any lock.
void setBellHook(std::function<void()> hook);

// Records every tone from now on (clearing what was recorded before).
void startToneRecording();
// The tones recorded so far, in order.
std::vector<BeepTone> recordedTones();
// Stops recording; the recorded tones are kept until the next start.
void stopToneRecording();

// With false, dosBeep returns at once instead of sleeping (tests of long alarms); a sequence is
// then the tones that come within about 100 ms of each other.
void setBeepSleeps(bool sleeps);

// Back to the start: default bell, sleeping, not recording, no tone heard yet.
void resetBeepState();

}  // namespace korvante::platform
