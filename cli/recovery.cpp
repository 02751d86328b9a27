/*
 * Deals with what an unfinished earlier run left in its journal before the present command changes
 * the flash. The entry is announced and its protection compared with the registers; then the
 * command decides: erase is turned away, program and recover write the bytes and after them the
 * protection, and other commands go on with the journal untouched. The entry is settled only once
 * both are back, so a failure on the way leaves it for another attempt. At the other end of a run,
 * the outcome's message is extended when kept bytes may be missing from the flash.
 */
#include "recovery.h"

#include "run_status.h"
#include "flash_guards.h"
#include "flash_identity.h"
#include "outcome_text.h"
#include "part_facts.h"

namespace {

// The journal's bytes as an image: only its spans are written, whatever else the sectors hold.
struct KeptImage {
    // placement.bytes points into this vector. A move of the struct keeps that pointer good,
    // because the buffer moves along; a copy would still point into the original.
    std::vector<std::uint8_t> bytes;
    flash::Placement placement;
};

KeptImage keptImage(const journal::Entry& entry) {
    KeptImage image;
    // Needs at least one span, and the spans in address order: the first gives the image's start,
    // the last its end.
    const std::uint32_t first = entry.kept.front().address;
    // Gaps are filled with FFh, the value of erased flash, and belong to no extent. Spans of 100h
    // bytes at 1000h and 1F00h give an image of 1000h bytes, of which the extents cover 200h.
    image.bytes.assign(entry.kept.back().end() - first, 0xFF);
    image.placement.address = first;
    for (const journal::KeptSpan& span : entry.kept) {
        std::copy(span.bytes.begin(), span.bytes.end(),
                  image.bytes.begin() + (span.address - first));
        image.placement.extents.push_back(
            {span.address, static_cast<std::uint32_t>(span.bytes.size())});
    }
    // Taken once the vector has its final size, since a later resize could move its storage.
    image.placement.bytes = image.bytes.data();
    image.placement.length = static_cast<std::uint32_t>(image.bytes.size());
    return image;
}

std::string leftText(const RunJournal& journal, const flash::Identity& identity) {
    // Callers must have checked that there is a left entry.
    const journal::Entry& left = *journal.left();
    return "a " + left.command + " run on module " + left.module + " that did not finish (" +
           left.written + ") left its recovery journal " + journal.path() + ": " +
           journalContentText(left, identity);
}

// Said when the registers hold another protection than the one the journal puts back.
void tellProtection(flash::Protocol& protocol, const journal::Entry& left, RunObserver& observer,
                    RunResult& result) {
    // Read into a result of its own: a failed read here costs only this notice and must not
    // conclude the real run.
    RunResult reading;
    reading.identity = result.identity;
    // Without a protection in the journal the registers are not read at all.
    if (!left.protection || !readRegisters(protocol, reading))
        return;
    const flash::Identity& identity = *result.identity;
    const flash::RegisterValues& earlier = left.protection->before;
    const std::string now = flash::protectionText(*reading.statusRegister, identity);
    const std::string was =
        flash::protectionText(flash::decodeRegisters(earlier, identity), identity);
    // The wordings are compared, not the raw registers, so a difference the text doesn't show
    // raises no notice.
    if (now == was)
        return;
    const std::string line = "the write protection is " + now + ", not " + was +
                             " as before that run: tavikflash recover puts it back (or " +
                             protectCommandFor(earlier, identity) + ")";
    observer.notice(line);
    result.notices.push_back(line);
}

// Writes the journal's bytes and protection back and checks them: false with the outcome set.
bool putBack(flash::Protocol& protocol, RunJournal& journal, RunResult& result) {
    const journal::Entry& left = *journal.left();
    if (!left.kept.empty()) {
        const KeptImage image = keptImage(left);
        const int status = protocol.program(image.placement, {}, result.report);
        if (status != 0) {
            // The failure is worded as a program job's, whatever command is running, because
            // programming is what failed.
            FlashJob writing;
            writing.command = Command::Program;
            concludeJob(writing, status, result);
            result.message = "the journal's bytes could not be put back: " + result.message;
            return false;
        }
    }
    // The protection goes back last: a protected area takes no erase or programming, so the bytes
    // have to be in place first.
    if (left.protection && !restoreProtection(protocol, *left.protection, result))
        return false;
    // Cleared so that the figures of putting back don't mix with those of the run's own job.
    result.report = {};
    return true;
}

} // namespace

bool settleLeftJournal(flash::Protocol& protocol, const FlashJob& job, RunJournal& journal,
                       RunObserver& observer, RunResult& result) {
    const flash::Identity& identity = *result.identity;
    if (!journal.left()) {
        // Only recover ends here for want of an entry: done when there is simply none, a usage
        // outcome when the journal has a problem to tell.
        if (job.command == Command::Recover)
            conclude(result, journal.problem().empty() ? RunStatus::Done : RunStatus::Usage, 0,
                     journal.problem().empty() ? "no recovery journal for this module (" +
                                                     journal.path() + "): nothing to put back"
                                               : journal.problem());
        return job.command != Command::Recover;
    }
    const std::string found = leftText(journal, identity);
    observer.notice(found);
    result.notices.push_back(found);
    tellProtection(protocol, *journal.left(), observer, result);
    if (job.command == Command::Erase) {
        conclude(result, RunStatus::Usage, 0,
                 "the recovery journal is not settled: tavikflash recover puts it back first; "
                 "nothing was changed");
        return false;
    }
    if (job.command != Command::Recover && job.command != Command::Program)
        return true;
    // An entry that holds only a protection passes, since putting it back programs no bytes.
    if (job.dialogProtocol && !journal.left()->kept.empty()) {
        conclude(result, RunStatus::Usage, 0,
                 "the dialog's protocol writes whole images from address 0 only: tavikflash "
                 "recover puts the journal's bytes back first; nothing was changed");
        return false;
    }
    // Worded now because settleLeft() drops the entry that left() gives, and the text is still
    // needed after it.
    const std::string content = journalContentText(*journal.left(), identity);
    if (job.command == Command::Program)
        observer.notice("putting it back first");
    if (!putBack(protocol, journal, result))
        return false;
    // Only reached when everything is back; settling earlier would give up the recovery copy while
    // it could still be needed.
    journal.settleLeft();
    const std::string done = "put back and checked: " + content;
    if (job.command == Command::Recover) {
        conclude(result, RunStatus::Done, 0, done);
        return false;
    }
    observer.notice(done);
    result.notices.push_back(done);
    return true;
}

// Appends to the message already there, so it has to be called after the run's outcome is
// concluded.
void tellKeptBytes(const RunJournal& journal, RunResult& result) {
    const std::vector<flash::Extent>& lost = result.report.keptNotRestored;
    if (lost.empty())
        return;
    // An erase cut short, or one whose end the run never saw, may have taken any of them.
    result.message += "; the " + keptRangesText(lost) +
                      " kept around the image are not known to be in the flash (the run ended "
                      "while their sector was erased and not yet programmed back): " +
                      (journal.problem().empty()
                           ? "the recovery journal " + journal.path() +
                                 " holds them, and tavikflash recover (or the next program of this "
                                 "module) puts them back"
                           : "no recovery journal could be kept (" + journal.problem() +
                                 "), so their old contents are gone");
}
