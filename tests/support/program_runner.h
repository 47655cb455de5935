// The whole program inside the rig: runProgram on a thread of its own, which becomes the
// program's main thread, with the rig's loopbacks as COM1-COM3 and the rig's program directory
// as --home. The test plays the user through the rig's keyboard and the host or modem through
// the loopbacks, and reads the console. When the program has ended (or the runner is destroyed)
// every thread it started is stopped, so the next test starts with a clean world.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "support/rig.h"

namespace korvante::test {

class ProgramRunner {
  public:
    // Puts every subsystem of the program back to its start-up state. The rig must outlive the
    // runner (declare the runner after it).
    explicit ProgramRunner(Rig& rig);
    // Ends a program still running (as stop does), then stops its threads. A program that does
    // not end within the deadline fails the test and aborts the test binary: its thread could
    // not be taken back.
    ~ProgramRunner();
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Starts the program with the rig's devices, --home and a printer file in the rig's current
    // directory, followed by `args` (a start-up script, say). Once per runner.
    void start(const std::vector<std::string>& args = {});
    // The command line the program was given.
    const CommandLine& commandLine() const { return commandLine_; }

    // Waits until start-up has reached the main loop; false if the program ended first or the
    // deadline passed.
    bool waitForMainLoop(std::chrono::milliseconds wait = kRigWait);
    // Waits until the program has ended and gives its exit code; nothing at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds wait = kRigWait);
    // Whether the program has ended (its threads are then stopped).
    bool ended() const { return ended_.load(); }
    // Asks the program to end through its shutdown sequence (an ESC is typed for every wait it
    // may be in) and waits for it; its exit code, or nothing at the deadline.
    std::optional<int> stop(std::chrono::milliseconds wait = kRigWait);

  private:
    // After runProgram returned: the other threads stopped and the program's state put back.
    void stopProgramThreads();

    Rig& rig_;
    CommandLine commandLine_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<int> exitCode_{-1};
    bool started_ = false;
    bool joined_ = false;
};

// Every global of the program above the platform back to its start-up state.
void resetProgramState();

}  // namespace korvante::test
