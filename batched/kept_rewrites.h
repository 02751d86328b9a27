// How far a program run got with the erases that take bytes to keep with them: the one erased
// and not yet programmed back, what the run's front end was told, and what the report says of the
// kept bytes when the run ends.
#pragma once

#include "flash_protocol.h"
#include "run_events.h"
#include "sector_plan.h"

#include <vector>

namespace batched {

class KeptRewrites {
  public:
    // held: what the flash held, indexed by flash address; told may be null.
    KeptRewrites(const std::vector<flash::KeptRewrite>& rewrites, const std::uint8_t* held,
                 flash::KeptBytes* told)
        : rewrites(rewrites), held(held), told(told) {}

    const std::vector<flash::KeptRewrite>& all() const { return rewrites; }
    // The sectors and subsectors these erases take.
    std::vector<flash::Span> erased() const;
    // The bytes of the pages programmed after them.
    std::uint64_t pageBytes() const;

    // Before the first erase: every kept byte goes to whoever keeps them.
    void begin();
    void opened(const flash::KeptRewrite& rewrite) { open = &rewrite; }
    void closed() { open = nullptr; }
    // Once per run, when a stop comes while an erase lacks its kept bytes.
    void sayIfStopWaits(flash::RunEvents& events);
    // The report's kept bytes as the run ended with status; whoever keeps them is told when they
    // are all back.
    void conclude(int status, std::uint64_t keptBytes, flash::RunReport& report) const;

  private:
    const std::vector<flash::KeptRewrite>& rewrites;
    const std::uint8_t* held;
    flash::KeptBytes* told;
    const flash::KeptRewrite* open = nullptr; // erased, its pages not all programmed yet
    bool begun = false;
    bool stopSaid = false;
};

} // namespace batched
