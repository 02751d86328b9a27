#include "caller_time.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

Nanos hostTime(WallClock::duration gap, Nanos waited, WallClock::duration threshold) {
    const auto gapNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
    if (gapNanos <= 0 || static_cast<Nanos>(gapNanos) <= waited) {
        return 0;
    }
    const Nanos spent = static_cast<Nanos>(gapNanos) - waited;
    return spent >= static_cast<Nanos>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(threshold).count())
               ? spent
               : 0;
}

CallerThread& CallerThread::current(std::uint64_t generation) {
    thread_local CallerThread thread;
    if (thread.generation_ != generation) {
        thread = CallerThread();
        thread.generation_ = generation;
    }
    return thread;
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

// A caller woken by the signal may be back sooner than kAwayThreshold, so the count is read here
// when enter() did not.
Nanos CallerThread::afterSignal(const Signal& signal, WallClock::time_point entry, bool contended) {
    if (signal.at <= returned_.at || signal.at > entry) {
        return 0;
    }
    if (sleptAt_ <= returned_.at && !switchesRead_ && !contended) {
        noteSwitches(entry);
    }
    if (sleptAt_ <= returned_.at) {
        return 0;
    }
    const auto beyond = entry - signal.at - kWakeAllowance;
    return signal.modelled +
           (beyond.count() > 0
                ? static_cast<Nanos>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(beyond).count())
                : 0);
}

Nanos CallerThread::awayFrom(const ClockReturn& last, WallClock::time_point entry) const {
    if (last.at < returned_.at) {
        // Another device's clock, last moved before the thread's own last return: it owes the
        // wall time since, if the thread slept meanwhile (the device's time ran on).
        return sleptAt_ > last.at ? hostTime(entry - last.at, 0, kAwayThreshold) : 0;
    }
    if (sleptAt_ > last.at) {
        return hostTime(entry - last.at, waitedInGap_, kAwayThreshold);
    }
    // On its processor all along: what it ran, however much of the gap the host took from it.
    const Nanos gap = hostTime(entry - last.at, 0, kSpinThreshold);
    const Nanos ran = std::min(ranInGap_, gap);
    return ran >= static_cast<Nanos>(std::chrono::nanoseconds(kSpinThreshold).count()) ? ran : 0;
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

// Time the caller spent between calls, or a slow host, is not banked: once wall time is ahead it
// becomes the new start. Debts below a millisecond wait for the next call, where sleeping is
// precise enough.
std::optional<WallClock::time_point> CallerThread::paceTarget(double speed, std::uint64_t epoch,
                                                              WallClock::time_point entry,
                                                              Nanos atEntry, Nanos modelled) {
    if (paceEpoch_ != epoch) {
        paceEpoch_ = epoch;
        paceWallStart_ = entry;
        paceModelStart_ = atEntry;
    }
    const auto wall = WallClock::now();
    const double behind = static_cast<double>(modelled - paceModelStart_) / speed;
    const auto target =
        paceWallStart_ + std::chrono::nanoseconds(static_cast<std::int64_t>(behind));
    if (target <= wall) {
        paceWallStart_ = wall;
        paceModelStart_ = modelled;
        return std::nullopt;
    }
    if (target - wall < std::chrono::milliseconds(1)) {
        return std::nullopt;
    }
    return target;
}

} // namespace ftsim
