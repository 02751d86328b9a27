// --log-dir: each run's whole log in a file of its own, named by the module's serial and the
// run's id, so that a module's trouble can be looked into after the station moved on: what the
// run was, how it ended, its phases and every line the engine gave.
#pragma once

#include "module_runs.h"

#include <chrono>
#include <string>

// The folder made where it is missing: empty, or why it cannot be used.
std::string prepareLogFolder(const std::string& folder);

// "SERIAL-RUNID.log", the serial's characters that a file name cannot hold replaced by '_'.
std::string runLogName(const ModuleOutcome& outcome);

// Writes the run's log into the folder: empty, or why it could not be written.
std::string keepRunLog(const std::string& folder, const ModuleOutcome& outcome,
                       const std::string& imageName);
