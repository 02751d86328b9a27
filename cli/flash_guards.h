// What stands between a run and the flash it would change: the write protection (refused before
// anything is erased, or lifted for the run with --unprotect and put back afterwards, also when
// the run fails or is stopped) and the MultiBoot layout (an image that would break it refused
// unless --force). Also the protect command and the layout info shows.
#pragma once

#include "device_run.h"
#include "run_journal.h"

// Reads the first KiB of the image at 0 and of the image it starts, when it starts one.
int readLayout(flash::Protocol& protocol, std::uint32_t flashSize, image::FlashLayout& layout);

// Puts back the bits a lift of the protection changed, in every register it changed, and reads
// them back: false with the outcome set when the part did not take them.
bool restoreProtection(flash::Protocol& protocol, const journal::LiftedProtection& protection,
                       RunResult& result);

// Shows or changes the protection (job.protection): false with the outcome set on failure.
bool protectFlash(flash::Protocol& protocol, const FlashJob& job, RunResult& result);

// Whether a program run may go ahead as far as the layout goes: false with the outcome set when
// it breaks the layout and job.force is not set; forced, the conflicts become result.warnings.
bool layoutAllows(flash::Protocol& protocol, const FlashJob& job, RunResult& result);

// For the length of a run that changes the flash: refuses one that touches a protected sector,
// or with job.unprotect lifts the protection and puts it back when it ends; the journal holds
// the protection to put back meanwhile.
class ProtectionGuard {
  public:
    ProtectionGuard(flash::Protocol& protocol, const FlashJob& job, RunResult& result,
                    RunJournal& journal);
    ~ProtectionGuard() { restore(); }
    ProtectionGuard(const ProtectionGuard&) = delete;
    ProtectionGuard& operator=(const ProtectionGuard&) = delete;

    // Whether the run may go on; otherwise the outcome is set.
    bool allows() const { return allowed; }
    // Puts the earlier protection back (once); a failure overrides the run's outcome.
    void restore();

  private:
    flash::Protocol& protocol;
    RunResult& result;
    RunJournal& journal;
    bool allowed = false;
    // The registers before the protection was lifted, and as lifting wanted them.
    std::optional<journal::LiftedProtection> lifted;
};
