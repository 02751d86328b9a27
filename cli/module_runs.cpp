/*
 * Runs one job on several modules at once and turns the outcomes into a run status, a one-line
 * verdict and a table. runOnModules starts a thread per serial, lets each write its own slot of
 * the outcomes and joins them all before it returns. modulesText and printSummary take every run
 * made and reduce them with lastRunOfEach, so a module that failed and later succeeded counts as
 * good.
 */
#include "module_runs.h"

#include "run_status.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// A failure's figures belong to the last phase it began, not to the whole run: 4096/65536 may be
// as far as an erase came. A run that ended before any phase shows a dash.
std::string bytesText(const RunResult& result, std::size_t imageBytes) {
    if (result.runStatus == RunStatus::Done)
        return std::to_string(imageBytes);
    if (result.phases.empty())
        return "-";
    const PhaseRecord& last = result.phases.back();
    return std::to_string(last.doneBytes) + "/" + std::to_string(last.totalBytes);
}

std::string runsOf(const std::vector<ModuleOutcome>& runs, const std::string& serial) {
    return std::to_string(std::count_if(
        runs.begin(), runs.end(), [&](const ModuleOutcome& run) { return run.serial == serial; }));
}

// Aligns to the right: "12" at width 4 gets two spaces in front. A text wider than the column
// comes back whole, and the test keeps the unsigned subtraction from wrapping.
std::string padded(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

} // namespace

// display must hold the same serials in the same order, since its observers are taken by position.
// stop is only handed on to the runs; this call still waits for each of them to return.
std::vector<ModuleOutcome> runOnModules(const std::vector<std::string>& serials,
                                        const FlashJob& job, ModuleDisplay& display,
                                        const std::atomic<bool>& stop) {
    // Sized before the first thread starts and not resized while they run: the workers write into
    // it by reference, each to its own element, and so need no lock.
    std::vector<ModuleOutcome> outcomes(serials.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        outcomes[i].serial = serials[i];
        DeviceSelection selection;
        selection.serial = serials[i];
        try {
            // selection and i are copied because they end or change with this turn of the loop.
            // What is captured by reference outlives the threads, which are joined below.
            workers.emplace_back([&outcomes, &job, &display, &stop, selection, i] {
                outcomes[i].result = runOnDevice(selection, job, display.observer(i), stop);
            });
        } catch (const std::system_error&) {
            // A thread the system refuses costs only this module its run; the loop goes on with
            // the next serial.
            outcomes[i].result = threadRefused(serials[i]);
        }
    }
    for (std::thread& worker : workers)
        worker.join();
    display.finish();
    return outcomes;
}

RunResult threadRefused(const std::string& serial) {
    RunResult result;
    result.runStatus = RunStatus::Device;
    result.status = engineStatus(FT_INSUFFICIENT_RESOURCES);
    result.message = "no thread could be started for module " + serial;
    return result;
}

// The enumerators' own order ranks the failures, so reordering RunStatus would change the result.
// An empty list gives Done.
RunStatus worstRunStatus(const std::vector<ModuleOutcome>& outcomes) {
    RunStatus worst = RunStatus::Done;
    for (const ModuleOutcome& outcome : outcomes)
        worst = std::max(worst, outcome.result.runStatus);
    return worst;
}

std::size_t failedRuns(const std::vector<ModuleOutcome>& outcomes) {
    return static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const ModuleOutcome& outcome) {
            return outcome.result.runStatus != RunStatus::Done;
        }));
}

// The runs must come oldest first, as a later one overwrites the earlier one of its serial in
// place. Runs A1, B1, A2 give A2, B1.
std::vector<ModuleOutcome> lastRunOfEach(const std::vector<ModuleOutcome>& runs) {
    std::vector<ModuleOutcome> modules;
    for (const ModuleOutcome& run : runs) {
        const auto known =
            std::find_if(modules.begin(), modules.end(),
                         [&](const ModuleOutcome& m) { return m.serial == run.serial; });
        if (known == modules.end())
            modules.push_back(run);
        else
            *known = run;
    }
    return modules;
}

// The caller's runStatus picks the sentence; the counts come from the runs. With Done, 4 modules
// and 6 runs of which 2 failed before a good one, it reads "all 4 modules hold the image; 6 runs,
// 2 failed".
std::string modulesText(const std::vector<ModuleOutcome>& runs, RunStatus runStatus) {
    const std::vector<ModuleOutcome> modules = lastRunOfEach(runs);
    const std::size_t failed = failedRuns(modules);
    const std::string of = " of " + std::to_string(modules.size()) + " modules";
    const std::string runsText = runs.size() == modules.size()
                                     ? std::string()
                                     : "; " + std::to_string(runs.size()) + " runs, " +
                                           std::to_string(failedRuns(runs)) + " failed";
    if (runStatus == RunStatus::Interrupted)
        return "interrupted: " + std::to_string(modules.size() - failed) + of +
               " hold the image, " + std::to_string(failed) + " stopped or failed" + runsText;
    return (runStatus == RunStatus::Done
                ? "all " + std::to_string(modules.size()) + " modules hold the image"
                : std::to_string(failed) + of + " failed") +
           runsText;
}

void printSummary(std::FILE* out, const std::vector<ModuleOutcome>& runs, std::size_t imageBytes,
                  bool quiet) {
    const std::vector<ModuleOutcome> modules = lastRunOfEach(runs);
    // The length of the heading "module", so the column is at least as wide as its title.
    std::size_t width = 6;
    for (const ModuleOutcome& module : modules)
        width = std::max(width, module.serial.size());
    const int serialWidth = static_cast<int>(width);
    const bool repeated = runs.size() > modules.size();
    if (!quiet)
        std::fprintf(out, "%-*s  channel  result       bytes              time%s  reason\n",
                     serialWidth, "module", repeated ? "  runs" : "");
    for (const ModuleOutcome& module : modules) {
        const RunResult& result = module.result;
        const bool done = result.runStatus == RunStatus::Done;
        if (quiet && done)
            continue;
        // A run that has no device recorded shows a dash for its channel.
        const char channel = result.device ? result.device->channel : '-';
        const std::string verdict =
            done ? std::string("done")
            : result.runStatus == RunStatus::Interrupted
                ? std::string("interrupted")
                : "failed (" + std::to_string(exitStatusOf(result.runStatus)) + ")";
        const std::string runCount = repeated ? "  " + padded(runsOf(runs, module.serial), 4) : "";
        std::fprintf(out, "%-*s  %-7c  %-11s  %-17s  %4s%s%s\n", serialWidth, module.serial.c_str(),
                     channel, verdict.c_str(), bytesText(result, imageBytes).c_str(),
                     durationText(result.seconds).c_str(), runCount.c_str(),
                     done ? "" : ("  " + result.message).c_str());
    }
}
