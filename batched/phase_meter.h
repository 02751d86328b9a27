// A named stretch of a run as the engine's front ends see it: started with its total, advanced as
// bytes are done, each advance a safe point to stop at, ended with the stretch's result.
#pragma once

#include "morvatConfig.h"

#include <cstdint>

namespace batched {

class PhaseMeter {
  public:
    PhaseMeter(morvatConfig& engine, const char* name, std::uint64_t totalBytes) : engine_(engine) {
        engine_.phaseStarted(name, totalBytes);
    }
    // False once a stop has been asked for.
    bool advance(std::uint64_t bytes) {
        done_ += bytes;
        engine_.phaseProgress(done_);
        return !engine_.stopRequested();
    }
    int end(int status) {
        engine_.phaseEnded(status);
        return status;
    }

  private:
    morvatConfig& engine_;
    std::uint64_t done_ = 0;
};

// Runs body(meter) as one phase and ends the phase with its result.
template <typename Body>
int inPhase(morvatConfig& engine, const char* name, std::uint64_t totalBytes, Body body) {
    PhaseMeter meter(engine, name, totalBytes);
    return meter.end(body(meter));
}

} // namespace batched
