// Which library calls of a clean run a fault sweep disturbs, the one rule for every sweep: a
// call is taken the first time it comes after the same eight calls, so a repetition (the status
// polls of an erase, the queue polls of a read, the pages) is disturbed once at its start and
// once at its end, and every call that differs from its neighbours once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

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
    return chosen;
}
