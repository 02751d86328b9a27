/*
 * Looks up the control functions by name in the D2XX library, fills one static table with them and
 * hands out its address.
 */
#include "simulation.h"

#include "platform.h"

namespace {

Simulation* bindSimulation() {
    static Simulation functions;
    platform::LibraryHandle library = platform::loadLibrary(platform::d2xxLibraryName());
    if (library == nullptr)
        return nullptr;
    bool complete = true;
#define SIMULATION_BIND(name)                                                                      \
    functions.name = reinterpret_cast<decltype(&::name)>(platform::findSymbol(library, #name));    \
    complete = complete && functions.name != nullptr;
    SIMULATION_FUNCTIONS(SIMULATION_BIND)
#undef SIMULATION_BIND
    return complete ? &functions : nullptr;
}

} // namespace

const Simulation* simulation() {
    // Bound once: a failed first attempt is kept as null and not tried again.
    static const Simulation* bound = bindSimulation();
    return bound;
}
