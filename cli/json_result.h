// The --json output: one object with the command's result.
#pragma once

#include "command_line.h"
#include "device_run.h"
#include "image_formats.h"
#include "module_runs.h"

#include <nlohmann/json.hpp>

nlohmann::json listJson(const ListResult& list);
nlohmann::json runJson(const Request& request, const image::Image* image, const RunResult& result);
nlohmann::json moduleListJson(const ModuleList& list);
// Several modules' runs: the whole's exit status and line, and each module's result.
nlohmann::json modulesJson(const Request& request, const image::Image& image,
                           const std::vector<ModuleOutcome>& outcomes, RunStatus runStatus,
                           const std::string& message);
// A command that ends before its work: its name, exit status and line.
nlohmann::json failureJson(const char* command, RunStatus runStatus, const std::string& message);
// A command line that is wrong: the command it names (null for none), exit status 2, the line.
nlohmann::json usageJson(const CommandLineProblem& problem);
