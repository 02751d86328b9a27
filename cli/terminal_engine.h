// The engine as a terminal front end uses it: the UI callbacks go to a run observer, the phases
// are recorded with their times, and a stop is asked for through a flag that a signal handler
// may set.
#pragma once

#include "engine_link.h"
#include "morvatConfig.h"
#include "run_observer.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

struct PhaseRecord {
    std::string name;
    std::uint64_t totalBytes = 0;
    std::uint64_t doneBytes = 0;
    double seconds = 0;
    int status = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point started;
};

class TerminalEngine : public morvatConfig {
  public:
    TerminalEngine(RunObserver& observer, const std::atomic<bool>& stop)
        : observer(observer), stop(stop) {}

    void printLog(const wxString& message) override;
    void phaseStarted(const wxString& phase, std::uint64_t totalBytes) override;
    void phaseProgress(std::uint64_t doneBytes) override;
    void phaseEnded(int status) override;
    bool stopRequested() override;

    std::vector<PhaseRecord> phases;
    std::vector<std::string> log;
    // The engine as the batched protocol reaches it.
    EngineLink link{*this};

  private:
    RunObserver& observer;
    const std::atomic<bool>& stop;
};
