/*
 * Judges whether a program or erase run may change the flash, and sets, lifts and puts back its
 * write protection. The functions share one RunResult: readRegisters fills its statusRegister,
 * writeRegisters works out its writes from those values, and whoever refuses stores the outcome
 * there and returns false. So result.identity has to be set before any of them needs the part's
 * facts, and registers have to be read before they are written. ProtectionGuard notes a lift in
 * the journal before the first write and clears the note only after a read-back has confirmed the
 * restoration.
 */
#include "flash_guards.h"

#include "run_status.h"
#include "flash_identity.h"
#include "flash_text.h"
#include "hex_text.h"
#include "outcome_text.h"
#include "part_facts.h"
#include "sector_plan.h"

#include <algorithm>

namespace {

// Enough for the packets before the first frame data: sync word, WBSTAR, IPROG, IDCODE.
constexpr std::uint32_t LAYOUT_READ = 4096;

bool changesFlash(const FlashJob& job) {
    return job.command == Command::Program || job.command == Command::Erase;
}

// The address must not lie beyond flashSize, or the unsigned subtraction wraps and the read runs
// past the end. A start 1024 bytes before the end reads 1024 bytes instead of 4096. On a failed
// read info keeps what it held.
int readImageStart(flash::Protocol& protocol, std::uint32_t address, std::uint32_t flashSize,
                   image::BitstreamInfo& info) {
    std::vector<std::uint8_t> bytes(std::min(LAYOUT_READ, flashSize - address));
    const int status =
        protocol.read(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (status == 0)
        info = image::readBitstream(bytes.data(), bytes.size());
    return status;
}

bool touchesProtection(const FlashJob& job, const flash::ProtectedRange& range,
                       const flash::Part& part) {
    // A chip erase collides with a protected range of any length but 0. An erase by offset needs
    // job.length set; its end is summed in 64 bits, so that a range up to the top of the 32-bit
    // space does not wrap to 0.
    if (job.command == Command::Erase)
        return job.chip ? range.length != 0
                        : range.overlaps(job.offset, std::uint64_t{job.offset} + *job.length);
    for (const image::Segment& segment : job.image->segments) {
        // Erasing goes by whole sectors, so a segment counts with the sectors it lies in: with 64
        // KiB sectors, 0x100 bytes at 0x1F000 are tested as 0x10000 to 0x20000.
        const auto [from, to] =
            flash::sectorBounds(segment.address, segment.end(), part.sector().size);
        if (range.overlaps(from, std::min<std::uint64_t>(to, part.size)))
            return true;
    }
    return false;
}

// The range must not be empty: end() is one past the last byte, so 0x100000 bytes at 0 are shown
// as ending at 0xFFFFF. The guard calls this only after touchesProtection has found an overlap.
std::string rangeText(const flash::StatusRegister& status, const flash::Identity& identity) {
    const flash::ProtectedRange range = flash::protectedRange(status, identity);
    return flash::protectionText(status, identity) + ", " + image::hexAddress(range.address) +
           " to " + image::hexAddress(range.end() - 1);
}

// Writes the registers that differ from what the run read and reads them back: false with the
// outcome set when the part did not take them.
bool writeRegisters(flash::Protocol& protocol, const flash::RegisterValues& wanted,
                    RunResult& result) {
    const flash::Part part = flash::factsOf(*result.identity);
    const flash::RegisterValues current = result.statusRegister->registers;
    const std::optional<std::vector<flash::RegisterWrite>> writes =
        flash::writesBetween(current, wanted, part);
    // No list means that a needed register is out of this protocol's reach, and nothing has been
    // written yet. An empty list is no failure: the loop is skipped and the read-back still
    // decides.
    if (!writes) {
        conclude(result, RunStatus::Device, 0,
                 "the registers of " + flashText(*result.identity) +
                     " that the change needs cannot be written with this protocol");
        return false;
    }
    for (const flash::RegisterWrite& write : *writes) {
        const int status = protocol.writeRegister(write.opcode, write.bytes.data(),
                                                  static_cast<std::uint32_t>(write.bytes.size()));
        // A failure here can leave the registers earlier in the list changed, while
        // result.statusRegister still holds the values from before the first write.
        if (status != 0) {
            conclude(result, RunStatus::Device, status,
                     "the status register could not be written: " + statusText(status));
            return false;
        }
    }
    if (!readRegisters(protocol, result))
        return false;
    const flash::RegisterValues& now = result.statusRegister->registers;
    if (flash::holdsWanted(now, wanted, part))
        return true;
    const bool locked = result.statusRegister->statusWriteDisabled;
    conclude(result, RunStatus::Device, 0,
             "the registers hold " + flash::registersText(now) + " after " +
                 flash::registersText(wanted) + " was written" +
                 (locked ? " (locked: write disable set and W# low)" : ""));
    return false;
}

// Returns false so that a caller can pass it straight on. When change.sizeRefused is set,
// job.protection.size must hold a value, since the message quotes it.
bool refuseChange(const FlashJob& job, RunResult& result, const flash::ProtectionChange& change) {
    const ProtectionChange& asked = job.protection;
    conclude(result, RunStatus::Usage, 0,
             change.sizeRefused
                 ? std::string(asked.top ? "--upper " : "--lower ") + std::to_string(*asked.size) +
                       " (" + image::hexAddress(*asked.size) + ") " + change.refusal
                 : "the protection of " + flashText(*result.identity) +
                       " cannot be changed so: " + change.refusal);
    return false;
}

} // namespace

bool restoreProtection(flash::Protocol& protocol, const journal::LiftedProtection& protection,
                       RunResult& result) {
    // The registers are read first because the old bits are merged into what the part holds now,
    // not written over it as a whole; the values before and after the lift tell which bits to put
    // back.
    return readRegisters(protocol, result) &&
           writeRegisters(protocol,
                          flash::restoring(protection.before, protection.lifted,
                                           result.statusRegister->registers),
                          result);
}

int readLayout(flash::Protocol& protocol, std::uint32_t flashSize, image::FlashLayout& layout) {
    layout.flashSize = flashSize;
    int status = readImageStart(protocol, 0, flashSize, layout.atZero);
    layout.nextAddress = image::nextImageAddress(layout.atZero);
    // The bounds check keeps readImageStart's subtraction from wrapping. A next address outside
    // the flash stays in layout.nextAddress with layout.next empty and status 0, so a caller can
    // tell it from a failed read.
    if (status != 0 || !layout.nextAddress || *layout.nextAddress >= flashSize)
        return status;
    image::BitstreamInfo next;
    status = readImageStart(protocol, *layout.nextAddress, flashSize, next);
    if (status == 0)
        layout.next = next;
    return status;
}

bool protectFlash(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    if (!readRegisters(protocol, result))
        return false;
    if (!job.protection.changes())
        return true;
    const flash::Part part = flash::factsOf(*result.identity);
    const flash::RegisterValues& current = result.statusRegister->registers;
    // Clear wins when a size is given too. Both calls only compute the wanted registers; the flash
    // is not written until writeRegisters gets them.
    const flash::ProtectionChange change =
        job.protection.clear
            ? flash::unprotecting(current, part)
            : flash::protecting(*job.protection.size, job.protection.top, current, part);
    return change.wanted ? writeRegisters(protocol, *change.wanted, result)
                         : refuseChange(job, result, change);
}

bool layoutAllows(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    if (job.command != Command::Program || !image::needsFlashLayout(*job.image))
        return true;
    image::FlashLayout layout;
    // The layout is judged by what the flash holds now, so this has to come before any erase. A
    // failed read ends the run even with job.force, which overrides conflicts only.
    const int status = readLayout(protocol, result.identity->size, layout);
    if (status != 0) {
        conclude(result, RunStatus::Device, status,
                 "the image at address 0 could not be read: " + statusText(status));
        return false;
    }
    std::vector<std::string> conflicts = image::flashLayoutConflicts(layout, *job.image);
    const std::uint64_t end = job.image->address + job.image->bytes.size();
    // Three address bytes reach up to 0xFFFFFF, so an image that ends exactly at 16 MiB passes and
    // one byte more needs the 32-bit addressing.
    if (end > flash::FLASH_SIZE && !image::asksFourByteAddresses(layout.atZero))
        conflicts.push_back("the update reaches beyond 16 MiB, and the image at 0 does not ask "
                            "the FPGA for 32-bit SPI addresses (no BSPI write of a 4-byte read): "
                            "the FPGA reads the flash with three address bytes");
    if (conflicts.empty() || job.force) {
        result.warnings = conflicts;
        return true;
    }
    conclude(result, RunStatus::Usage, 0,
             joinedText(conflicts) + ": nothing was changed (--force writes it all the same)");
    return false;
}

// allowed starts out false, so each early return that does not set it refuses the run, with the
// outcome already stored by the step that failed.
ProtectionGuard::ProtectionGuard(flash::Protocol& protocol, const FlashJob& job, RunResult& result,
                                 RunJournal& journal)
    : protocol(protocol), result(result), journal(journal) {
    if (!changesFlash(job)) {
        allowed = true;
        return;
    }
    if (!readRegisters(protocol, result))
        return;
    const flash::Identity& identity = *result.identity;
    const flash::Part part = flash::factsOf(identity);
    const flash::ProtectedRange range = flash::protectedRange(*result.statusRegister, identity);
    if (!touchesProtection(job, range, part)) {
        allowed = true;
        return;
    }
    if (!job.unprotect) {
        conclude(result, RunStatus::Usage, 0,
                 "write-protected: " + rangeText(*result.statusRegister, identity) +
                     "; nothing was changed (--unprotect lifts it for the run and puts it back, "
                     "tavikflash protect --clear removes it)");
        return;
    }
    const flash::RegisterValues& current = result.statusRegister->registers;
    const flash::ProtectionChange lifting = flash::unprotecting(current, part);
    if (!lifting.wanted) {
        refuseChange(job, result, lifting);
        return;
    }
    // Both notes come before the write: if it fails halfway, some registers may already be
    // changed. allowed is then false, but lifted is set, so the destructor still puts the
    // protection back.
    lifted = journal::LiftedProtection{current, *lifting.wanted};
    journal.protectionLifted(*lifted, identity);
    allowed = writeRegisters(protocol, *lifting.wanted, result);
}

void ProtectionGuard::restore() {
    if (!lifted)
        return;
    const journal::LiftedProtection protection = *lifted;
    // Cleared before the attempt, so that the destructor does not try again after an explicit
    // call, whether that one succeeded or failed.
    lifted.reset();
    // A result of its own keeps the run's message and status intact until the restoration has
    // failed; only then is the run's outcome replaced, with its earlier message kept in front.
    RunResult restoring;
    restoring.identity = result.identity;
    if (restoreProtection(protocol, protection, restoring)) {
        result.statusRegister = restoring.statusRegister;
        journal.protectionRestored();
        return;
    }
    conclude(result, RunStatus::Device, restoring.status.code,
             result.message + "; the write protection could not be put back: " + restoring.message +
                 ": set it again with " + protectCommandFor(protection.before, *result.identity) +
                 " (" + flash::registersText(protection.before) + ")" +
                 (journal.problem().empty() ? " or tavikflash recover, which the journal " +
                                                  journal.path() + " tells what to put back"
                                            : std::string()));
}
