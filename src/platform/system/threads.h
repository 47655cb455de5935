// Threads, process priority and the process identifier.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvante::platform {

using ThreadId = uint32_t;  // small numbers from 1; 0 means "not started"

// The least stack a thread gets, whatever is asked: the sizes the program names (2048 and 8192
// bytes) were right for its old system but far too small for Linux code, the C++ library and
// the sanitizers. The memory is only reserved; pages are used as they are touched.
constexpr size_t kMinThreadStack = 1024 * 1024;

// Starts body on a new detached thread with at least stackSize bytes of stack for its own use
// (raised to kMinThreadStack; the thread-local storage glibc puts on the stack comes on top).
// Returns the thread's id, or 0 when the thread cannot be created.
ThreadId startThread(std::function<void()> body, size_t stackSize);

constexpr int kPriorityIdle = 1;
constexpr int kPriorityRegular = 2;
constexpr int kPriorityTimeCritical = 3;

// Sets the priority of every thread of the process: class 1 idle, 2 regular, 3 time-critical,
// delta -31..+31 within the class, mapped to a nice value (idle 19, regular 0, time-critical
// -10, the delta moving it by up to 9). Raising it needs privileges; failures are ignored.
void setProcessPriority(int priorityClass, int delta);
// The class last asked for with setProcessPriority (regular at start).
int currentPriorityClass();
// The nice value setProcessPriority aims at for a class and delta.
int niceValueFor(int priorityClass, int delta);
// This process's identifier.
pid_t processId();
// Puts the remembered priority class back to regular (the threads' nice values are left alone).
void resetThreadsState();

}  // namespace korvante::platform
