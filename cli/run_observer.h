// What a run on one device tells its front end while it goes: the phases with their bytes, and
// the engine's own lines. A multi-module front end gives each worker an observer of its own.
#pragma once

#include <cstdint>
#include <string>

class RunObserver {
  public:
    virtual ~RunObserver() = default;
    virtual void phaseStarted(const std::string& phase, std::uint64_t totalBytes) = 0;
    virtual void phaseProgress(std::uint64_t doneBytes) = 0;
    virtual void phaseEnded(int status) = 0;
    virtual void engineMessage(const std::string& line) = 0;
    // A line the user is to see whatever the verbosity (--quiet aside): what a run found left by
    // an earlier one, or why a stop waits.
    virtual void notice(const std::string& line) = 0;
    // A run given a module's serial found its flash on this channel ('A' or 'B').
    virtual void flashChosen(char /*channel*/, const std::string& /*flash*/) {}
};
