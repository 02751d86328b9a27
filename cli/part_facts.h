// What a run learns of the flash after its identification: the extra identification bytes the
// part table needs, the SFDP tables of a part it does not know, and the registers the part's
// protection, quad enable and address mode live in. The protocol is then told the part.
#pragma once

#include "device_run.h"

// Completes result.identity and tells the protocol the part; a part known by SFDP is a notice, a
// part known by neither the table nor SFDP leaves result.partProblem saying what was read. False
// with the outcome set when a read failed.
bool learnPart(flash::Protocol& protocol, RunObserver& observer, RunResult& result);

// Reads every register the part's facts name into result.statusRegister: false with the outcome
// set when one could not be read. Registers the protocol does not read (the dialog's) stay
// unknown.
bool readRegisters(flash::Protocol& protocol, RunResult& result);
