/*
 * A polling loop on one thread starts, joins and concludes the workers that program the modules.
 * Each serial has a Slot that stays for the whole session; apart from its observer and the stop
 * flag, a worker uses only its own slot and hands the outcome back through finished. A pass joins
 * ended workers, reads the device list, marks modules that are gone, concludes the ended runs and
 * then looks at arrivals. That order lets a failed run be put down to an unplugging. After the
 * loop the remaining workers are joined and their runs concluded too.
 */
#include "station.h"

#include "run_status.h"
#include "progress_display.h"
#include "run_record.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto STOP_CHECK = std::chrono::milliseconds(10);

// Slots are held by unique_ptr so that their addresses stay put while the vector grows: the
// worker's lambda and endedRuns refer to them directly.
struct Slot {
    std::string serial;
    std::size_t line = 0;    // on the display
    bool present = false;    // in the last list
    bool holdsImage = false; // its last run in this session left the image verified on it
    bool replugged = false;  // plugged back while its run still went
    std::string note;        // the line's text between runs
    FlashJob job;            // the running one's
    bool check = false;      // the running one compares first: the module was plugged back
    std::unique_ptr<RunObserver> observer;
    std::thread worker;
    std::atomic<bool> finished{false};
    ModuleOutcome run; // written by the worker, read once finished
};

// A device error, for example, reads "failed (4)".
std::string verdictText(const RunResult& result) {
    return result.runStatus == RunStatus::Done ? std::string("done")
                                          : "failed (" + std::to_string(exitStatusOf(result.runStatus)) + ")";
}

// A module plugged back may have been changed elsewhere meanwhile: it is compared with the
// image, and programmed only when it differs. Either protocol compares alike: the dialog's
// would erase and program every sector of the image without looking.
ModuleOutcome checkAndProgram(const DeviceSelection& selection, const FlashJob& job,
                              RunObserver& observer, const std::atomic<bool>& stop,
                              ModuleOutcome run) {
    FlashJob check = job;
    check.command = Command::Verify;
    run.result = runOnDevice(selection, check, observer, stop);
    run.command = Command::Verify;
    // Only a difference leads to programming. A match needs none, and an error or a stop ends the
    // run as a comparison.
    if (run.result.runStatus != RunStatus::FlashDiffers)
        return run;
    // The second result replaces the first whole, so the comparison's time is carried over by
    // hand: 3 s of comparing and 20 s of programming give 23 s.
    const double compared = run.result.seconds;
    run.result = runOnDevice(selection, job, observer, stop);
    run.result.seconds += compared;
    run.command = Command::Program;
    return run;
}

// Holds references to all its inputs, which must outlive it, and serves for a single run(), which
// moves the result out.
class Station {
  public:
    Station(const FlashJob& job, const StationRules& rules, ModuleDisplay& display,
            StationEvents& events, const std::atomic<bool>& stop, const RunEnded& ended)
        : job(job), rules(rules), display(display), events(events), stop(stop), ended(ended) {}

    StationResult run() {
        display.setHeading(heading());
        while (!stop.load() && !enough() && scan())
            waitForNextPoll();
        // Workers still going are waited for, not broken off; after a stop they see the same flag.
        // No list is read after this, so present still says what the last one showed.
        for (const std::unique_ptr<Slot>& slot : slots)
            if (slot->worker.joinable())
                slot->worker.join();
        reapFinished();
        concludeEnded();
        display.setHeading(heading());
        return std::move(result);
    }

  private:
    // One look at the list: runs that ended are concluded (a module gone from the list lost its
    // run by being unplugged), modules that appeared are started. false when the library
    // itself cannot be used.
    bool scan() {
        // Ended runs are collected before the list is read, so the list is newer than their end: a
        // run broken by pulling the module finds it missing there. The other way round, the list
        // could still show the module.
        reapFinished();
        ProgressDisplay silent(stderr, ProgressDisplay::Mode::Silent, false);
        const ListResult list = listDevices(false, silent);
        // Only an unusable library ends the loop. With any other status, modules the list lacks
        // count as unplugged.
        if (list.runStatus == RunStatus::Library) {
            result.runStatus = list.runStatus;
            result.message = list.message;
            return false;
        }
        const std::vector<std::string> present = moduleSerials(list.devices);
        for (const std::unique_ptr<Slot>& slot : slots)
            if (std::find(present.begin(), present.end(), slot->serial) == present.end())
                unplugged(*slot);
        // This stands between departures and arrivals: it needs present brought up to date, and a
        // module that reappears in this pass needs holdsImage from the run that just ended.
        concludeEnded();
        for (const std::string& serial : present)
            pluggedIn(slotFor(serial));
        display.setHeading(heading());
        return true;
    }

    // Slots are not removed, so a module that comes back finds its display line and what its last
    // run left.
    Slot& slotFor(const std::string& serial) {
        for (const std::unique_ptr<Slot>& slot : slots)
            if (slot->serial == serial)
                return *slot;
        slots.push_back(std::make_unique<Slot>());
        Slot& slot = *slots.back();
        slot.serial = serial;
        slot.line = display.addModule(serial);
        return slot;
    }

    void unplugged(Slot& slot) {
        if (!slot.present)
            return;
        slot.present = false;
        // A module plugged back during its run and pulled again must not be restarted when that
        // run ends.
        slot.replugged = false;
        events.unplugged(slot.serial);
        // A run that just ended says itself what the unplugging did to it.
        const bool runEnded =
            std::find(endedRuns.begin(), endedRuns.end(), &slot) != endedRuns.end();
        // Only an idle module's line is changed here; a run still going or just ended writes its
        // own. Plugging in sets a new note, so the prefix does not pile up.
        if (!slot.worker.joinable() && !runEnded && !slot.note.empty())
            note(slot, "unplugged after: " + slot.note);
    }

    void pluggedIn(Slot& slot) {
        // Only the change from absent to present starts a run, so a module left plugged in after a
        // failure is not tried again until it is replugged.
        const bool appeared = !slot.present;
        slot.present = true;
        if (!appeared)
            return;
        events.plugged(slot.serial);
        // The run from before the unplugging has not been joined yet, and assigning to a joinable
        // thread would end the program. concludeEnded starts the next run instead.
        if (slot.worker.joinable()) {
            slot.replugged = true;
            return;
        }
        startIfWanted(slot);
    }

    void startIfWanted(Slot& slot) {
        // Asked again because runs concluded in this pass may have reached the count. Only
        // finished modules count: with a count of 2, three modules plugged in together all start.
        if (enough()) {
            note(slot, "not started: " + std::to_string(rules.count) + " modules are done");
            return;
        }
        slot.job = job;
        // A module without the image gets the job as it is. One that holds it is either compared
        // first or, with again, programmed in full even if the job did not ask for that.
        slot.job.programOptions.full = job.programOptions.full || (slot.holdsImage && rules.again);
        slot.check = slot.holdsImage && !rules.again;
        note(slot, !slot.holdsImage ? "plugged in, starting"
                   : rules.again    ? "plugged back, programming it anew"
                                    : "plugged back, comparing it with the image");
        start(slot);
    }

    // The slot must have no joinable worker. The selection is local and so captured by copy, the
    // slot by reference.
    void start(Slot& slot) {
        slot.finished = false;
        slot.run = {slot.serial, {}, records::newRunId(), std::chrono::system_clock::now()};
        slot.observer =
            events.runObserver(slot.serial, slot.run.runId, display.observer(slot.line));
        DeviceSelection selection;
        selection.serial = slot.serial;
        try {
            slot.worker = std::thread([this, &slot, selection] {
                if (slot.check)
                    slot.run = checkAndProgram(selection, slot.job, *slot.observer, stop, slot.run);
                else
                    slot.run.result = runOnDevice(selection, slot.job, *slot.observer, stop);
                // Set last: once the station reads true, all that was written to run before is
                // visible to it.
                slot.finished = true;
            });
        } catch (const std::system_error&) {
            // Without a thread the slot is marked finished at once, so the next collection treats
            // it like any run that ended.
            slot.run.result = threadRefused(slot.serial);
            slot.finished = true;
        }
    }

    void reapFinished() {
        for (const std::unique_ptr<Slot>& slot : slots) {
            if (!slot->finished.load())
                continue;
            // A slot whose thread was refused has nothing to join. Clearing the flag afterwards
            // keeps a run from being collected twice.
            if (slot->worker.joinable())
                slot->worker.join();
            slot->finished = false;
            endedRuns.push_back(slot.get());
        }
    }

    // After the list was read: a run that failed on a module no longer there was cut short by
    // its unplugging.
    void concludeEnded() {
        for (Slot* slot : endedRuns) {
            RunResult& run = slot->run.result;
            if (run.runStatus != RunStatus::Done && !slot->present)
                run.message = "module unplugged during the run: " + run.message;
            result.outcomes.push_back(slot->run);
            // Told first, so that the run's record is kept before its line says how it ended.
            ended(result.outcomes.back());
            // ended may have changed the outcome, so everything from here on uses the changed one.
            // A run turned into a failure there does not count as done, and the line and the event
            // both say so.
            const ModuleOutcome& outcome = result.outcomes.back();
            const bool heldImage =
                outcome.command == Command::Verify && outcome.result.runStatus == RunStatus::Done;
            // A later failure takes the mark away again, so the number of modules done can fall.
            slot->holdsImage = outcome.result.runStatus == RunStatus::Done;
            slot->run = outcome;
            showEnd(*slot, heldImage);
            events.ended(outcome);
            // The module came back while this run went, so its arrival is acted on now, judged by
            // the result just stored.
            if (slot->replugged && slot->present && !stop.load()) {
                slot->replugged = false;
                startIfWanted(*slot);
            }
        }
        endedRuns.clear();
    }

    void showEnd(Slot& slot, bool heldImage) {
        const RunResult& run = slot.run.result;
        const std::string outcome =
            heldImage ? "holds the image already (compared with it; --again programs it anew)"
                      : run.message;
        // Kept as well as shown, so that a later unplugging can quote it.
        slot.note = verdictText(run) + ": " + outcome;
        display.setEnded(slot.line, verdictText(run), slot.run.runId, outcome,
                         run.runStatus != RunStatus::Done);
    }

    void note(Slot& slot, const std::string& text) {
        slot.note = text;
        display.setNote(slot.line, text);
    }

    // Modules whose last run left the image on them.
    std::size_t modulesDone() const {
        return static_cast<std::size_t>(
            std::count_if(slots.begin(), slots.end(),
                          [](const std::unique_ptr<Slot>& slot) { return slot->holdsImage; }));
    }

    bool enough() const { return rules.count != 0 && modulesDone() >= rules.count; }

    std::string heading() const {
        // Modules are counted by their last ended run, runs by all of them: one module that failed
        // and then succeeded, beside one that failed, gives 1 done, 1 failed and 3 runs.
        const std::vector<ModuleOutcome> modules = lastRunOfEach(result.outcomes);
        const std::size_t done = modulesDone();
        std::size_t running = 0;
        for (const std::unique_ptr<Slot>& slot : slots)
            running += slot->worker.joinable() ? 1 : 0;
        const std::string goal =
            rules.count != 0 ? " of " + std::to_string(rules.count) : std::string();
        return "station " + rules.imageName + ": " + std::to_string(done) + goal + " done, " +
               std::to_string(modules.size() - done) + " failed, " + std::to_string(running) +
               " running; " + std::to_string(result.outcomes.size()) + " runs" +
               (stop.load() ? ", stopping" : ", Ctrl-C ends");
    }

    void waitForNextPoll() {
        // The wait is slept in pieces of 10 ms so that a stop need not sit out the whole 100 ms;
        // the steady clock keeps changes of the system time out of it.
        const auto next = std::chrono::steady_clock::now() + POLL_INTERVAL;
        while (!stop.load() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(STOP_CHECK);
    }

    const FlashJob& job;
    const StationRules& rules;
    ModuleDisplay& display;
    StationEvents& events;
    const std::atomic<bool>& stop;
    const RunEnded& ended;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> endedRuns;
    StationResult result;
};

} // namespace

StationResult runStation(const FlashJob& job, const StationRules& rules, ModuleDisplay& display,
                         StationEvents& events, const std::atomic<bool>& stop,
                         const RunEnded& ended) {
    return Station(job, rules, display, events, stop, ended).run();
}
