// The simulation's counters as one JSON object: the whole (modelled time, calls per entry point,
// USB traffic, flash commands by opcode, flash busy and serial clock time) and each device's own.
#pragma once

#include "simulation.h"

#include <string>

namespace ftsim {

std::string statsJson(Simulation& sim);
// 0 or errno.
int writeStats(Simulation& sim, const std::string& path);

} // namespace ftsim
