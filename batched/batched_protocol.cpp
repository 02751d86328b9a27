/*
 * Drives a SPI flash with command buffers sent over link_, which supplies the part, its geometry,
 * the clock and the time limits. An int result is 0 on success. A program run reads what it needs
 * of the sectors the image touches, builds their wanted contents in memory, plans each sector,
 * erases and programs accordingly, then reads the written sectors back. The run's two memory
 * copies are indexed by flash address, so one span addresses the flash and both copies alike.
 * Short queries share one send-and-answer path, and erases share a start that confirms the flash
 * is busy.
 */
#include "batched_protocol.h"

#include "flash_text.h"
#include "image_compare.h"
#include "kept_rewrites.h"
#include "page_pipeline.h"
#include "sfdp.h"
#include "streamed_read.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace batched {

using flash::formatted;
using flash::PhaseMeter;
using flash::SectorAction;
using flash::Span;

namespace {

// Erase polls wait this long inside their buffer: a sector erase takes a tenth of a second or
// more, so the wait costs a few percent at most and spares most of the polls.
constexpr double ERASE_POLL_IDLE_NS = 2e6;
// A status write takes about a millisecond.
constexpr double STATUS_WRITE_POLL_IDLE_NS = 2e5;
// The part needs tens of microseconds after reset memory (not confirmed): a safe margin.
constexpr double RESET_RECOVERY_NS = 1e6;

// Summed in 64 bits, so that many 32-bit lengths cannot wrap the total; an empty list gives 0,
// which is a valid phase size for a run with nothing to do.
std::uint64_t totalLength(const std::vector<Span>& spans) {
    std::uint64_t total = 0;
    for (const Span& span : spans)
        total += span.length;
    return total;
}

void countSectors(const std::vector<flash::SectorPlan>& plan, flash::RunReport& report) {
    for (const flash::SectorPlan& sector : plan) {
        // An unchanged sector is not read again after the run, so its bytes count as verified on
        // the strength of the first comparison. Sectors due for an erase are not counted here but
        // as each erase completes.
        if (sector.action == SectorAction::Unchanged) {
            ++report.sectorsUnchanged;
            report.bytesVerified += sector.span.length;
        } else if (sector.action == SectorAction::ProgramOnly) {
            ++report.sectorsWithoutErase;
        }
    }
}

// Compares the read-back with the image over span; the bytes found equal count as verified.
void compareSpan(const std::uint8_t* image, const std::uint8_t* readBack, const Span& span,
                 flash::RunReport& report) {
    const flash::Comparison comparison =
        flash::compareImage(image, readBack, span.address, span.length);
    // With 3 bytes differing in a span of 4096, 4093 are added; the 3 go into the report through
    // recordDifferences.
    report.bytesVerified += span.length - comparison.differingBytes;
    flash::recordDifferences(comparison, report);
}

std::vector<Span> extentSpans(const flash::Placement& image) {
    std::vector<Span> spans;
    for (const flash::Extent& extent : image.extents)
        spans.push_back({extent.address, extent.length});
    return spans;
}

// The sectors the image's extents touch, adjacent ones joined.
std::vector<Span> sectorRuns(const flash::Placement& image, std::uint32_t sectorSize) {
    // Relies on extents in ascending address order: a joined run takes its new end from the latest
    // extent, so one lying further back would cut the run short.
    std::vector<Span> runs;
    for (const flash::Extent& extent : image.extents) {
        // An empty extent writes nothing, so it must not draw a sector into the erase and compare
        // work.
        if (extent.length == 0)
            continue;
        // With 4096-byte sectors, an extent from 0x1800 to 0x2100 gives 0x1000 to 0x3000. A
        // following one from 0x2800 to 0x2900 starts at sector 0x2000, not beyond the run's end,
        // and joins it instead of listing that sector twice.
        const auto [first, last] = flash::sectorBounds(extent.address, extent.end(), sectorSize);
        if (!runs.empty() && runs.back().end() >= first)
            runs.back().length = static_cast<std::uint32_t>(last - runs.back().address);
        else
            runs.push_back(
                {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last - first)});
    }
    return runs;
}

// The stretches of runs that no span of inside covers; both in address order.
std::vector<Span> outside(const std::vector<Span>& runs, const std::vector<Span>& inside) {
    // One sweep over both lists: next is not reset between runs, so a span of inside must not
    // reach from one run into another. Extents meet this, since sectorRuns puts all sectors of an
    // extent into a single run. For the run 0x1000 to 0x3000 and the extent 0x1800 to 0x2100 the
    // gaps are 0x1000 to 0x1800 and 0x2100 to 0x3000.
    std::vector<Span> gaps;
    std::size_t next = 0;
    for (const Span& run : runs) {
        std::uint32_t at = run.address;
        for (; next < inside.size() && inside[next].address < run.end(); ++next) {
            if (inside[next].address > at)
                gaps.push_back({at, inside[next].address - at});
            // The maximum keeps the position from moving back when a span ends before it, as one
            // lying ahead of the run does.
            at = std::max(at, inside[next].end());
        }
        if (at < run.end())
            gaps.push_back({at, run.end() - at});
    }
    return gaps;
}

} // namespace

BatchedProtocol::BatchedProtocol(flash::Link& link) : link_(link, link) {}

void BatchedProtocol::usePart(const flash::Part& part, bool foundInFourByteMode) {
    link_.usePart(part, foundInFourByteMode);
}

std::vector<double> BatchedProtocol::possibleClocks() {
    std::vector<double> megahertz;
    for (const ClockSetting& setting : clockSettings())
        megahertz.push_back(setting.megahertz);
    return megahertz;
}

int BatchedProtocol::setClock(double megahertz) {
    const ClockSetting* setting = findClock(megahertz);
    if (setting == nullptr)
        return flash::status::INVALID_PARAMETER;
    CommandBuffer buffer = link_.continuation();
    buffer.clockRate(setting->divideBy5, setting->divisor);
    const int status = link_.send(buffer);
    // The new setting is recorded only after the send succeeded, because idle times are worked out
    // from link_.clock() and have to match what the channel was told.
    if (status == 0)
        link_.useClock(*setting);
    return status;
}

// Taking 64-bit arguments keeps the sum from wrapping: 0xFFFFFF00 plus 0x200 is 0x100000100 and is
// refused, where 32 bits would give 0x100 and pass. A range ending exactly at the flash's size is
// accepted.
bool BatchedProtocol::withinFlash(std::uint64_t address, std::uint64_t length) {
    if (address + length <= link_.part().size)
        return true;
    link_.reportFailure(formatted("%llu bytes from address 0x%llx go beyond the flash's %s.",
                                  static_cast<unsigned long long>(length),
                                  static_cast<unsigned long long>(address),
                                  flash::sizeText(link_.part().size).c_str()));
    return false;
}

// Leftover answers are dropped first, since they would otherwise be taken for the start of this
// one. The immediate send makes the chip return a short answer without waiting for its latency
// timer. The caller's answer buffer must hold as many bytes as frame asks for.
template <typename Frame> int BatchedProtocol::query(Frame frame, std::uint8_t* answer) {
    link_.discardStaleAnswers();
    CommandBuffer buffer = link_.newBuffer();
    frame(buffer);
    buffer.sendImmediate();
    return link_.exchange(buffer, answer);
}

int BatchedProtocol::readIdentification(std::uint8_t (&id)[flash::JEDEC_ID_LENGTH]) {
    return readRegister(flash::READ_ID, id, flash::JEDEC_ID_LENGTH);
}

int BatchedProtocol::readStatusRegister(std::uint8_t& status) {
    return query([](CommandBuffer& buffer) { buffer.statusFrame(); }, &status);
}

int BatchedProtocol::readRegister(std::uint8_t opcode, std::uint8_t* out, std::uint32_t length) {
    return query([&](CommandBuffer& buffer) { buffer.queryFrame(opcode, length); }, out);
}

int BatchedProtocol::readSfdp(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    return query(
        [&](CommandBuffer& buffer) {
            buffer.addressedQueryFrame(flash::READ_SFDP, address, length);
        },
        out);
}

int BatchedProtocol::writeStatusRegister(std::uint8_t value) {
    return writeRegister(flash::WRITE_STATUS, &value, 1);
}

// Write enable goes directly before the register write because the flash ignores a write without
// it and drops the permission after each one. Returning only after the wait matters too: a busy
// flash would ignore the next command.
int BatchedProtocol::writeRegister(std::uint8_t opcode, const std::uint8_t* bytes,
                                   std::uint32_t length) {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(flash::WRITE_ENABLE);
    buffer.dataFrame(opcode, bytes, length);
    int status = link_.send(buffer);
    std::uint8_t flashStatus = 0;
    if (status == 0)
        status = link_.waitUntilReady(link_.limits().statusWrite, STATUS_WRITE_POLL_IDLE_NS,
                                      flashStatus);
    return status;
}

// The flash accepts the reset only straight after its enable, so both frames share a buffer with
// nothing between them. The recovery time is part of the same buffer; at 30 MHz its 1 ms is about
// 30000 bit times.
int BatchedProtocol::resetFlash() {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(flash::RESET_ENABLE);
    buffer.opcodeFrame(flash::RESET_MEMORY);
    buffer.idleFor(RESET_RECOVERY_NS, link_.clock().bitNanoseconds());
    return link_.send(buffer);
}

// Here out receives the span's first byte at index 0. Callers holding a copy indexed by flash
// address must add span.address themselves.
int BatchedProtocol::readSpan(const Span& span, std::uint8_t* out, PhaseMeter& meter) {
    return StreamedRead(link_, span).into(out, meter);
}

int BatchedProtocol::changeAddressMode(std::uint8_t opcode) {
    CommandBuffer buffer = link_.newBuffer();
    if (link_.part().modeChangeNeedsWriteEnable)
        buffer.opcodeFrame(flash::WRITE_ENABLE);
    buffer.opcodeFrame(opcode);
    return link_.send(buffer);
}

template <typename Body> int BatchedProtocol::inAddressMode(Body body) {
    if (!link_.commands().entersFourByteMode)
        return body();
    int status = changeAddressMode(link_.part().enter4);
    if (status == 0)
        status = body();
    // The leave command is sent even if entering failed, as the part may have changed mode anyway.
    // The earlier failure wins: a body that returned STOPPED stays STOPPED whatever leaving gives,
    // and a failed leave shows only when all before it succeeded.
    const int left = changeAddressMode(link_.part().leave4);
    return status != 0 ? status : left;
}

int BatchedProtocol::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    if (!withinFlash(address, length))
        return flash::status::INVALID_PARAMETER;
    return inAddressMode([&] {
        return flash::inPhase(link_.events(), "read", length, [&](PhaseMeter& meter) {
            return readSpan({address, length}, out, meter);
        });
    });
}

// The status read follows the erase frame in the same buffer, so it samples the flash right after
// the command. The address serves the failure message alone; frame has to carry its own.
template <typename Frame> int BatchedProtocol::startErase(Frame frame, std::uint32_t address) {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(flash::WRITE_ENABLE);
    frame(buffer);
    buffer.statusFrame();
    buffer.sendImmediate();
    std::uint8_t flashStatus = 0;
    const int status = link_.exchange(buffer, &flashStatus);
    if (status != 0)
        return status;
    // An erase the flash did not accept leaves it ready, and the later wait would then end at once
    // and pass for a finished erase. Not being busy is therefore a failure here.
    if ((flashStatus & flash::STATUS_BUSY) == 0) {
        link_.reportFailure(
            formatted("The flash did not start the erase at address 0x%06x (status 0x%02x).",
                      address, flashStatus));
        return flash::status::OTHER_ERROR;
    }
    return 0;
}

// The command alone decides how much is erased; span.length is not sent, so the span must match
// the command's size and alignment.
int BatchedProtocol::eraseSpan(const flash::AddressedCommand& command, const Span& span) {
    int status = startErase(
        [&](CommandBuffer& buffer) { buffer.addressedFrame(command, span.address); }, span.address);
    std::uint8_t flashStatus = 0;
    if (status == 0)
        status = link_.waitUntilReady(link_.limits().sectorErase, ERASE_POLL_IDLE_NS, flashStatus);
    return status;
}

int BatchedProtocol::eraseSpans(const std::vector<Span>& spans,
                                const flash::AddressedCommand& command, std::uint32_t& count,
                                PhaseMeter& meter) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const int status = eraseSpan(command, spans[i]);
        if (status != 0)
            return status;
        ++count;
        // A stop is taken between erases, and one arriving with the last span is ignored because
        // nothing remains to be skipped. Of three spans, a stop during the second returns STOPPED
        // with two counted, while one during the third returns 0.
        if (!meter.advance(spans[i].length) && i + 1 < spans.size())
            return flash::status::STOPPED;
    }
    return 0;
}

int BatchedProtocol::eraseSectors(const std::vector<Span>& sectors, flash::RunReport& report,
                                  PhaseMeter& meter) {
    return eraseSpans(sectors, link_.commands().sectorErase, report.sectorsErased, meter);
}

int BatchedProtocol::erase(std::uint32_t address, std::uint32_t length) {
    if (!withinFlash(address, length))
        return flash::status::INVALID_PARAMETER;
    // Whole sectors are erased, so bytes beside the range go as well: with 4096-byte sectors,
    // 0x100 bytes at 0x1800 take all of 0x1000 to 0x1FFF.
    const std::vector<Span> sectors =
        flash::sectorsCovering(address, std::uint64_t{address} + length, link_.geometry());
    flash::RunReport report;
    return inAddressMode([&] {
        return flash::inPhase(
            link_.events(), "erase", totalLength(sectors),
            [&](PhaseMeter& meter) { return eraseSectors(sectors, report, meter); });
    });
}

// The chip erase frame carries no address, so the four-byte mode is not needed around it.
int BatchedProtocol::eraseChip() {
    const std::uint32_t size = link_.part().size;
    return flash::inPhase(link_.events(), "erase", size, [&](PhaseMeter& meter) {
        int status =
            startErase([](CommandBuffer& buffer) { buffer.opcodeFrame(flash::CHIP_ERASE); }, 0);
        std::uint8_t flashStatus = 0;
        if (status == 0)
            status = link_.waitUntilReady(link_.limits().chipErase, ERASE_POLL_IDLE_NS, flashStatus,
                                          true);
        // One command covers the whole chip, so progress moves in a single step at the end, and
        // the answer to a stop request no longer matters.
        if (status == 0)
            meter.advance(size);
        return status;
    });
}

int BatchedProtocol::compareSpans(const std::uint8_t* image, std::uint8_t* readBack,
                                  const std::vector<Span>& spans, flash::RunReport& report,
                                  PhaseMeter& meter) {
    // A difference does not end the loop, so the totals and the first differing address cover all
    // spans. A failed read does end it, leaving the counts of the spans already compared.
    for (const Span& span : spans) {
        const int status = readSpan(span, readBack + span.address, meter);
        if (status != 0)
            return status;
        report.bytesRead += span.length;
        compareSpan(image, readBack, span, report);
    }
    if (!report.differs)
        return 0;
    link_.reportFailure(
        formatted("The flash differs from the image in %llu bytes, the first at address 0x%06x.",
                  static_cast<unsigned long long>(report.differingBytes), report.firstDifference));
    return flash::status::IMAGE_DIFFERS;
}

int BatchedProtocol::startRun(const flash::Placement& image, std::uint64_t end,
                              flash::RunReport& report,
                              std::unique_ptr<std::uint8_t[]>& flashCopy) {
    // Cleared before the range check, so a refused run does not leave an earlier run's figures
    // behind; compareSpans also needs differs to start out false.
    report = {};
    if (!withinFlash(image.address, image.length))
        return flash::status::IMAGE_TOO_LARGE;
    // Only the pages at the image's addresses are ever touched, so the memory below stays unused.
    flashCopy.reset(new (std::nothrow) std::uint8_t[std::max<std::uint64_t>(end, 1)]);
    // The copy reaches from flash address 0 to end, not just over the image: 100 bytes at 0xF00000
    // need 15728740 bytes. Its contents are not initialised, so a byte may be used only after a
    // read has filled it.
    if (!flashCopy) {
        link_.reportFailure("Not enough memory for a copy of the flash.");
        return flash::status::INSUFFICIENT_RESOURCES;
    }
    return 0;
}

int BatchedProtocol::readSpans(const std::vector<Span>& spans, std::uint8_t* out,
                               PhaseMeter& meter) {
    for (const Span& span : spans) {
        const int status = readSpan(span, out + span.address, meter);
        if (status != 0)
            return status;
    }
    return 0;
}

int BatchedProtocol::verify(const flash::Placement& image, flash::RunReport& report) {
    return inAddressMode([&] { return verifyInMode(image, report); });
}

int BatchedProtocol::verifyInMode(const flash::Placement& image, flash::RunReport& report) {
    std::unique_ptr<std::uint8_t[]> readBack;
    int status = startRun(image, image.end(), report, readBack);
    std::unique_ptr<std::uint8_t[]> want;
    if (status == 0)
        status = wantedContents(image, image.end(), want);
    if (status != 0)
        return status;
    // Gaps between extents are neither read nor compared, as want holds no defined bytes there.
    const std::vector<Span> spans = extentSpans(image);
    return flash::inPhase(link_.events(), "verify", totalLength(spans), [&](PhaseMeter& meter) {
        return compareSpans(want.get(), readBack.get(), spans, report, meter);
    });
}

int BatchedProtocol::wantedContents(const flash::Placement& image, std::uint64_t end,
                                    std::unique_ptr<std::uint8_t[]>& want) {
    want.reset(new (std::nothrow) std::uint8_t[std::max<std::uint64_t>(end, 1)]);
    if (!want) {
        link_.reportFailure("Not enough memory for the flash's new contents.");
        return flash::status::INSUFFICIENT_RESOURCES;
    }
    // image.bytes begins at image.address, while want begins at flash address 0. For an image
    // placed at 0x1000, the extent at 0x1200 is copied from offset 0x200 to index 0x1200.
    for (const flash::Extent& extent : image.extents)
        std::memcpy(want.get() + extent.address, image.bytes + (extent.address - image.address),
                    extent.length);
    return 0;
}

int BatchedProtocol::program(const flash::Placement& image, const flash::ProgramOptions& options,
                             flash::RunReport& report) {
    return inAddressMode([&] { return programInMode(image, options, report); });
}

int BatchedProtocol::programInMode(const flash::Placement& image,
                                   const flash::ProgramOptions& options, flash::RunReport& report) {
    const flash::EraseGeometry& geometry = link_.geometry();
    const std::vector<Span> runs = sectorRuns(image, geometry.sectorSize);
    // The runs ascend, so the last one ends highest. The copies must reach that sector end rather
    // than the image's, because kept bytes behind the image are stored in them too.
    const std::uint64_t end = runs.empty() ? 0 : runs.back().end();
    std::unique_ptr<std::uint8_t[]> flashBytes;
    std::unique_ptr<std::uint8_t[]> want;
    int status = startRun(image, end, report, flashBytes);
    if (status == 0)
        status = wantedContents(image, end, want);
    if (status != 0)
        return status;
    flash::RunEvents& events = link_.events();
    // These are the bytes that share a sector with the image without belonging to it. They have to
    // be read before the first erase, which may destroy them on the flash.
    const std::vector<Span> kept = outside(runs, extentSpans(image));
    const std::vector<Span>& compared = options.full ? kept : runs;
    status = flash::inPhase(events, "compare", totalLength(compared), [&](PhaseMeter& meter) {
        return readSpans(compared, flashBytes.get(), meter);
    });
    if (status != 0)
        return status;
    report.bytesRead += totalLength(compared);
    // From here on want is defined for each byte of the runs, which planning, programming and the
    // final comparison depend on.
    for (const Span& span : kept)
        std::memcpy(want.get() + span.address, flashBytes.get() + span.address, span.length);

    // A full run has read just the kept bytes, so the rest of flashBytes is undefined and must not
    // be compared. Null tells the planning that the present contents are unknown.
    const std::uint8_t* held = options.full ? nullptr : flashBytes.get();
    std::vector<flash::SectorPlan> plan;
    // Planned run by run, because want has undefined bytes between runs. Appending in run order
    // keeps the plan in address order.
    for (const Span& run : runs) {
        const std::vector<flash::SectorPlan> part =
            flash::planSectors(want.get(), held, run, geometry);
        plan.insert(plan.end(), part.begin(), part.end());
    }
    countSectors(plan, report);

    const std::vector<Span> pages = flash::pagesToProgram(want.get(), held, plan, geometry);
    const flash::RewriteOrder order = flash::orderRewrite(plan, pages, kept, geometry);
    KeptRewrites keeping(order.keeping, flashBytes.get(), options.kept);
    flash::WrittenSectors programmed(plan, pages);
    status = rewrite(order, want.get(), report, keeping, programmed);
    if (status == 0) {
        // Sectors the plan leaves alone are skipped here. The read-back reuses flashBytes, so the
        // old contents are overwritten from this point.
        const std::vector<Span> written = flash::writtenRuns(plan);
        status = flash::inPhase(events, "verify", totalLength(written), [&](PhaseMeter& meter) {
            return compareSpans(want.get(), flashBytes.get(), written, report, meter);
        });
    }
    // Every byte of the image is on the flash: compared, or in a sector that already held it.
    if (status == 0)
        report.bytesVerified = totalLength(extentSpans(image));
    // Reached after failures and stops too, so that keeping learns how the run ended. The earlier
    // returns bypass it because nothing has been erased by then.
    keeping.conclude(status, totalLength(kept), report);
    return status;
}

int BatchedProtocol::rewrite(const flash::RewriteOrder& order, const std::uint8_t* want,
                             flash::RunReport& report, KeptRewrites& keeping,
                             flash::WrittenSectors& programmed) {
    flash::RunEvents& events = link_.events();
    const std::uint64_t erased =
        totalLength(order.sectors) + totalLength(order.subsectors) + totalLength(keeping.erased());
    // Rewrites that endanger kept bytes come first, then plain sectors, then subsectors. The first
    // non-zero result skips the remaining erases, and the phase total includes all three groups.
    int status = flash::inPhase(events, "erase", erased, [&](PhaseMeter& meter) {
        int erasing = rewriteKeeping(want, report, keeping, programmed, meter);
        if (erasing == 0)
            erasing = eraseSectors(order.sectors, report, meter);
        return erasing != 0 ? erasing
                            : eraseSpans(order.subsectors, link_.commands().subsectorErase,
                                         report.subsectorsErased, meter);
    });
    if (status != 0)
        return status;
    // A sector without pages to program never shows up in the page callbacks, so it is counted
    // here, once the erases have succeeded.
    report.sectorsProgrammed += programmed.withoutPages();
    // The pages programmed with the kept bytes count as done from the start: the phase covers
    // every page of the run.
    const std::uint64_t programmedFirst = keeping.pageBytes();
    status = flash::inPhase(
        events, "program", programmedFirst + totalLength(order.pages), [&](PhaseMeter& meter) {
            // If 512 page bytes went out during the erase phase and 4096 remain, the phase has a
            // total of 4608 and starts at 512.
            if (programmedFirst != 0)
                meter.advance(programmedFirst);
            PagePipeline pipeline(link_, link_.limits().pageProgram);
            // The callback's result carries the stop request back to the pipeline. taken() decides
            // whether a page adds its sector to the count, which keeps a sector of many pages from
            // being counted once per page.
            return pipeline.program(want, order.pages, report, [&](const Span& page) {
                report.sectorsProgrammed += programmed.taken(page) ? 1 : 0;
                return meter.advance(page.length);
            });
        });
    return status;
}

// Each erase that takes kept bytes is followed by its pages, a stop asked for meanwhile taken
// only once they are all programmed: the stop never finds a kept byte erased.
int BatchedProtocol::rewriteKeeping(const std::uint8_t* want, flash::RunReport& report,
                                    KeptRewrites& keeping, flash::WrittenSectors& programmed,
                                    PhaseMeter& meter) {
    if (keeping.all().empty())
        return 0;
    // Nothing is erased yet, so a stop can be taken at once, before the first rewrite puts kept
    // bytes at risk.
    if (link_.events().stopRequested())
        return flash::status::STOPPED;
    keeping.begin();
    for (const flash::KeptRewrite& rewrite : keeping.all()) {
        // A failure on the way to closed() returns with this rewrite still open, and that is the
        // state conclude() then finds.
        keeping.opened(rewrite);
        // The length selects both the command and the counter: with 65536-byte sectors, a rewrite
        // of 4096 bytes uses the subsector erase and raises subsectorsErased.
        const bool whole = rewrite.erased.length == link_.geometry().sectorSize;
        int status = eraseSpan(
            whole ? link_.commands().sectorErase : link_.commands().subsectorErase, rewrite.erased);
        if (status != 0)
            return status;
        ++(whole ? report.sectorsErased : report.subsectorsErased);
        PagePipeline pipeline(link_, link_.limits().pageProgram);
        // Always returning true keeps the pipeline going through a stop request; the user is told
        // of the wait instead.
        status = pipeline.program(want, rewrite.pages, report, [&](const Span& page) {
            report.sectorsProgrammed += programmed.taken(page) ? 1 : 0;
            keeping.sayIfStopWaits(link_.events());
            return true;
        });
        if (status != 0)
            return status;
        keeping.closed();
        // The erased bytes are programmed again by now, so this is where a waiting stop takes
        // effect, after the last rewrite as well.
        if (!meter.advance(rewrite.erased.length))
            return flash::status::STOPPED;
    }
    return 0;
}

} // namespace batched
