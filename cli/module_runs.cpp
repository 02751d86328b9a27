#include "module_runs.h"

#include "exit_status.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

RunResult threadRefused(const std::string& serial) {
    RunResult result;
    result.exitStatus = EXIT_DEVICE;
    result.status = FT_INSUFFICIENT_RESOURCES;
    result.message = "no thread could be started for module " + serial;
    return result;
}

std::string bytesText(const RunResult& result) {
    if (result.phases.empty())
        return "-";
    const PhaseRecord& last = result.phases.back();
    if (result.exitStatus == EXIT_DONE)
        return std::to_string(last.totalBytes);
    return std::to_string(last.doneBytes) + "/" + std::to_string(last.totalBytes);
}

} // namespace

std::vector<ModuleOutcome> runOnModules(const std::vector<std::string>& serials,
                                        const FlashJob& job, ModuleDisplay& display,
                                        const std::atomic<bool>& stop) {
    std::vector<ModuleOutcome> outcomes(serials.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        outcomes[i].serial = serials[i];
        DeviceSelection selection;
        selection.serial = serials[i];
        try {
            workers.emplace_back([&outcomes, &job, &display, &stop, selection, i] {
                outcomes[i].result = runOnDevice(selection, job, display.observer(i), stop);
            });
        } catch (const std::system_error&) {
            outcomes[i].result = threadRefused(serials[i]);
        }
    }
    for (std::thread& worker : workers)
        worker.join();
    display.finish();
    return outcomes;
}

int worstExitStatus(const std::vector<ModuleOutcome>& outcomes) {
    int worst = EXIT_DONE;
    for (const ModuleOutcome& outcome : outcomes)
        worst = std::max(worst, outcome.result.exitStatus);
    return worst;
}

void printSummary(std::FILE* out, const std::vector<ModuleOutcome>& outcomes, bool quiet) {
    std::size_t width = 6;
    for (const ModuleOutcome& outcome : outcomes)
        width = std::max(width, outcome.serial.size());
    const int serialWidth = static_cast<int>(width);
    if (!quiet)
        std::fprintf(out, "%-*s  channel  result       bytes              time  reason\n",
                     serialWidth, "module");
    for (const ModuleOutcome& outcome : outcomes) {
        const RunResult& result = outcome.result;
        const bool done = result.exitStatus == EXIT_DONE;
        if (quiet && done)
            continue;
        const char channel = result.device ? result.device->channel : '-';
        const std::string verdict = done ? std::string("done")
                                    : result.exitStatus == EXIT_INTERRUPTED
                                        ? std::string("interrupted")
                                        : "failed (" + std::to_string(result.exitStatus) + ")";
        std::fprintf(out, "%-*s  %-7c  %-11s  %-17s  %4s%s\n", serialWidth, outcome.serial.c_str(),
                     channel, verdict.c_str(), bytesText(result).c_str(),
                     durationText(result.seconds).c_str(),
                     done ? "" : ("  " + result.message).c_str());
    }
}
