// The counters as one JSON object, for programs measured from outside (FTSIM_STATS).
#include "stats_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace ftsim {

namespace {

using Json = nlohmann::ordered_json;

// Always two upper-case digits, so 5 becomes "0x05"; the four characters and their terminator fit
// in name.
std::string opcodeName(std::uint8_t opcode) {
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", opcode);
    return name;
}

// A module without a flash gets an empty object, and opcodes never counted are left out.
Json byOpcode(const Flash* flash) {
    Json counts = Json::object();
    if (flash == nullptr) {
        return counts;
    }
    const auto& perOpcode = flash->commandsByOpcode();
    // An int, since an 8-bit counter would wrap from 255 to 0 and never end the loop.
    for (int opcode = 0; opcode < 256; ++opcode) {
        if (perOpcode[opcode] != 0) {
            counts[opcodeName(static_cast<std::uint8_t>(opcode))] = perOpcode[opcode];
        }
    }
    return counts;
}

// Adds key by key, a missing key starting from 0: {"0x03": 2} merged with {"0x03": 5, "0x9F": 1}
// becomes {"0x03": 7, "0x9F": 1}.
void mergeCounts(Json& into, const Json& counts) {
    for (const auto& [key, value] : counts.items()) {
        // The typed zero makes value() return 64 bits; a plain 0 would narrow the running sum to
        // int.
        into[key] = into.value(key, std::uint64_t{0}) + value.get<std::uint64_t>();
    }
}

Json figuresJson(const Figures& figures) {
    return {
        {"modeled_ns", figures.modeledNanos},
        {"calls", figures.counters.calls},
        {"usb_writes", figures.counters.writes},
        {"usb_reads", figures.counters.reads},
        {"bytes_written", figures.counters.bytesWritten},
        {"bytes_read", figures.counters.bytesRead},
        {"flash_commands", figures.flashCommands},
        {"flash_busy_ns", figures.flashBusyNanos},
        {"serial_clock_ns", figures.serialClockNanos},
        {"bad_commands", figures.badCommands},
    };
}

} // namespace

// Takes no lock itself, so the caller must keep the simulation from changing meanwhile.
std::string statsJson(Simulation& sim) {
    Json whole = figuresJson(sim.totals());
    Json calls = Json::object();
    for (int entry = 0; entry < kEntryCount; ++entry) {
        if (sim.callsPerEntry[entry] != 0) {
            calls[entryName(static_cast<Entry>(entry))] = sim.callsPerEntry[entry];
        }
    }
    whole["calls_by_entry_point"] = calls;
    Json opcodes = Json::object();
    Json modules = Json::array();
    for (const auto& module : sim.modules()) {
        Json one = {{"serial", module->serial}};
        one.update(figuresJson(sim.figuresOf(*module)));
        one["flash_commands_by_opcode"] = byOpcode(module->flash);
        // Merged before the move below, which leaves one without its counts.
        mergeCounts(opcodes, one["flash_commands_by_opcode"]);
        modules.push_back(std::move(one));
    }
    whole["flash_commands_by_opcode"] = opcodes;
    whole["modules"] = modules;
    return whole.dump(2) + "\n";
}

int writeStats(Simulation& sim, const std::string& path) {
    std::ofstream file(path, std::ios::trunc);
    if (!file) {
        // The stream need not set errno, and returning 0 would report success.
        return errno != 0 ? errno : EIO;
    }
    file << statsJson(sim);
    // Brings out buffered write errors while the result can still report them.
    file.flush();
    return file ? 0 : EIO;
}

} // namespace ftsim
