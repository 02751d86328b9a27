// The simulated module's control functions, looked up in the very library the dialog binds at
// start-up. The program is not linked against it: one of its runs checks the start-up without
// any D2XX library on the search path, which a link-time dependency would make impossible.
#pragma once

#include "ftsim.h"

#define SIMULATION_FUNCTIONS(X)                                                                    \
    X(ftsim_reset)                                                                                 \
    X(ftsim_set_devices)                                                                           \
    X(ftsim_set_flash_position)                                                                    \
    X(ftsim_flash_peek)                                                                            \
    X(ftsim_flash_poke)                                                                            \
    X(ftsim_get_stats)                                                                             \
    X(ftsim_fail_call_number)                                                                      \
    X(ftsim_short_write)                                                                           \
    X(ftsim_short_read)                                                                            \
    X(ftsim_vanish_from_call)                                                                      \
    X(ftsim_pin_command_count)                                                                     \
    X(ftsim_pin_command_at)                                                                        \
    X(ftsim_set_trace)                                                                             \
    X(ftsim_trace_length)                                                                          \
    X(ftsim_trace_line)

struct Simulation {
#define SIMULATION_SLOT(name) decltype(&::name) name = nullptr;
    SIMULATION_FUNCTIONS(SIMULATION_SLOT)
#undef SIMULATION_SLOT
};

// Loads the library on first use; null when it or one of the functions is missing.
const Simulation* simulation();
