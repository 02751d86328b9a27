// The --json output: one object with the command's result.
#pragma once

#include "command_line.h"
#include "device_run.h"
#include "image_formats.h"

#include <nlohmann/json.hpp>

nlohmann::json listJson(const ListResult& list);
nlohmann::json runJson(const Request& request, const image::Image* image, const RunResult& result);
