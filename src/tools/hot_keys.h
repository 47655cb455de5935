// The user hot keys (Alt-J, Alt-K, Alt-U): each starts the program the setup names for it, with
// its parameters, as a new session in the foreground or the background.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/system/error_codes.h"

namespace korvante {

// Parameters typed at the prompt of a hot key whose stored parameters begin with a reverse
// quote: at most 53 characters; the prompt starts empty each time. Main thread only.
constexpr int kHotKeyParametersMax = 53;
extern char hotKeyParameters[kHotKeyParametersMax + 1];

// The hot key's parameter string asks for the parameters when it begins with this.
constexpr char kAskForParameters = '`';

// Starts the program of the hot key whose scan code is given (Alt-J 24, Alt-K 25, Alt-U 16 hex;
// any other does nothing): nothing at all when its path is empty; the parameters asked for in a
// box when the stored ones begin with a reverse quote, else the stored ones unchanged. A
// background program gets "New session started" for a second; a program that cannot be started
// the error beep and "Error starting session" for a second. Runs on the main thread without the
// command's frame: it pauses the receive thread itself around its boxes, except while a script
// runs.
void RunHotKey(uint8_t scan);

// A script's run(program, parameters): only a program the setup names for one of the hot keys
// is started, in that key's mode, with `parameters` in place of the key's own (split into
// arguments, never given to a shell), and the key's notices. Anything else is not started.
enum class HotKeyRun { Started, NotStarted, NotAHotKeyProgram };
HotKeyRun runHotKeyProgram(const std::string& program, const std::string& parameters);

// Tests: stands in for the system's session start, given the program path, the parameter string
// and whether the program goes to the foreground; empty: the system's start again.
using SessionStarter = std::function<platform::ErrorCode(
    const std::string& program, const std::string& parameters, bool foreground)>;
void setSessionStarterForTests(SessionStarter starter);

// No parameters typed, the system's session start.
void resetHotKeysState();

}  // namespace korvante
