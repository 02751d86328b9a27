/*
 * Keeps on disk what would have to be put back if the run were cut short: bytes from around the
 * image and a protection that was lifted. Two entries live side by side, the one found at the
 * start and the one this run builds, and the found one has precedence until it is settled. State
 * changes after construction end in update(), which saves the entry in force or removes the file
 * when that is empty. Failing to record something new gives a warning and doesn't stop the run.
 */
#include "run_journal.h"

#include "flash_identity.h"
#include "hex_text.h"
#include "multiboot.h"
#include "platform.h"

namespace {

// NOT_A_JOURNAL is the journal's own code, so it is sorted out before the rest are worded as
// platform errors.
std::string errorText(const std::string& path, int error) {
    return path + ": " +
           (error == journal::NOT_A_JOURNAL ? std::string("holds no journal this tool can read")
                                            : platform::errorText(error));
}

std::vector<flash::Extent> extentsOf(const journal::Entry& entry) {
    std::vector<flash::Extent> spans;
    for (const journal::KeptSpan& span : entry.kept)
        spans.push_back({span.address, static_cast<std::uint32_t>(span.bytes.size())});
    return spans;
}

std::string protectionValueText(const flash::RegisterValues& registers,
                                const flash::Identity& identity) {
    return flash::protectionText(flash::decodeRegisters(registers, identity), identity) + " (" +
           flash::registersText(registers) + ")";
}

// "8M", "64K": a size as the command line takes it.
std::string sizeArgument(std::uint32_t bytes) {
    constexpr std::uint32_t MIB = 1u << 20;
    // Exact for multiples of 1 KiB: 8388608 gives "8M", while 1572864 is no whole number of MiB
    // and gives "1536K".
    return bytes % MIB == 0 ? std::to_string(bytes / MIB) + "M" : std::to_string(bytes >> 10) + "K";
}

} // namespace

RunJournal::RunJournal(const std::string& module, Command command, RunObserver& observer)
    : observer(observer) {
    const std::string folder = journal::folder();
    if (folder.empty()) {
        // file stays empty, which makes update() return false from now on, and this text remains
        // as the reason its warnings give.
        error = "no folder for a recovery journal: neither XDG_STATE_HOME nor HOME is set";
        return;
    }
    file = journal::pathFor(folder, module);
    entry.module = module;
    entry.command = commandName(command);
    journal::Entry found;
    const int status = journal::load(file, found);
    if (status == 0)
        earlier = std::move(found);
    else if (!platform::isMissingFile(status)) {
        // Not overwritten: whatever it holds may still be someone's only copy.
        error = "the recovery journal " + errorText(file, status) + ", left as it is";
        observer.notice("warning: " + error);
        // With no path, update() can neither overwrite nor remove that file for the rest of the
        // run.
        file.clear();
    }
}

void RunJournal::beforeErase(const std::vector<flash::Extent>& kept, const std::uint8_t* flash) {
    // Has to be on disk before the erase starts, because afterwards the flash no longer holds
    // these bytes.
    entry.kept = journal::keptSpans(kept, flash);
    if (!update())
        observer.notice("warning: no recovery journal could be kept (" + error +
                        "): should the run end before the flash holds them again, the " +
                        keptRangesText(kept) + " kept around the image are lost");
}

void RunJournal::stopWaits(const flash::Extent& erased) {
    // end() is one past the last byte, hence the minus one: 1000h bytes at 2000h end at 2FFFh.
    observer.notice("stopping once " + image::hexAddress(erased.address) + "-" +
                    image::hexAddress(erased.end() - 1) +
                    " holds its kept bytes again (one sector's erase and programming)");
}

void RunJournal::restored() {
    // Only the bytes are dropped. A protection still lifted stays in the entry and keeps the file
    // in place.
    entry.kept.clear();
    update();
}

void RunJournal::protectionLifted(const journal::LiftedProtection& protection,
                                  const flash::Identity& identity) {
    // Also keeps the values from before the change, from which the warning builds the command to
    // set them by hand.
    entry.protection = protection;
    if (!update())
        observer.notice("warning: no recovery journal could be kept (" + error +
                        "): should the run end before the write protection is back, set it "
                        "again with " +
                        protectCommandFor(protection.before, identity));
}

void RunJournal::protectionRestored() {
    entry.protection.reset();
    update();
}

void RunJournal::settleLeft() {
    // update() now turns to this run's own entry, and removes the file if that is still empty.
    earlier.reset();
    update();
}

void RunJournal::dropLeftProtection() {
    if (!earlier)
        return;
    // Bytes the earlier run kept survive this: the entry goes only when nothing else is left in
    // it.
    earlier->protection.reset();
    if (earlier->empty())
        earlier.reset();
    update();
}

bool RunJournal::update() {
    if (file.empty())
        return false;
    // An earlier run's journal, not yet settled, stays what the file holds: this run changes the
    // flash only once it is settled.
    const journal::Entry& held = earlier ? *earlier : entry;
    // Nothing to put back is expressed by having no file, so an empty entry is removed rather than
    // saved.
    const int status = held.empty() ? journal::remove(file) : journal::save(file, held);
    if (status == 0) {
        // A success wipes out an earlier failure, so error tells of the latest attempt only.
        error.clear();
        return true;
    }
    error = errorText(file, status);
    return false;
}

std::string keptRangesText(const std::vector<flash::Extent>& spans) {
    // Wider than the 32-bit lengths it adds up. Two spans of 100h bytes begin the text with "512
    // bytes at", followed by both ranges.
    std::uint64_t total = 0;
    std::string ranges;
    for (const flash::Extent& span : spans) {
        total += span.length;
        ranges += (ranges.empty() ? "" : ", ") + image::hexAddress(span.address) + "-" +
                  image::hexAddress(span.end() - 1);
    }
    return std::to_string(total) + " bytes at " + ranges;
}

// Gives an empty text for an entry with neither bytes nor protection; with both, they are joined
// by "and".
std::string journalContentText(const journal::Entry& entry, const flash::Identity& identity) {
    std::string text;
    if (!entry.kept.empty())
        text = "the " + keptRangesText(extentsOf(entry)) + " it kept around its image";
    if (entry.protection)
        text += (text.empty() ? "" : " and ") + std::string("the write protection to put back, ") +
                protectionValueText(entry.protection->before, identity);
    return text;
}

std::string protectCommandFor(const flash::RegisterValues& registers,
                              const flash::Identity& identity) {
    const flash::StatusRegister status = flash::decodeRegisters(registers, identity);
    const flash::ProtectedRange range = flash::protectedRange(status, identity);
    // No protected range means that the earlier state was unprotected, which --clear asks for, not
    // a size of zero.
    if (range.length == 0)
        return "tavikflash protect --clear";
    // The lower 8 MiB protected gives "tavikflash protect --lower 8M".
    return std::string("tavikflash protect ") + (status.protectsBottom ? "--lower " : "--upper ") +
           sizeArgument(range.length);
}
