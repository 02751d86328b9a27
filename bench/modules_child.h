// The child side of a benchmark that runs tavikflash on simulated modules: the simulation found
// first, the modules set up by the preloaded library (modules_preload.cpp), their figures
// written to stats at exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Never returns. arguments: after the program's name; --dialog-protocol added when asked.
[[noreturn]] inline void runToolOnModules(std::vector<const char*> arguments, int modules,
                                          const std::string& stats, bool dialog) {
    setenv("LD_LIBRARY_PATH", SIMULATION_FOLDER, 1);
    setenv("LD_PRELOAD", MODULES_PRELOAD, 1);
    setenv("MULTI_BENCH_MODULES", std::to_string(modules).c_str(), 1);
    setenv("MULTI_BENCH_STATS", stats.c_str(), 1);
    unsetenv("TAVIKFLASH_RECORD");
    arguments.insert(arguments.begin(), TAVIKFLASH);
    if (dialog)
        arguments.push_back("--dialog-protocol");
    arguments.push_back(nullptr);
    execv(TAVIKFLASH, const_cast<char* const*>(arguments.data()));
    std::perror("tavikflash");
    _exit(127);
}
