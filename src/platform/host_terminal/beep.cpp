/*
 * Turns tones and received BELs into terminal bells, using one state object behind one mutex.
 * Tones ring by the pause since the last one ended, BELs by a rate limiter, and neither path
 * touches the other's bookkeeping. Both decide under the lock and ring after releasing it, so a
 * hook may call back into these functions without deadlock.
 */
#include "platform/host_terminal/beep.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/host_terminal/host_terminal.h"

namespace korvante::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Tones closer together than this belong to one sequence, which rings the bell once: the
// terminal cannot play a melody, and an alarm of 48 tones should not be 48 bells.
constexpr auto kSequenceGap = std::chrono::milliseconds(100);

struct BeepState {
    std::function<void()> hook;
    bool sleeps = true;
    bool recording = false;
    std::vector<BeepTone> tones;
    bool heardAny = false;
    Clock::time_point lastEnd;
    BellLimiter received;
};

std::mutex g_mutex;
BeepState& state() {
    static auto* s = new BeepState;  // never destroyed: a beep may come late at exit
    return *s;
}

}  // namespace

void dosBeep(unsigned frequency, unsigned ms) {
    const auto start = Clock::now();
    const auto duration = std::chrono::milliseconds(ms);
    bool ring;
    bool sleeps;
    std::function<void()> hook;
    {
        std::lock_guard lock(g_mutex);
        BeepState& s = state();
        // Must be read before lastEnd moves below, or the tone would be measured against its own
        // end.
        ring = !s.heardAny || start - s.lastEnd > kSequenceGap;
        if (s.recording) s.tones.push_back({frequency, ms});
        sleeps = s.sleeps;
        hook = s.hook;
        s.heardAny = true;
        // While it sounds, the tone counts as going on until its end.
        const auto end = sleeps ? start + duration : start;
        // Only ever forward: with overlapping tones from two threads, a short one must not cut off
        // the longer one's end.
        if (end > s.lastEnd) s.lastEnd = end;
    }
    if (ring) {
        if (hook) {
            hook();
        } else {
            hostWrite("\a");
        }
    }
    if (sleeps && ms > 0) {
        std::this_thread::sleep_for(duration);
        std::lock_guard lock(g_mutex);
        BeepState& s = state();
        const auto now = Clock::now();
        // The sleep may overrun, so the gap to the next tone counts from the real wake-up.
        if (now > s.lastEnd) s.lastEnd = now;
    }
}

bool BellLimiter::allow(std::chrono::steady_clock::time_point now) {
    if (due_ < now) due_ = now;
    // With due_ equal to now, three calls at once see 0, 300 and 600 ms ahead and pass; the fourth
    // sees 900 and is refused. A refusal leaves due_ alone, so a steady flood still gets one bell
    // per spacing.
    if (due_ - now > kBellSpacing * (kBellBurst - 1)) return false;
    due_ += kBellSpacing;
    return true;
}

void ringTerminalBell() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_mutex);
        BeepState& s = state();
        if (!s.received.allow(Clock::now())) return;
        hook = s.hook;
    }
    if (hook) {
        hook();
    } else {
        hostWrite("\a");
    }
}

void setBellHook(std::function<void()> hook) {
    std::lock_guard lock(g_mutex);
    state().hook = std::move(hook);
}

void startToneRecording() {
    std::lock_guard lock(g_mutex);
    state().tones.clear();
    state().recording = true;
}

std::vector<BeepTone> recordedTones() {
    std::lock_guard lock(g_mutex);
    return state().tones;
}

void stopToneRecording() {
    std::lock_guard lock(g_mutex);
    state().recording = false;
}

void setBeepSleeps(bool sleeps) {
    std::lock_guard lock(g_mutex);
    state().sleeps = sleeps;
}

void resetBeepState() {
    std::lock_guard lock(g_mutex);
    // Also drops recorded tones and gives the limiter a full burst again.
    state() = BeepState{};
}

}  // namespace korvante::platform
