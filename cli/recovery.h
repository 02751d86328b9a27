// What a run does first with the journal an earlier run on the module left: it says what it holds
// (and that the protection is not what it was, where so); `recover` and `program` put it back and
// check it, `erase` is refused until then, `protect` setting a protection supersedes the one the
// journal would put back.
#pragma once

#include "device_run.h"
#include "run_journal.h"

// Whether the run goes on; false with the outcome set when it ends here (recover always does).
bool settleLeftJournal(flash::Protocol& protocol, const FlashJob& job, RunJournal& journal,
                       RunObserver& observer, RunResult& result);

// Where a run ended with kept bytes erased and not back, its outcome names them and where they
// are now: in the journal, or gone when none could be kept.
void tellKeptBytes(const RunJournal& journal, RunResult& result);
