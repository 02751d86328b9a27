// station --json: one JSON object per line on standard output as each thing happens, so that
// another program can follow the line: a module plugged in or pulled out, a run's phase
// starting, a run done or failed, and the summary at the end. Each says when (UTC), and a run's
// events carry its id, the one its record has.
#pragma once

#include "command_line.h"
#include "image_formats.h"
#include "module_runs.h"
#include "run_observer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class StationEvents {
  public:
    // Nothing is printed unless the request asks for --json.
    StationEvents(const Request& request, const image::Image& image, std::FILE* out);

    void plugged(const std::string& serial);
    void unplugged(const std::string& serial);
    // The run's observer: its phases told here as they start, everything passed on to shown.
    std::unique_ptr<RunObserver> runObserver(const std::string& serial, const std::string& runId,
                                             RunObserver& shown);
    void ended(const ModuleOutcome& outcome);
    // The last line: the summary's object, with "event": "summary".
    void summary(nlohmann::json object);

  private:
    class RunEvents;

    void emit(const std::string& event, nlohmann::json object);

    const Request& request;
    const image::Image& image;
    std::FILE* out;
    std::mutex lock; // the output: runs end and phases start on threads of their own
};
