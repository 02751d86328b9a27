#include "flash_guards.h"

#include "exit_status.h"
#include "flash_identity.h"
#include "flash_text.h"
#include "outcome_text.h"

#include <algorithm>

namespace {

// Enough for the packets before the first frame data: sync word, WBSTAR, IPROG, IDCODE.
constexpr std::uint32_t LAYOUT_READ = 4096;
constexpr std::uint8_t SETTABLE_BITS = 0xFC; // the status register's non-volatile bits

bool changesFlash(const FlashJob& job) {
    return job.command == Command::Program || job.command == Command::Erase;
}

int readImageStart(flash::Protocol& protocol, std::uint32_t address, std::uint32_t flashSize,
                   image::BitstreamInfo& info) {
    std::vector<std::uint8_t> bytes(std::min(LAYOUT_READ, flashSize - address));
    const int status =
        protocol.read(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (status == 0)
        info = image::readBitstream(bytes.data(), bytes.size());
    return status;
}

// The flash addresses a run would erase or program, in whole sectors.
std::pair<std::uint64_t, std::uint64_t> sectorsTouched(std::uint64_t from, std::uint64_t to) {
    return {from / flash::SECTOR_SIZE * flash::SECTOR_SIZE,
            (to + flash::SECTOR_SIZE - 1) / flash::SECTOR_SIZE * flash::SECTOR_SIZE};
}

bool touchesProtection(const FlashJob& job, const flash::ProtectedRange& range,
                       std::uint32_t flashSize) {
    if (job.command == Command::Erase)
        return job.chip ? range.length != 0
                        : range.overlaps(job.offset, std::uint64_t{job.offset} + *job.length);
    for (const image::Segment& segment : job.image->segments) {
        const auto [from, to] = sectorsTouched(segment.address, segment.end());
        if (range.overlaps(from, std::min<std::uint64_t>(to, flashSize)))
            return true;
    }
    return false;
}

std::string sizesText(const std::vector<std::uint32_t>& sizes) {
    std::string text;
    for (const std::uint32_t size : sizes)
        text += (text.empty() ? "" : ", ") + flash::sizeText(size);
    return text;
}

std::string rangeText(const flash::StatusRegister& status, const flash::Identity& identity) {
    const flash::ProtectedRange range = flash::protectedRange(status, identity);
    return flash::protectionText(status, identity) + ", " + image::hexAddress(range.address) +
           " to " + image::hexAddress(range.end() - 1);
}

} // namespace

bool writeStatusChecked(flash::Protocol& protocol, std::uint8_t value, RunResult& result) {
    int status = protocol.writeStatusRegister(value);
    std::uint8_t now = 0;
    if (status == 0)
        status = protocol.readStatusRegister(now);
    if (status != 0) {
        conclude(result, EXIT_DEVICE, status,
                 "the status register could not be written: " + statusText(status));
        return false;
    }
    result.statusRegister = flash::decodeStatusRegister(now);
    if ((now & SETTABLE_BITS) == (value & SETTABLE_BITS))
        return true;
    char text[96];
    std::snprintf(text, sizeof text, "the status register holds 0x%02X after 0x%02X was written%s",
                  now, value, (now & 0x80) != 0 ? " (locked: write disable set and W# low)" : "");
    conclude(result, EXIT_DEVICE, 0, text);
    return false;
}

namespace {

bool readStatus(flash::Protocol& protocol, RunResult& result, std::uint8_t& value) {
    const int status = protocol.readStatusRegister(value);
    if (status == 0) {
        result.statusRegister = flash::decodeStatusRegister(value);
        return true;
    }
    conclude(result, EXIT_DEVICE, status,
             "the status register could not be read: " + statusText(status));
    return false;
}

std::optional<std::uint8_t> wantedStatus(const FlashJob& job, std::uint8_t current,
                                         const flash::Identity& identity, RunResult& result) {
    if (job.protection.clear)
        return flash::statusUnprotected(current);
    const std::optional<std::uint8_t> value =
        flash::statusProtecting(*job.protection.size, job.protection.top, current, identity);
    if (value)
        return value;
    const std::vector<std::uint32_t> sizes = flash::protectableSizes(identity);
    conclude(result, EXIT_USAGE, 0,
             sizes.empty() ? "the tool does not know the protection bits of " +
                                 flashText(identity) + "; only --clear goes with it"
                           : std::string(job.protection.top ? "--upper " : "--lower ") +
                                 std::to_string(*job.protection.size) + " (" +
                                 image::hexAddress(*job.protection.size) +
                                 ") is not a size the protection bits can protect; possible: " +
                                 sizesText(sizes));
    return std::nullopt;
}

} // namespace

int readLayout(flash::Protocol& protocol, std::uint32_t flashSize, image::FlashLayout& layout) {
    layout.flashSize = flashSize;
    int status = readImageStart(protocol, 0, flashSize, layout.atZero);
    layout.nextAddress = image::nextImageAddress(layout.atZero);
    if (status != 0 || !layout.nextAddress || *layout.nextAddress >= flashSize)
        return status;
    image::BitstreamInfo next;
    status = readImageStart(protocol, *layout.nextAddress, flashSize, next);
    if (status == 0)
        layout.next = next;
    return status;
}

bool protectFlash(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    std::uint8_t current = 0;
    if (!readStatus(protocol, result, current))
        return false;
    if (!job.protection.changes())
        return true;
    const std::optional<std::uint8_t> wanted = wantedStatus(job, current, *result.identity, result);
    return wanted && writeStatusChecked(protocol, *wanted, result);
}

bool layoutAllows(flash::Protocol& protocol, const FlashJob& job, RunResult& result) {
    if (job.command != Command::Program || !image::needsFlashLayout(*job.image))
        return true;
    image::FlashLayout layout;
    const int status = readLayout(protocol, result.identity->size, layout);
    if (status != 0) {
        conclude(result, EXIT_DEVICE, status,
                 "the image at address 0 could not be read: " + statusText(status));
        return false;
    }
    const std::vector<std::string> conflicts = image::flashLayoutConflicts(layout, *job.image);
    if (conflicts.empty() || job.force) {
        result.warnings = conflicts;
        return true;
    }
    conclude(result, EXIT_USAGE, 0,
             joinedText(conflicts) + ": nothing was changed (--force writes it all the same)");
    return false;
}

ProtectionGuard::ProtectionGuard(flash::Protocol& protocol, const FlashJob& job, RunResult& result,
                                 RunJournal& journal)
    : protocol(protocol), result(result), journal(journal) {
    if (!changesFlash(job)) {
        allowed = true;
        return;
    }
    std::uint8_t current = 0;
    if (!readStatus(protocol, result, current))
        return;
    const flash::Identity& identity = *result.identity;
    const flash::ProtectedRange range = flash::protectedRange(*result.statusRegister, identity);
    if (!touchesProtection(job, range, identity.size)) {
        allowed = true;
        return;
    }
    if (!job.unprotect) {
        conclude(result, EXIT_USAGE, 0,
                 "write-protected: " + rangeText(*result.statusRegister, identity) +
                     "; nothing was changed (--unprotect lifts it for the run and puts it back, "
                     "tavikflash protect --clear removes it)");
        return;
    }
    earlier = current;
    journal.protectionLifted(current, identity);
    allowed = writeStatusChecked(protocol, flash::statusUnprotected(current), result);
}

void ProtectionGuard::restore() {
    if (!earlier)
        return;
    const std::uint8_t value = *earlier;
    earlier.reset();
    RunResult restoring;
    restoring.identity = result.identity;
    if (writeStatusChecked(protocol, value, restoring)) {
        result.statusRegister = restoring.statusRegister;
        journal.protectionRestored();
        return;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", value);
    conclude(result, EXIT_DEVICE, restoring.status,
             result.message + "; the write protection could not be put back: " + restoring.message +
                 ": set it again with " + protectCommandFor(value, *result.identity) +
                 " (status register " + hex + ")" +
                 (journal.problem().empty() ? " or tavikflash recover, which the journal " +
                                                  journal.path() + " tells what to put back"
                                            : std::string()));
}
