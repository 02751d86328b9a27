// Which module channel a run works on: the scan of the library's list, and the entries a
// selection may mean.
#pragma once

#include "device_run.h"

#include <mutex>
#include <vector>

// FTDI's library keeps one device list per process: a scan rebuilds it and an open by position
// reads it, so runs on several threads scan and open one at a time.
std::mutex& deviceListLock();

// The module channels of the library's list, numbered in its order: entry i is the ith. The
// device table of the dialog holds 32; this list has no such limit.
std::vector<DeviceRecord> moduleChannels(const std::vector<AttachedDevice>& attached);

// Scans for the module channels; false with the outcome set when the scan failed or found none.
bool scanModules(TerminalEngine& engine, std::vector<DeviceRecord>& channels, RunResult& result);

// The channels the selection may mean, in the order to try them; false with the outcome set
// when there are none.
bool chooseChannels(const std::vector<DeviceRecord>& channels, const DeviceSelection& selection,
                    std::vector<DeviceRecord>& candidates, RunResult& result);
