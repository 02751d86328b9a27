/*
 * Carries out one job on one device, from loading the library to a RunResult that holds status,
 * message, data and log. runOnDevice narrows the attached channels to candidates, workOnChannel
 * opens the flash and refuses a job that does not fit it, and runJournalled settles what an
 * earlier run left before runJob calls the protocol. The helpers share the RunResult: whichever
 * step fails writes its conclusion there, and the steps after it are skipped. The checks on part,
 * sectors and range come before the journal is made.
 */
#include "device_run.h"

#include "channel_opening.h"
#include "run_status.h"
#include "flash_guards.h"
#include "flash_text.h"
#include "hex_text.h"
#include "module_choice.h"
#include "outcome_text.h"
#include "recovery.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace {

// The flash's bytes that the run's addresses reach: the whole part, but the dialog's three
// address bytes reach 16 MiB only; 16 MiB for a flash that gives no size.
std::uint32_t addressableSize(const flash::Identity& identity, bool dialogProtocol) {
    if (identity.size == 0)
        return morvatConfig::FLASH_SIZE;
    // A 32 MiB part counts as 16 MiB with the dialog's protocol and as 32 MiB without it.
    return dialogProtocol ? std::min(identity.size, morvatConfig::FLASH_SIZE) : identity.size;
}

// Always gives false, so that a check can conclude and return in one statement. The words it adds
// hold only while nothing has been written, so call it before the job starts.
bool refuse(RunResult& result, RunStatus runStatus, const std::string& line) {
    conclude(result, runStatus, 0, line + ": nothing was changed");
    return false;
}

// A run that changes the flash needs the part's facts, and with the dialog's protocol the dialog's
// own 64 KiB sectors.
bool knowsHowToChange(const FlashJob& job, const flash::Identity& identity, RunResult& result) {
    // Must stay the first check, as the sector size below is read through facts.
    if (!identity.facts)
        return refuse(result, RunStatus::Device,
                      "the flash answers " + flash::identificationText(identity) +
                          ", which is not in the part table" +
                          (result.partProblem.empty() ? "" : ", and " + result.partProblem));
    const std::uint32_t sector = identity.facts->sector().size;
    if (job.dialogProtocol && sector != flash::modelPart().sector().size)
        return refuse(result, RunStatus::Usage,
                      "the dialog's protocol erases " +
                          flash::sizeText(flash::modelPart().sector().size) + " sectors, and " +
                          identity.part + " has " + flash::sizeText(sector) + " ones");
    // An erase of a range must come with a length, which is dereferenced here. With 65536-byte
    // sectors, offset 65536 passes, but length 98304 leaves a remainder of 32768 and is refused.
    if (job.command == Command::Erase && !job.chip &&
        (job.offset % sector != 0 || *job.length % sector != 0))
        return refuse(result, RunStatus::Usage,
                      "erase works on whole " + flash::sizeText(sector) + " sectors of " +
                          flashText(identity) + ": --offset and --length must be multiples of " +
                          std::to_string(sector));
    return true;
}

// Whether the job fits the flash that answered; refused with one line before anything changes.
bool fitsFlash(const FlashJob& job, const flash::Identity& identity, RunResult& result) {
    const bool changesFlash = job.command == Command::Program || job.command == Command::Erase;
    if (changesFlash && !knowsHowToChange(job, identity, result))
        return false;
    const std::uint64_t limit = addressableSize(identity, job.dialogProtocol);
    // A read without a length runs to the flash's end. An offset exactly at the limit would pass
    // the range test below and read nothing, so it is told apart here.
    if (job.command == Command::Read && !job.length && job.offset >= limit) {
        conclude(result, RunStatus::Usage, 0,
                 "nothing to read: the flash ends at " + image::hexAddress(limit) + ", before " +
                     image::hexAddress(job.offset));
        return false;
    }
    // The sum is made in 64 bits: 0xFFFF0000 plus 0x20000 gives 0x100010000 and is refused, where
    // 32 bits would wrap to 0x10000. A job with neither image nor range, such as a whole-chip
    // erase, leaves end at 0 and passes.
    std::uint64_t end = 0;
    if (job.image != nullptr)
        end = job.image->address + job.image->bytes.size();
    else if (job.command == Command::Read || (job.command == Command::Erase && !job.chip))
        end = std::uint64_t{job.offset} + job.length.value_or(0);
    if (end <= limit)
        return true;
    conclude(result, RunStatus::Usage, 0,
             (job.image != nullptr ? "the image, up to " + image::hexAddress(end) + ", does"
                                   : "the range up to " + image::hexAddress(end) + " does") +
                 " not fit the flash, which ends at " + image::hexAddress(limit) +
                 ": nothing was changed");
    return false;
}

int readFlash(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    // fitsFlash has already refused an offset at or past the end when no length is given, so the
    // subtraction cannot wrap then. With 16 MiB and offset 0x10000 it gives 0xFF0000 bytes.
    const std::uint32_t length =
        job.length.value_or(addressableSize(*result.identity, job.dialogProtocol) - job.offset);
    try {
        result.data.resize(length);
    } catch (const std::bad_alloc&) {
        // Turned into a status code, so that a failed allocation is concluded the same way as a
        // failed read.
        return FT_INSUFFICIENT_RESOURCES;
    }
    return protocol.read(job.offset, result.data.data(), length);
}

int runJob(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    switch (job.command) {
    case Command::Info: {
        int status = 0;
        // The register may already be in the result from an earlier step; it is read only if it is
        // not.
        if (!result.statusRegister) {
            std::uint8_t value = 0;
            status = protocol.readStatusRegister(value);
            if (status == 0)
                result.statusRegister = flash::decodeStatusRegister(value);
        }
        // Filled apart from the result, so that a layout whose reading failed halfway is never
        // handed on.
        image::FlashLayout layout;
        if (status == 0 && job.readLayout)
            status =
                readLayout(protocol, addressableSize(*result.identity, job.dialogProtocol), layout);
        if (status == 0 && job.readLayout)
            result.layout = layout;
        return status;
    }
    case Command::Program:
        return protocol.program(placementOf(*job.image), job.programOptions, result.report);
    case Command::Verify:
        return protocol.verify(placementOf(*job.image), result.report);
    case Command::Read:
        return readFlash(protocol, job, result);
    case Command::Erase:
        return job.chip ? protocol.eraseChip() : protocol.erase(job.offset, *job.length);
    default:
        return FT_INVALID_PARAMETER;
    }
}

void runJournalled(flash::Protocol& protocol, TerminalEngine& engine, const FlashJob& job,
                   RunObserver& observer, const std::atomic<bool>& stop, RunJournal& journal,
                   RunResult& result) {
    // Comes before everything else, since the job must not start on a flash whose earlier run is
    // still unsettled; false ends the run here.
    if (!settleLeftJournal(protocol, job, journal, observer, result))
        return;
    // Protect is handled before the guard is made and never reaches runJob, which has no case for
    // it.
    if (job.command == Command::Protect) {
        if (!protectFlash(protocol, job, result))
            return;
        // A protect job that changes nothing leaves the protection kept in the journal as it is.
        if (job.protection.changes())
            journal.dropLeftProtection();
        conclude(result, RunStatus::Done, 0, {});
        return;
    }
    ProtectionGuard protection(protocol, job, result, journal);
    if (!protection.allows() || !layoutAllows(protocol, job, result))
        return;
    // The job is const, so a copy carries the pointer to the journal into the protocol's program
    // call.
    FlashJob journalled = job;
    journalled.programOptions.kept = &journal;
    // Settling and the guard come first, so a stop may have arrived meanwhile; the job is then not
    // started at all.
    const int status =
        stop.load() ? int{morvatConfig::STOPPED} : runJob(protocol, journalled, result);
    // concludeJob is given no engine, so the phases must be in the result before it runs.
    // runOnDevice copies them again at the end, which also covers the early returns.
    result.phases = engine.phases;
    if (job.command == Command::Info && status != 0)
        conclude(result, RunStatus::Device, status,
                 "the status register could not be read: " + statusText(status));
    else
        concludeJob(job, status, result);
    tellKeptBytes(journal, result);
    // Reached whatever the job's status, so a failed or stopped job gets its restore too.
    protection.restore();
}

void workOnChannel(TerminalEngine& engine, const std::vector<DeviceRecord>& candidates,
                   const FlashJob& job, RunObserver& observer, const std::atomic<bool>& stop,
                   RunResult& result) {
    // When openFlash gives a protocol, it must also have set the result's identity and device, as
    // both are dereferenced below without a check.
    std::unique_ptr<flash::Protocol> protocol =
        openFlash(engine, candidates, job, observer, result);
    if (!protocol || !fitsFlash(job, *result.identity, result))
        return;
    RunJournal journal(moduleSerial(*result.device), job.command, observer);
    runJournalled(*protocol, engine, job, observer, stop, journal, result);
    // Asked after runJournalled has returned by whichever path, so the user also learns of a
    // journal that a refused or failed run leaves behind.
    if (journal.holdsSomething())
        result.recoveryJournal = journal.path();
}

} // namespace

// The names are indexed by the enum's value, so they must keep Command's order, and a new command
// needs its name at the same position.
const char* commandName(Command command) {
    constexpr const char* NAMES[] = {"list",    "info",    "program", "verify",  "read",   "erase",
                                     "inspect", "protect", "station", "records", "recover"};
    return NAMES[static_cast<int>(command)];
}

// The placement is given a pointer to the image's own bytes, so the image must outlive it and stay
// unchanged meanwhile.
flash::Placement placementOf(const image::Image& image) {
    flash::Placement placement{
        image.bytes.data(), image.address, static_cast<std::uint32_t>(image.bytes.size()), {}};
    for (const image::Segment& segment : image.segments)
        placement.extents.push_back({segment.address, segment.length});
    return placement;
}

RunResult runOnDevice(const DeviceSelection& selection, const FlashJob& job, RunObserver& observer,
                      const std::atomic<bool>& stop) {
    const auto start = std::chrono::steady_clock::now();
    RunResult result;
    TerminalEngine engine(observer, stop);
    engine.readDataTimeLimit = job.answerTimeout;
    std::vector<DeviceRecord> channels, candidates;
    // Each step needs what the one before it filled in, and the first to fail stops the chain with
    // its conclusion in the result.
    if (loadLibrary(engine, result) && scanModules(engine, channels, result) &&
        chooseChannels(channels, selection, candidates, result))
        workOnChannel(engine, candidates, job, observer, stop, result);
    // Runs after failures as well, and before the log is copied, so that lines logged during the
    // release are included. The protocol, local to workOnChannel, is already gone.
    release(engine);
    result.phases = engine.phases;
    // A device closed to the user is told in one line, the rule to install; the engine's lines
    // about the failed open would add nothing to it.
    if (result.status.code != FT_DEVICE_NOT_OPENED_FOR_WRITE)
        result.engineLog = engine.log;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}
