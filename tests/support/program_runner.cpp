#include "support/program_runner.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/background_threads.h"
#include "core/commands.h"
#include "core/main_loop.h"
#include "core/startup.h"
#include "dialer/access_codes.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "dialer/directory_screen.h"
#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "logs/online_notice.h"
#include "logs/printer_echo.h"
#include "macros/macros.h"
#include "macros/script_launch.h"
#include "platform/system/process_flag.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/setup_file.h"
#include "setup/setup_menus.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "tools/file_directory.h"
#include "tools/hot_keys.h"
#include "tools/info_screen.h"
#include "transfer/cis_b.h"
#include "transfer/host_b_transfer.h"
#include "transfer/status_window.h"
#include "transfer/transfer_menu.h"
#include "transfer/transfer_state.h"
#include "ui/toolkit_state.h"

namespace korvante::test {

using namespace std::chrono_literals;

// Call it only while no program thread runs: the constructor does so before start, the destructor
// after the join.
void resetProgramState() {
    resetStartupState();
    resetMainLoopState();
    resetCommandsState();
    resetSetupState();
    resetSetupFileState();
    resetPortAccessState();
    resetReceiveState();
    resetBackgroundState();
    resetEmulationState();
    resetCaptureLogState();
    resetCallLogState();
    resetPrinterEchoState();
    resetRedisplayState();
    resetMacrosState();
    resetScriptLaunchState();
    resetHostBTransferState();
    resetBState();
    resetTransferState();
    resetToolkitState();
    resetDirectoryState();
    resetDirectoryScreenState();
    resetDialerState();
    resetAccessCodesState();
    resetOnlineNoticeState();
    resetStatusWindowState();
    resetTransferMenuState();
    resetSetupMenusState();
    resetFileDirectoryState();
    resetInfoScreenState();
    resetHotKeysState();
}

ProgramRunner::ProgramRunner(Rig& rig) : rig_(rig) {
    resetProgramState();
}

ProgramRunner::~ProgramRunner() {
    if (started_ && !ended_.load()) stop(10s);
    // Still running after stop's 10 seconds: resetting state under a live thread would race with
    // it, and destroying a joinable std::thread would terminate the process anyway, so end here
    // with a message.
    if (started_ && !ended_.load()) {
        std::fprintf(stderr, "the program did not end; its thread cannot be taken back\n");
        std::abort();
    }
    if (started_ && !joined_) thread_.join();
    resetProgramState();
}

void ProgramRunner::start(const std::vector<std::string>& args) {
    ASSERT_FALSE(started_) << "a runner starts the program once";
    std::vector<std::string> argv = {"korvante"};
    for (int n = 1; n <= 3; ++n) {
        argv.push_back(concat("--com", std::to_string(n)));
        argv.push_back(concat("loopback:rig", std::to_string(n)));
    }
    argv.push_back("--home");
    argv.push_back(rig_.programDir().string());
    argv.push_back("--printer");
    argv.push_back((rig_.currentDir() / "printer.out").string());
    argv.insert(argv.end(), args.begin(), args.end());
    commandLine_ = parseCommandLine(argv);
    ASSERT_EQ(commandLine_.error, "");
    started_ = true;
    thread_ = std::thread([this] {
        int code = -1;
        try {
            code = runProgram(commandLine_, false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the program ended by an exception: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the program ended by an unknown exception";
        }
        stopProgramThreads();
        exitCode_.store(code);
        ended_.store(true);
    });
}

void ProgramRunner::stopProgramThreads() {
    // A shutdown from inside a command leaves the pause of the main thread behind: lift it, as
    // the end of the process would, so the receive thread can see its stop.
    if (pauseFlag.isSet()) {
        portReadLock.clear();
        pauseFlag.clear();
    }
    stopReceiveThreadForTests();
    stopBackgroundThreadsForTests();
    platform::resetProcessFlagState();
}

bool ProgramRunner::waitForMainLoop(std::chrono::milliseconds wait) {
    // An early end also stops the wait, so a failed startup doesn't use up the full time. The
    // result is then false, even if the main loop had been entered.
    waitUntil([this] { return mainLoopEntered() || ended_.load(); }, wait);
    return mainLoopEntered() && !ended_.load();
}

std::optional<int> ProgramRunner::waitForExit(std::chrono::milliseconds wait) {
    if (!started_) return std::nullopt;
    if (!waitUntil([this] { return ended_.load(); }, wait)) return std::nullopt;
    // Later calls skip the join and return the same code.
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return exitCode_.load();
}

std::optional<int> ProgramRunner::stop(std::chrono::milliseconds wait) {
    if (!started_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The request is repeated about every 100 ms, so one that has no effect doesn't cost the whole
    // wait.
    while (!ended_.load() && std::chrono::steady_clock::now() < deadline) {
        requestShutdown();
        waitUntil([this] { return ended_.load(); }, 100ms);
    }
    return waitForExit(0ms);
}

}  // namespace korvante::test
