// A production station: modules are programmed as they are plugged in, each on a thread of its
// own beside those already running, found by its serial with the flash's channel chosen as for
// several modules. The device list is looked at a few times a second, on either USB path: the
// D2XX interface has no arrival events, and on the open-source path each list is a fresh
// enumeration through libusb and udev, so one polling loop serves both.
#pragma once

#include "device_run.h"
#include "module_display.h"
#include "module_runs.h"
#include "station_events.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct StationRules {
    // A module plugged back that holds the image from this session is compared with the image
    // and programmed where it differs; again: every sector erased and programmed anew.
    bool again = false;
    std::size_t count = 0; // stop once this many modules are done; 0: until stopped
    std::string imageName; // for the heading
};

// Called on the station's own thread as each run ends, before the module's line says how it
// ended; it may change the outcome (a run whose record was lost).
using RunEnded = std::function<void(ModuleOutcome&)>;

struct StationResult {
    std::vector<ModuleOutcome> outcomes;   // every run, in the order they ended
    RunStatus runStatus = RunStatus::Done; // the library's when it could not be used
    std::string message;
};

// Until stop is set or rules.count modules are done; then the runs going reach their end (a
// safe point, when stopped) and no other starts. A module unplugged during its run is marked
// failed, its channel released.
StationResult runStation(const FlashJob& job, const StationRules& rules, ModuleDisplay& display,
                         StationEvents& events, const std::atomic<bool>& stop,
                         const RunEnded& ended);
