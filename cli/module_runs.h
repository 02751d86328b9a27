// A job run on several modules at once: one thread per module, each with an engine and a D2XX
// handle of its own. A failure ends that module's run only.
#pragma once

#include "device_run.h"
#include "module_display.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

struct ModuleOutcome {
    std::string serial; // the module's, as chosen
    RunResult result;
    std::string runId; // a station's runs: the id its line, log and record carry
    std::chrono::system_clock::time_point started;
    // What the run did in the end: a station's module plugged back that still held the image
    // was only compared with it (Verify).
    Command command = Command::Program;
};

// Every module's run to its end; display hears module i through its observer i.
std::vector<ModuleOutcome> runOnModules(const std::vector<std::string>& serials,
                                        const FlashJob& job, ModuleDisplay& display,
                                        const std::atomic<bool>& stop);

// The result of a run whose thread could not be started.
RunResult threadRefused(const std::string& serial);

// 0 only when every run succeeded; otherwise the highest failing exit status, so that an
// interruption (130) outranks a library (5), device (4), module (3), usage (2) or flash (1)
// failure.
RunStatus worstRunStatus(const std::vector<ModuleOutcome>& outcomes);

// The outcomes that are not a success.
std::size_t failedRuns(const std::vector<ModuleOutcome>& outcomes);

// Each module once, with its last run, in the order the modules first came; runs: every run.
std::vector<ModuleOutcome> lastRunOfEach(const std::vector<ModuleOutcome>& runs);

// "all 4 modules hold the image", "1 of 4 modules failed", with the runs counted apart when
// there were more runs than modules ("; 240 runs, 3 failed").
std::string modulesText(const std::vector<ModuleOutcome>& runs, RunStatus runStatus);

// The table after the runs, one row per module (its last run): serial, channel, result, bytes
// (the image's for a success, so that every success reads alike; how far a failure came), time,
// the number of runs when a module had more than one, and a failure's reason. quiet: the
// failures only.
void printSummary(std::FILE* out, const std::vector<ModuleOutcome>& runs, std::size_t imageBytes,
                  bool quiet);
