// Which library calls of a clean run a fault sweep disturbs, the one rule for every sweep: a
// call is taken the first time it comes after the same eight calls, so a repetition (the status
// polls of an erase, the queue polls of a read, the pages) is disturbed once at its start and
// once at its end, and every call that differs from its neighbours once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// Under the sanitizers a run costs several times what it does in the normal build, which sweeps
// every call the rule chooses: there a sweep takes every SWEEP_STRIDE-th of them.
#ifdef CODE_UNDER_SANITIZER
constexpr std::size_t SWEEP_STRIDE = 6;
#else
constexpr std::size_t SWEEP_STRIDE = 1;
#endif

// Every SWEEP_STRIDE-th of the chosen calls.
inline std::vector<std::size_t> sweptInThisBuild(const std::vector<std::size_t>& chosen) {
    std::vector<std::size_t> swept;
    for (std::size_t i = 0; i < chosen.size(); i += SWEEP_STRIDE)
        swept.push_back(chosen[i]);
    return swept;
}

// calls: the entry point of each call, in order. The indexes of the calls to disturb.
inline std::vector<std::size_t> callsToDisturb(const std::vector<std::string>& calls) {
    std::map<std::string, int> seen;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::string context;
        for (std::size_t j = i >= 8 ? i - 8 : 0; j <= i; ++j)
            context += calls[j] + ";";
        if (++seen[context] == 1)
            chosen.push_back(i);
    }
    return sweptInThisBuild(chosen);
}
