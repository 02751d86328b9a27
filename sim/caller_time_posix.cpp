#include "caller_time.h"
#include "schedule_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace ftsim {

namespace {

// A call that took this long may have blocked inside (file I/O behind the flash's contents file);
// the switches it made are none of the caller's.
constexpr auto kLongCall = std::chrono::microseconds(10);

// The thread's own processor time: what it ran, and nothing of a processor it lost.
Nanos processorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<Nanos>(now.tv_sec) * kSecond + static_cast<Nanos>(now.tv_nsec);
}

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

ScheduleFile::ScheduleFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

ScheduleFile::~ScheduleFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// "RUNNING WAITING TIMESLICES\n", nanoseconds.
std::optional<Schedule> ScheduleFile::read() const {
    char text[96];
    const ssize_t length = fd_ >= 0 ? ::pread(fd_, text, sizeof text - 1, 0) : -1;
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) {
        return std::nullopt;
    }
    return Schedule{running, waiting};
}

std::optional<Schedule> ownSchedule() {
    thread_local const ScheduleFile file("/proc/thread-self/schedstat");
    return file.read();
}

void CallerThread::enter(WallClock::time_point entry) {
    if (!known_) {
        // A thread's first call after a reset: what it did before is unknown, and no time away.
        known_ = true;
        returned_.at = entry;
        processorAtReturn_ = processorTime();
        voluntarySwitches_ = voluntarySwitches();
        noteSchedule();
        waitedInGap_ = 0;
        return;
    }
    switchesRead_ = false;
    waitedInGap_ = 0;
    ranInGap_ = 0;
    if (entry - returned_.at >= kAwayThreshold) {
        noteSwitches(entry);
        noteSchedule();
        ranInGap_ = processorTime() - processorAtReturn_;
    }
}

void CallerThread::noteSchedule() {
    if (const auto schedule = ownSchedule()) {
        waitedInGap_ = schedule->waiting - waiting_;
        waiting_ = schedule->waiting;
    }
}

void CallerThread::noteSwitches(WallClock::time_point entry) {
    switchesRead_ = true;
    const long switches = voluntarySwitches();
    if (switches != voluntarySwitches_) {
        sleptAt_ = entry;
        voluntarySwitches_ = switches;
    }
}

// A condition variable's signal that came before the caller's last return woke no wait of the
// caller's since, nor one that came after its entry. A caller woken by the signal may be back
// sooner than kAwayThreshold, so the count is read here when enter() did not.
bool CallerThread::wokenBy(const Signal& signal, WallClock::time_point entry, bool contended,
                           const SignalTaken&) {
    if (signal.at <= returned_.at || signal.at > entry) {
        return false;
    }
    if (sleptAt_ <= returned_.at && !switchesRead_ && !contended) {
        noteSwitches(entry);
    }
    return sleptAt_ > returned_.at;
}

void CallerThread::leave(WallClock::time_point entry, WallClock::time_point at, bool blocked) {
    returned_.at = at;
    processorAtReturn_ = processorTime();
    if (blocked || at - entry >= kLongCall) {
        voluntarySwitches_ = voluntarySwitches();
        if (const auto schedule = ownSchedule()) {
            waiting_ = schedule->waiting;
        }
    }
}

} // namespace ftsim
