/*
 * Writes the station's events as JSON lines when the request asks for JSON; otherwise out is null
 * and emit drops them. The public methods build an object and leave its name, time and writing to
 * emit. RunEvents stands between a run and its display: it passes each call on and also makes an
 * event of a phase's start. Since runs report from their own threads, the writing is locked.
 */
#include "station_events.h"

#include "run_status.h"
#include "json_result.h"
#include "json_writer.h"
#include "run_record.h"

#include <chrono>

// The serial and run id are copies, but events and shown are references and must outlive the run.
class StationEvents::RunEvents : public RunObserver {
  public:
    RunEvents(StationEvents& events, const std::string& serial, const std::string& runId,
              RunObserver& shown)
        : events(events), serial(serial), runId(runId), shown(shown) {}

    void phaseStarted(const std::string& phase, std::uint64_t totalBytes) override {
        events.emit(
            "phase",
            {{"serial", serial}, {"run_id", runId}, {"phase", phase}, {"bytes", totalBytes}});
        shown.phaseStarted(phase, totalBytes);
    }
    void phaseProgress(std::uint64_t doneBytes) override { shown.phaseProgress(doneBytes); }
    void phaseEnded(int status) override { shown.phaseEnded(status); }
    void engineMessage(const std::string& line) override { shown.engineMessage(line); }
    void notice(const std::string& line) override { shown.notice(line); }
    void flashChosen(char channel, const std::string& flash) override {
        shown.flashChosen(channel, flash);
    }

  private:
    StationEvents& events;
    const std::string serial;
    const std::string runId;
    RunObserver& shown;
};

StationEvents::StationEvents(const Request& request, const image::Image& image, std::FILE* out)
    : request(request), image(image), out(request.json ? out : nullptr) {}

void StationEvents::plugged(const std::string& serial) {
    emit("plugged", {{"serial", serial}});
}

void StationEvents::unplugged(const std::string& serial) {
    emit("unplugged", {{"serial", serial}});
}

std::unique_ptr<RunObserver> StationEvents::runObserver(const std::string& serial,
                                                        const std::string& runId,
                                                        RunObserver& shown) {
    return std::make_unique<RunEvents>(*this, serial, runId, shown);
}

void StationEvents::ended(const ModuleOutcome& outcome) {
    // emit would drop the event anyway; returning here saves building the run's whole JSON first.
    if (out == nullptr)
        return;
    nlohmann::json object = runJson(request, &image, outcome.result);
    // Erasing a key that is not there does nothing, so both may be absent.
    object.erase("command");
    object.erase("image");
    object["serial"] = outcome.serial;
    object["run_id"] = outcome.runId;
    emit(outcome.result.runStatus == RunStatus::Done ? "done" : "failed", std::move(object));
}

void StationEvents::summary(nlohmann::json object) {
    emit("summary", std::move(object));
}

// The object is taken by value, so the name and time go into emit's own copy and replace fields
// already called so.
void StationEvents::emit(const std::string& event, nlohmann::json object) {
    if (out == nullptr)
        return;
    object["event"] = event;
    object["time"] = records::utcText(std::chrono::system_clock::now());
    const std::string line = json_writer::line(object);
    // One lock covers the line and its flush, so lines from two workers cannot mix and a reader on
    // a pipe gets each at once. The time was taken before the lock, so neighbouring lines may be
    // slightly out of order.
    const std::lock_guard<std::mutex> hold(lock);
    std::fputs(line.c_str(), out);
    std::fflush(out);
}
