#include "station.h"

#include "exit_status.h"
#include "progress_display.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto STOP_CHECK = std::chrono::milliseconds(10);

using SystemClock = std::chrono::system_clock;

struct Slot {
    std::string serial;
    std::size_t line = 0;    // on the display
    bool present = false;    // in the last list
    bool holdsImage = false; // programmed and verified in this session
    bool replugged = false;  // plugged back while its run still went
    std::string note;        // the line's text between runs
    std::thread worker;
    std::atomic<bool> finished{false};
    RunResult result; // written by the worker, read once finished
    SystemClock::time_point started;
};

std::string outcomeNote(const RunResult& result) {
    if (result.exitStatus == EXIT_DONE)
        return "done: " + result.message;
    return "failed (" + std::to_string(result.exitStatus) + "): " + result.message;
}

class Station {
  public:
    Station(const FlashJob& job, const StationRules& rules, ModuleDisplay& display,
            const std::atomic<bool>& stop, const RunEnded& ended)
        : job(job), rules(rules), display(display), stop(stop), ended(ended) {}

    StationResult run() {
        display.setHeading(heading());
        while (!stop.load() && scan())
            waitForNextPoll();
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
        reapFinished();
        ProgressDisplay silent(stderr, ProgressDisplay::Mode::Silent, false);
        const ListResult list = listDevices(false, silent);
        if (list.exitStatus == EXIT_LIBRARY) {
            result.exitStatus = list.exitStatus;
            result.message = list.message;
            return false;
        }
        const std::vector<std::string> present = moduleSerials(list.devices);
        for (const std::unique_ptr<Slot>& slot : slots)
            if (std::find(present.begin(), present.end(), slot->serial) == present.end())
                unplugged(*slot);
        concludeEnded();
        for (const std::string& serial : present)
            pluggedIn(slotFor(serial));
        display.setHeading(heading());
        return true;
    }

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
        slot.replugged = false;
        // A run that just ended says itself what the unplugging did to it.
        const bool runEnded =
            std::find(endedRuns.begin(), endedRuns.end(), &slot) != endedRuns.end();
        if (!slot.worker.joinable() && !runEnded && !slot.note.empty())
            note(slot, "unplugged after: " + slot.note);
    }

    void pluggedIn(Slot& slot) {
        const bool appeared = !slot.present;
        slot.present = true;
        if (!appeared)
            return;
        if (slot.worker.joinable()) {
            slot.replugged = true;
            return;
        }
        startIfWanted(slot);
    }

    void startIfWanted(Slot& slot) {
        if (slot.holdsImage && !rules.again) {
            note(slot, "holds the image already (programmed in this session; --again programs "
                       "it anew)");
            return;
        }
        note(slot, "plugged in, starting");
        start(slot);
    }

    void start(Slot& slot) {
        slot.finished = false;
        slot.started = SystemClock::now();
        DeviceSelection selection;
        selection.serial = slot.serial;
        RunObserver& observer = display.observer(slot.line);
        try {
            slot.worker = std::thread([this, &slot, selection, &observer] {
                slot.result = runOnDevice(selection, job, observer, stop);
                slot.finished = true;
            });
        } catch (const std::system_error&) {
            slot.result = threadRefused(slot.serial);
            slot.finished = true;
        }
    }

    void reapFinished() {
        for (const std::unique_ptr<Slot>& slot : slots) {
            if (!slot->finished.load())
                continue;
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
            RunResult& run = slot->result;
            if (run.exitStatus != EXIT_DONE && !slot->present)
                run.message = "module unplugged during the run: " + run.message;
            result.outcomes.push_back({slot->serial, run});
            // Told first, so that the run's record is kept before its line says how it ended.
            ended(result.outcomes.back(), slot->started);
            const RunResult& outcome = result.outcomes.back().result;
            slot->holdsImage = outcome.exitStatus == EXIT_DONE;
            note(*slot, outcomeNote(outcome));
            if (slot->replugged && slot->present && !stop.load()) {
                slot->replugged = false;
                startIfWanted(*slot);
            }
        }
        endedRuns.clear();
    }

    void note(Slot& slot, const std::string& text) {
        slot.note = text;
        display.setNote(slot.line, text);
    }

    std::string heading() const {
        std::size_t done = 0, failed = 0, running = 0;
        for (const ModuleOutcome& outcome : result.outcomes)
            ++(outcome.result.exitStatus == EXIT_DONE ? done : failed);
        for (const std::unique_ptr<Slot>& slot : slots)
            running += slot->worker.joinable() ? 1 : 0;
        return "station " + rules.imageName + ": " + std::to_string(done) + " done, " +
               std::to_string(failed) + " failed, " + std::to_string(running) + " running" +
               (stop.load() ? ", stopping" : ", Ctrl-C ends");
    }

    void waitForNextPoll() {
        const auto next = std::chrono::steady_clock::now() + POLL_INTERVAL;
        while (!stop.load() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(STOP_CHECK);
    }

    const FlashJob& job;
    const StationRules& rules;
    ModuleDisplay& display;
    const std::atomic<bool>& stop;
    const RunEnded& ended;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> endedRuns;
    StationResult result;
};

} // namespace

StationResult runStation(const FlashJob& job, const StationRules& rules, ModuleDisplay& display,
                         const std::atomic<bool>& stop, const RunEnded& ended) {
    return Station(job, rules, display, stop, ended).run();
}
