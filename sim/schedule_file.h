// The scheduler's account of a thread on Linux (/proc/.../schedstat).
#pragma once

#include "timing.h"

#include <optional>
#include <string>

namespace ftsim {

// The scheduler's account of one thread since it started.
struct Schedule {
    Nanos running = 0; // on a processor
    Nanos waiting = 0; // ready to run, waiting for a processor
};

// A thread's /proc/.../schedstat, kept open and read afresh at each look.
class ScheduleFile {
  public:
    explicit ScheduleFile(const std::string& path);
    ~ScheduleFile();
    ScheduleFile(const ScheduleFile&) = delete;
    ScheduleFile& operator=(const ScheduleFile&) = delete;

    bool opened() const { return fd_ >= 0; }
    // Empty once the thread has gone, or where the kernel keeps no such account.
    std::optional<Schedule> read() const;

  private:
    int fd_ = -1;
};

// The calling thread's own account.
std::optional<Schedule> ownSchedule();

} // namespace ftsim
