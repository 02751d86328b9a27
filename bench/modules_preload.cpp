// Preloaded into tavikflash by the several-modules benchmark: the simulated bus holds
// MULTI_BENCH_MODULES modules (flash on channel A) and nothing else, and at exit the modelled time
// of the whole, the slowest module's and the flash commands the simulation logged go into
// MULTI_BENCH_STATS as "whole_ns slowest_ns commands".
#include "ftsim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* statsPath = nullptr;

void writeStats() {
    std::uint64_t slowest = 0;
    std::uint64_t commands = 0;
    for (int module = 0; module < ftsim_module_count(); ++module) {
        ftsim_stats stats{};
        ftsim_get_module_stats(module, &stats);
        slowest = std::max(slowest, stats.modeled_ns);
        commands += stats.flash_commands;
    }
    if (std::FILE* file = std::fopen(statsPath, "w")) {
        std::fprintf(file, "%llu %llu %llu\n", static_cast<unsigned long long>(ftsim_now_ns()),
                     static_cast<unsigned long long>(slowest),
                     static_cast<unsigned long long>(commands));
        std::fclose(file);
    }
}

__attribute__((constructor)) void setUpModules() {
    const char* count = std::getenv("MULTI_BENCH_MODULES");
    statsPath = std::getenv("MULTI_BENCH_STATS");
    if (count == nullptr || statsPath == nullptr)
        return;
    ftsim_set_devices(nullptr, 0);
    for (int module = 0; module < std::atoi(count); ++module)
        ftsim_add_module(("BENCH" + std::to_string(module)).c_str(), 0);
    std::atexit(writeStats);
}

} // namespace
