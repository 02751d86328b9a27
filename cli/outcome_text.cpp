/*
 * Puts a run's result into words. concludeJob maps the engine's status to a RunStatus and picks
 * the sentence for it, and conclude stores both in the RunResult. The sentences are built from the
 * phases, report, identity and data that the run left there, so these must be filled in before
 * concludeJob is called. The other public functions describe a device, a clock, a flash part, its
 * registers or a status code.
 */
#include "outcome_text.h"

#include "flash_text.h"
#include "hex_text.h"
#include "run_status.h"

#include <algorithm>
#include <iterator>

namespace {

// Indexed by the D2XX status value, so the order must stay that of the library's FT_STATUS codes,
// from FT_OK at 0 to FT_DEVICE_LIST_NOT_READY at 19. A name inserted in the middle would misname
// those after it.
constexpr const char* STATUS_NAMES[] = {"FT_OK",
                                        "FT_INVALID_HANDLE",
                                        "FT_DEVICE_NOT_FOUND",
                                        "FT_DEVICE_NOT_OPENED",
                                        "FT_IO_ERROR",
                                        "FT_INSUFFICIENT_RESOURCES",
                                        "FT_INVALID_PARAMETER",
                                        "FT_INVALID_BAUD_RATE",
                                        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
                                        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
                                        "FT_FAILED_TO_WRITE_DEVICE",
                                        "FT_EEPROM_READ_FAILED",
                                        "FT_EEPROM_WRITE_FAILED",
                                        "FT_EEPROM_ERASE_FAILED",
                                        "FT_EEPROM_NOT_PRESENT",
                                        "FT_EEPROM_NOT_PROGRAMMED",
                                        "FT_INVALID_ARGS",
                                        "FT_NOT_SUPPORTED",
                                        "FT_OTHER_ERROR",
                                        "FT_DEVICE_LIST_NOT_READY"};

// The last phase recorded is the one the run was in when it ended; with none recorded, it ended
// during set-up.
std::string phaseName(const RunResult& result) {
    return result.phases.empty() ? std::string("set-up") : result.phases.back().name;
}

// The part the run drove; the model part for a run that never learnt it.
flash::Part partOf(const RunResult& result) {
    return result.identity ? flash::factsOf(*result.identity) : flash::modelPart();
}

// Whether the run erased or programmed anything; a stop before the first erase changed nothing.
bool flashChanged(const RunResult& result) {
    // The phases are matched by name, so renaming "erase" or "program" where they are recorded has
    // to be followed here. A phase that began but got no byte done does not count as a change.
    return std::any_of(result.phases.begin(), result.phases.end(), [](const PhaseRecord& phase) {
        return (phase.name == "erase" || phase.name == "program") && phase.doneBytes != 0;
    });
}

// Built in two halves: how far the run came, then what that means for the flash or the output
// file. The early return for a run without phases also keeps the call of back() below valid.
std::string interruptionText(const FlashJob& job, const RunResult& result) {
    const Command command = job.command;
    if (result.phases.empty())
        return "interrupted before the flash was touched";
    const PhaseRecord& phase = result.phases.back();
    const flash::Part part = partOf(result);
    const std::uint32_t sector = part.sector().size;
    std::string text;
    // The chip erase is tested before the phase names because it has no useful count to report;
    // its text gives the part's erase times instead.
    if (job.chip)
        // The tool lets go rather than keep the user waiting for minutes on an erase that no one
        // can stop.
        text = "interrupted during the chip erase, which the flash finishes by itself: it stays "
               "busy for up to " +
               std::to_string(part.chipEraseMaximumS) + " s (about " +
               std::to_string(part.chipEraseTypicalS) +
               " s), then reads erased; the channel was released";
    else if (phase.name == "program")
        text = "interrupted after " +
               std::to_string(flash::unitsCovering(phase.doneBytes, part.pageSize)) + " of " +
               std::to_string(flash::unitsCovering(phase.totalBytes, part.pageSize)) + " pages";
    else if (phase.name == "erase")
        text = "interrupted after " +
               std::to_string(flash::unitsCovering(phase.doneBytes, sector)) + " of " +
               std::to_string(flash::unitsCovering(phase.totalBytes, sector)) +
               " sectors were erased";
    else
        text = "interrupted after " + std::to_string(phase.doneBytes) + " of " +
               std::to_string(phase.totalBytes) + " bytes were read";
    // The order of the tests matters: a program job whose sectors were all equal already can be
    // stopped in its verify phase, and it then reads "nothing was changed", not "programmed but
    // not verified". A sector erase that did change something gets no second half, as its sector
    // count already says it.
    const bool changed = flashChanged(result);
    if ((command == Command::Program || command == Command::Erase) && !changed)
        text += "; nothing was changed";
    else if (command == Command::Program)
        text += phase.name == "verify" ? "; the image is programmed but not verified"
                                       : "; the flash holds a partial image";
    // Bytes around the image are mentioned only once something was erased or programmed, since
    // before that the whole flash is as it was.
    if (command == Command::Program && changed && result.report.bytesPreserved != 0)
        text += "; the " + std::to_string(result.report.bytesPreserved) +
                " bytes kept around it hold what they held";
    if (command == Command::Read)
        text += "; no file was written";
    return text;
}

std::string sectorsText(std::uint64_t sectors) {
    return std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors");
}

// Program and Verify need job.image to be set, and an erase of a range needs job.length; they are
// dereferenced without a test.
std::string successText(const FlashJob& job, const RunResult& result) {
    const flash::RunReport& report = result.report;
    switch (job.command) {
    case Command::Program:
        // The bracket opened after the address is closed by the last piece in either of its forms,
        // so a new count has to go in before that piece. Subsectors are mentioned only when some
        // were erased.
        return "programmed and verified " + std::to_string(image::dataBytes(*job.image)) +
               " bytes at " + image::hexAddress(job.image->address) + " (" +
               sectorsText(report.sectorsErased) + " erased, " +
               (report.subsectorsErased != 0
                    ? std::to_string(report.subsectorsErased) + " " +
                          flash::sizeText(partOf(result).smallestErase().size) +
                          " subsectors erased, "
                    : std::string()) +
               std::to_string(report.sectorsWithoutErase) + " written without an erase, " +
               std::to_string(report.sectorsUnchanged) + " already equal; " +
               std::to_string(report.pagesProgrammed) + " pages written" +
               (report.bytesPreserved != 0 ? "; " + std::to_string(report.bytesPreserved) +
                                                 " bytes around the image kept as they were)"
                                           : std::string(")"));
    case Command::Verify:
        return "the flash holds the image's " + std::to_string(image::dataBytes(*job.image)) +
               " bytes at " + image::hexAddress(job.image->address);
    case Command::Read:
        return "read " + std::to_string(result.data.size()) + " bytes";
    // The end named is the last byte erased, not the one after it: offset 0x1000 with length
    // 0x1000 ends at 0x1FFF. The sum is made in 64 bits so that a range reaching the top of a
    // 32-bit address space does not wrap. The length must be at least 1.
    case Command::Erase:
        return job.chip ? std::string("erased the whole flash")
                        : "erased " +
                              sectorsText(
                                  flash::unitsCovering(*job.length, partOf(result).sector().size)) +
                              " from " + image::hexAddress(job.offset) + " to " +
                              image::hexAddress(std::uint64_t{job.offset} + *job.length - 1);
    default:
        return {};
    }
}

} // namespace

// Only these three fields are written; the phases, report and device stay as the run left them,
// for the summary table to read.
void conclude(RunResult& result, RunStatus runStatus, int status, std::string message) {
    result.runStatus = runStatus;
    result.status = engineStatus(status);
    result.message = std::move(message);
}

// The reasons "a" and "b" give "a; b", and an empty list gives an empty text. The separator
// depends on the text so far, so nothing is put before the first reason.
std::string joinedText(const std::vector<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons)
        text += (text.empty() ? "" : "; ") + reason;
    return text;
}

std::string channelText(const DeviceRecord& device) {
    return "entry " + std::to_string(device.entry) + " (channel " + std::string(1, device.channel) +
           ", serial " + device.serial + ")";
}

// A difference and a stop are picked out first because each has a RunStatus of its own; any other
// status but 0 counts as a device failure. The message is complete before conclude changes the
// result it was built from.
void concludeJob(const FlashJob& job, int status, RunResult& result) {
    if (status == 0) {
        conclude(result, RunStatus::Done, 0, successText(job, result));
    } else if (status == morvatConfig::IMAGE_DIFFERS) {
        // Six digits at least, and eight for an address above 0xFFFFFF: with the prefix and the
        // terminator that is 11 characters at most, which fits.
        char where[16];
        std::snprintf(where, sizeof where, "0x%06X", result.report.firstDifference);
        conclude(result, RunStatus::FlashDiffers, status,
                 "the flash differs from the image: first difference at " + std::string(where) +
                     ", " + std::to_string(result.report.differingBytes) + " bytes differ");
    } else if (status == morvatConfig::STOPPED) {
        conclude(result, RunStatus::Interrupted, status, interruptionText(job, result));
    } else {
        // The text names the command, the phase and the cause, ending for instance in "failed
        // during erase: FT_IO_ERROR".
        conclude(result, RunStatus::Device, status,
                 std::string(commandName(job.command)) + " failed during " + phaseName(result) +
                     ": " + statusText(status));
    }
}

// The %g form drops trailing zeros, so 30.0 reads "30 MHz" and 7.5 reads "7.5 MHz".
std::string clockText(double megahertz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g MHz", megahertz);
    return text;
}

std::string flashText(const flash::Identity& identity) {
    const std::string bytes = flash::identificationText(identity);
    return identity.part.empty() ? bytes : identity.part + " (" + bytes + ")";
}

// An identity without facts can still carry a size, with 0 meaning that it is not known either.
std::string geometryText(const flash::Identity& identity) {
    if (!identity.facts)
        return (identity.size != 0 ? flash::sizeText(identity.size) : "size not known") +
               std::string(", sector size not known");
    const flash::Part& part = *identity.facts;
    // Subsectors are named only when the part can erase less than a sector at a time.
    const std::uint32_t smallest = part.smallestErase().size;
    return flash::sizeText(part.size) + ", " + flash::sizeText(part.sector().size) + " sectors" +
           (smallest < part.sector().size ? ", " + flash::sizeText(smallest) + " subsectors"
                                          : std::string()) +
           ", " + std::to_string(part.pageSize) + "-byte pages";
}

std::string addressModeText(const flash::Part& part, const flash::RegisterValues& registers) {
    // Three cases: in 4-byte mode, in 3-byte mode, or no value. The last adds nothing to the text,
    // so that an unread bit does not pass for 3-byte mode.
    const std::optional<bool> found = registers.bit(part.fourByteMode);
    const std::string mode = !found   ? std::string()
                             : *found ? "; found in 4-byte mode, left so"
                                      : "; the part is in 3-byte mode";
    switch (part.fourByte) {
    case flash::FourByteAccess::Dedicated:
        return "4 bytes through the part's 4-byte opcodes" + mode;
    case flash::FourByteAccess::EnterLeave:
        // Without a value the mode is described as entered and left, the same as for a part found
        // in 3-byte mode.
        return found.value_or(false) ? "4 bytes" + mode
                                     : "4 bytes, the mode entered for each run and left after it";
    default:
        return "3 bytes";
    }
}

std::string quadEnableText(const flash::Part& part, const flash::RegisterValues& registers) {
    const flash::RegisterBit& bit = part.quadEnable;
    if (!bit.exists())
        return "none on this part";
    const std::optional<bool> on = registers.bit(bit);
    unsigned number = 0;
    // Counts up to the lowest set bit of the mask: 0x02 gives 1 and 0x40 gives 6. The loop stops
    // only at a set bit, so the mask must not be 0.
    while ((bit.mask >> number & 1) == 0)
        ++number;
    // An opcode of 0x05 with bit 6 reads "05h bit 6", and the whole text then "set (05h bit 6)".
    const std::string where = flash::formatted("%02Xh bit %u", bit.readOpcode, number);
    return (!on ? "not read" : *on ? "set" : "clear") + (" (" + where + ")");
}

// The table is tried first, so a code in the switch is reached only if it lies outside 0 to 19. An
// image difference has no text here, as concludeJob words it itself, and a code unknown to both is
// given as its number.
std::string statusText(int status) {
    if (status >= 0 && status < static_cast<int>(std::size(STATUS_NAMES)))
        return STATUS_NAMES[status];
    switch (status) {
    case cd2xx::TIMED_OUT:
        return "timed out, the device did not answer";
    case morvatConfig::IMAGE_TOO_LARGE:
        return "the image is larger than the flash";
    case morvatConfig::STOPPED:
        return "stopped";
    default:
        return "status " + std::to_string(status);
    }
}
