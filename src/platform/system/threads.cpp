#include "platform/system/threads.h"

#include <dirent.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

namespace korvante::platform {

namespace {

std::atomic<ThreadId> gNextThreadId{1};
std::atomic<int> gPriorityClass{kPriorityRegular};

// glibc carves the static thread-local storage of every loaded library out of the thread's stack,
// so that much comes on top of what the thread itself is meant to have. (Under ThreadSanitizer
// it is most of a megabyte.)
int addTlsSize(struct dl_phdr_info* info, size_t, void* total) {
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    return 0;
}

size_t staticTlsSize() {
    static const size_t size = [] {
        size_t total = 0;
        dl_iterate_phdr(addTlsSize, &total);
        return total;
    }();
    return size;
}

void* threadMain(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

ThreadId startThread(std::function<void()> body, size_t stackSize) {
    size_t size = std::max({stackSize, kMinThreadStack, static_cast<size_t>(PTHREAD_STACK_MIN)}) +
                  staticTlsSize();
    // Keep it a whole number of pages, which some libraries insist on.
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) size = (size + page - 1) / page * page;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size);
    auto* heapBody = new std::function<void()>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadMain, heapBody);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapBody;
        return 0;
    }
    return gNextThreadId.fetch_add(1);
}

int niceValueFor(int priorityClass, int delta) {
    int base;
    switch (priorityClass) {
        case kPriorityIdle:
            base = 19;
            break;
        case kPriorityTimeCritical:
            base = -10;
            break;
        default:
            base = 0;
            break;
    }
    delta = std::clamp(delta, -31, 31);
    return std::clamp(base - delta * 9 / 31, -20, 19);
}

void setProcessPriority(int priorityClass, int delta) {
    if (priorityClass < kPriorityIdle || priorityClass > kPriorityTimeCritical) return;
    gPriorityClass.store(priorityClass);
    int nice = niceValueFor(priorityClass, delta);
    // On Linux a nice value belongs to one thread; the whole process means each of its threads.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        setpriority(PRIO_PROCESS, 0, nice);
        return;
    }
    while (struct dirent* de = readdir(tasks)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
        id_t tid = static_cast<id_t>(strtol(de->d_name, nullptr, 10));
        setpriority(PRIO_PROCESS, tid, nice);
    }
    closedir(tasks);
}

int currentPriorityClass() {
    return gPriorityClass.load();
}

pid_t processId() {
    return getpid();
}

void resetThreadsState() {
    gPriorityClass.store(kPriorityRegular);
}

}  // namespace korvante::platform
