// Which module channel a run works on: the scan of the library's list, and the entries a
// selection may mean.
#pragma once

#include "device_run.h"

#include <mutex>
#include <vector>

// FTDI's library keeps one device list per process: a scan rebuilds it and an open by position
// reads it, so runs on several threads scan and open one at a time.
std::mutex& deviceListLock();

// Scans for the module's channels; false with the outcome set when the scan failed or found none.
bool scanModules(TerminalEngine& engine, RunResult& result);

// The entries the selection may mean, in the order to try them; false with the outcome set when
// there are none.
bool chooseEntries(const TerminalEngine& engine, const DeviceSelection& selection,
                   std::vector<int>& entries, RunResult& result);
