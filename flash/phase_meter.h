// A named stretch of a run as the front ends see it: started with its total, advanced as bytes
// are done, each advance a safe point to stop at, ended with the stretch's result.
#pragma once

#include "run_events.h"

#include <cstdint>

namespace flash {

class PhaseMeter {
  public:
    PhaseMeter(RunEvents& link, const char* name, std::uint64_t totalBytes) : link_(link) {
        link_.phaseStarted(name, totalBytes);
    }
    // False once a stop has been asked for.
    bool advance(std::uint64_t bytes) {
        done_ += bytes;
        link_.phaseProgress(done_);
        return !link_.stopRequested();
    }
    int end(int status) {
        link_.phaseEnded(status);
        return status;
    }

  private:
    RunEvents& link_;
    std::uint64_t done_ = 0;
};

// Runs body(meter) as one phase and ends the phase with its result.
template <typename Body>
int inPhase(RunEvents& link, const char* name, std::uint64_t totalBytes, Body body) {
    PhaseMeter meter(link, name, totalBytes);
    return meter.end(body(meter));
}

} // namespace flash
