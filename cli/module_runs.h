// A job run on several modules at once: one thread per module, each with an engine and a D2XX
// handle of its own. A failure ends that module's run only.
#pragma once

#include "device_run.h"
#include "module_display.h"

#include <atomic>
#include <string>
#include <vector>

struct ModuleOutcome {
    std::string serial; // the module's, as chosen
    RunResult result;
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
int worstExitStatus(const std::vector<ModuleOutcome>& outcomes);

// The table after the runs: serial, channel, result, bytes, time, and a failure's reason.
// quiet: the failures only.
void printSummary(std::FILE* out, const std::vector<ModuleOutcome>& outcomes, bool quiet);
