/*
 * Fills in what a run knows of its flash in stages, each resting on the one before: the longer
 * identification where the part table needs it, the SFDP tables where there are no facts yet, then
 * the registers those facts name. Results gather in the caller's RunResult, whose identity must
 * already be set, since it is dereferenced without a test. A false return means that a read failed
 * and the outcome is concluded. A read the protocol doesn't support is no failure and lets the run
 * go on with less.
 */
#include "part_facts.h"

#include "run_status.h"
#include "flash_text.h"
#include "outcome_text.h"
#include "sfdp.h"

namespace {

// Returns false so that a caller can conclude the outcome and leave in one statement.
bool failed(RunResult& result, int status, const std::string& what) {
    conclude(result, RunStatus::Device, status, what + " could not be read: " + statusText(status));
    return false;
}

bool readFullIdentification(flash::Protocol& protocol, RunResult& result) {
    flash::Identification read;
    const int status =
        protocol.readRegister(flash::READ_ID, read.bytes, flash::IDENTIFICATION_LENGTH);
    if (status == flash::status::NOT_SUPPORTED)
        return true;
    if (status != 0)
        return failed(result, status, "the flash's identification");
    read.length = flash::IDENTIFICATION_LENGTH;
    result.identity = flash::decodeIdentification(read);
    return true;
}

bool discoverFromSfdp(flash::Protocol& protocol, RunObserver& observer, RunResult& result) {
    flash::Identity& identity = *result.identity;
    const flash::SfdpDiscovery found = flash::discoverSfdp(
        [&](std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
            return protocol.readSfdp(address, out, length);
        },
        identity.read);
    if (found.status == flash::status::NOT_SUPPORTED) {
        result.partProblem = "its SFDP is not read with --dialog-protocol";
        return true;
    }
    if (found.status != 0)
        return failed(result, found.status, "the flash's SFDP");
    if (!found.part) {
        result.partProblem = found.problem;
        return true;
    }
    flash::useSfdpFacts(identity, *found.part);
    const std::string line = "the flash " + flash::identificationText(identity) +
                             " is not in the part table, using its SFDP: " +
                             flash::sfdpSummary(*found.part);
    observer.notice(line);
    result.notices.push_back(line);
    return true;
}

} // namespace

bool readRegisters(flash::Protocol& protocol, RunResult& result) {
    const flash::Identity& identity = *result.identity;
    flash::RegisterValues registers;
    for (const std::uint8_t opcode : flash::registersToRead(flash::factsOf(identity))) {
        std::uint8_t value = 0;
        const int status = opcode == flash::READ_STATUS ? protocol.readStatusRegister(value)
                                                        : protocol.readRegister(opcode, &value, 1);
        // Skipping keeps the opcode out of byOpcode, so that the zero in value is not decoded as
        // if it had been read.
        if (status == flash::status::NOT_SUPPORTED)
            continue;
        if (status != 0)
            return failed(result, status, flash::formatted("the flash's register %02Xh", opcode));
        registers.byOpcode[opcode] = value;
    }
    result.statusRegister = flash::decodeRegisters(registers, identity);
    return true;
}

bool learnPart(flash::Protocol& protocol, RunObserver& observer, RunResult& result) {
    if (flash::needsExtraBytes(result.identity->bytes) && !readFullIdentification(protocol, result))
        return false;
    // Tested only after the longer identification has been decoded, since that replaces the
    // identity and its facts.
    if (!result.identity->facts && !discoverFromSfdp(protocol, observer, result))
        return false;
    if (!result.identity->facts)
        return true;
    if (!readRegisters(protocol, result))
        return false;
    const flash::Part& part = *result.identity->facts;
    // The registers must have been read by now, as the mode bit comes from them. An unknown bit
    // counts as false.
    protocol.usePart(part, result.statusRegister->registers.bit(part.fourByteMode).value_or(false));
    return true;
}
