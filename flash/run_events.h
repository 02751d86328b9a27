// What a run tells the front end that started it, and what it asks of it: its phases and their
// progress, whether to stop, and lines for the user.
#pragma once

#include <cstdint>
#include <string>

namespace flash {

class RunEvents {
  public:
    virtual ~RunEvents() = default;

    // A phase is a named stretch of a run ("compare", "erase", "program", "verify", "read") over
    // a number of bytes; stopRequested is asked at every safe point.
    virtual void phaseStarted(const char* phase, std::uint64_t totalBytes) = 0;
    virtual void phaseProgress(std::uint64_t doneBytes) = 0;
    virtual void phaseEnded(int status) = 0;
    virtual bool stopRequested() = 0;
    // One line for the user, without a line end.
    virtual void log(const std::string& line) = 0;
};

} // namespace flash
