// Progress of a run on standard error: on a terminal one line per phase, redrawn in place at most
// ten times a second; elsewhere plain lines: one when a phase starts, one every few seconds while
// it goes (so that a log shows a long phase alive) and one when it ends.
#pragma once

#include "run_observer.h"

#include <chrono>
#include <cstdio>
#include <string>

class ProgressDisplay : public RunObserver {
  public:
    enum class Mode { Silent, PlainLines, Redrawn };
    // A redrawn line changes at most ten times a second.
    static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

    // verbose: the engine's own lines are shown as they come, not only after a failure.
    ProgressDisplay(std::FILE* out, Mode mode, bool verbose)
        : out(out), mode(mode), verbose(verbose) {}

    void phaseStarted(const std::string& phase, std::uint64_t totalBytes) override;
    void phaseProgress(std::uint64_t doneBytes) override;
    void phaseEnded(int status) override;
    void engineMessage(const std::string& line) override;
    void notice(const std::string& line) override;

  private:
    // A line of its own, the phase's line drawn again below it on a terminal.
    void printAbove(const std::string& line);
    using Clock = std::chrono::steady_clock;

    void redraw(const char* ending);
    double secondsSinceStart() const;

    std::FILE* out;
    Mode mode;
    bool verbose;
    bool phaseOpen = false;
    std::string phase;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    Clock::time_point started;
    Clock::time_point lastDrawn;
    Clock::time_point lastPlainLine;
};

// How often a phase's plain line comes: every five seconds, or every TAVIKFLASH_PROGRESS_SECONDS.
std::chrono::milliseconds plainLineInterval();
// "erase: 42%, 7045120 of 16777216 bytes after 5.00 s": a phase's plain line while it goes.
std::string plainProgressText(const std::string& phase, std::uint64_t done, std::uint64_t total,
                              double seconds);

// "0:07", "1:02:03".
std::string durationText(double seconds);
// "done", "stopped", "differs" or "failed", for the status a phase ended with.
const char* phaseOutcomeText(int status);
// "program 42%  1.5 MiB of 3.6 MiB  120.0 KiB/s  0:18 left": a phase's progress on one line.
std::string progressText(const std::string& phase, std::uint64_t done, std::uint64_t total,
                         double seconds);
