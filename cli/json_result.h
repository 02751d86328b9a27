// The --json output: one object with the command's result.
#pragma once

#include "command_line.h"
#include "device_run.h"
#include "image_input.h"

#include <nlohmann/json.hpp>

nlohmann::json listJson(const ListResult& list);
nlohmann::json runJson(const Request& request, const ImageInput* image, const RunResult& result);
