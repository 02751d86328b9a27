#include "batched_protocol.h"

#include "page_pipeline.h"
#include "streamed_read.h"

#include <algorithm>
#include <memory>
#include <new>

using batched::CommandBuffer;
using batched::PhaseMeter;
using batched::SectorAction;
using batched::Span;

namespace {

// Erase polls wait this long inside their buffer: a sector erase takes 0.7 s, so the wait costs
// well under one percent and spares most of the polls.
constexpr double ERASE_POLL_IDLE_NS = 2e6;

std::uint64_t totalLength(const std::vector<Span>& spans) {
    std::uint64_t total = 0;
    for (const Span& span : spans)
        total += span.length;
    return total;
}

std::vector<Span> sectorsOf(const std::vector<batched::SectorPlan>& plan, SectorAction action) {
    std::vector<Span> sectors;
    for (const batched::SectorPlan& sector : plan) {
        if (sector.action == action)
            sectors.push_back(sector.span);
    }
    return sectors;
}

void countSectors(const std::vector<batched::SectorPlan>& plan, flash::RunReport& report) {
    for (const batched::SectorPlan& sector : plan) {
        if (sector.action == SectorAction::Unchanged) {
            ++report.sectorsUnchanged;
            report.bytesVerified += sector.span.length;
        } else if (sector.action == SectorAction::ProgramOnly) {
            ++report.sectorsWithoutErase;
        }
    }
}

// Counts the bytes of span where the read-back differs from the image.
void compareSpan(const std::uint8_t* image, const std::uint8_t* readBack, const Span& span,
                 flash::RunReport& report) {
    for (std::uint32_t address = span.address; address < span.end(); ++address) {
        if (image[address] == readBack[address]) {
            ++report.bytesVerified;
            continue;
        }
        if (!report.differs)
            report.firstDifference = address;
        report.differs = true;
        ++report.differingBytes;
    }
}

} // namespace

BatchedProtocol::BatchedProtocol(morvatConfig& engine) : link_(engine) {}

std::vector<double> BatchedProtocol::possibleClocks() {
    std::vector<double> megahertz;
    for (const batched::ClockSetting& setting : batched::clockSettings())
        megahertz.push_back(setting.megahertz);
    return megahertz;
}

int BatchedProtocol::setClock(double megahertz) {
    const batched::ClockSetting* setting = batched::findClock(megahertz);
    if (setting == nullptr)
        return FT_INVALID_PARAMETER;
    CommandBuffer buffer = link_.continuation();
    buffer.clockRate(setting->divideBy5, setting->divisor);
    const int status = link_.send(buffer);
    if (status == 0)
        link_.useClock(*setting);
    return status;
}

bool BatchedProtocol::withinFlash(std::uint64_t address, std::uint64_t length) {
    if (address + length <= morvatConfig::FLASH_SIZE)
        return true;
    link_.reportFailure(wxString::Format(
        "%llu bytes from address 0x%llx go beyond the flash's 16 MiB.",
        static_cast<unsigned long long>(length), static_cast<unsigned long long>(address)));
    return false;
}

template <typename Frame> int BatchedProtocol::query(Frame frame, std::uint8_t* answer) {
    link_.discardStaleAnswers();
    CommandBuffer buffer = link_.newBuffer();
    frame(buffer);
    buffer.sendImmediate();
    return link_.exchange(buffer, answer);
}

int BatchedProtocol::readIdentification(std::uint8_t (&id)[flash::JEDEC_ID_LENGTH]) {
    return query([](CommandBuffer& buffer) { buffer.idFrame(flash::JEDEC_ID_LENGTH); }, id);
}

int BatchedProtocol::readStatusRegister(std::uint8_t& status) {
    return query([](CommandBuffer& buffer) { buffer.statusFrame(); }, &status);
}

int BatchedProtocol::readSpan(const Span& span, std::uint8_t* out, PhaseMeter& meter) {
    return batched::StreamedRead(link_, span).into(out, meter);
}

int BatchedProtocol::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    if (!withinFlash(address, length))
        return FT_INVALID_PARAMETER;
    return batched::inPhase(link_.engine(), "read", length, [&](PhaseMeter& meter) {
        return readSpan({address, length}, out, meter);
    });
}

// Write enable, the erase, and a status read that shows the erase under way.
int BatchedProtocol::startErase(std::uint8_t opcode, std::uint32_t address) {
    CommandBuffer buffer = link_.newBuffer();
    buffer.opcodeFrame(batched::WRITE_ENABLE);
    if (opcode == batched::CHIP_ERASE)
        buffer.opcodeFrame(opcode);
    else
        buffer.addressedFrame(opcode, address);
    buffer.statusFrame();
    buffer.sendImmediate();
    std::uint8_t flashStatus = 0;
    const int status = link_.exchange(buffer, &flashStatus);
    if (status != 0)
        return status;
    if ((flashStatus & batched::STATUS_BUSY) == 0) {
        link_.reportFailure(
            wxString::Format("The flash did not start the erase at address 0x%06x (status 0x%02x).",
                             address, flashStatus));
        return FT_OTHER_ERROR;
    }
    return 0;
}

int BatchedProtocol::eraseSectors(const std::vector<Span>& sectors, flash::RunReport& report,
                                  PhaseMeter& meter) {
    morvatConfig& engine = link_.engine();
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        int status = startErase(batched::SECTOR_ERASE, sectors[i].address);
        std::uint8_t flashStatus = 0;
        if (status == 0)
            status =
                link_.waitUntilReady(engine.sectorEraseTimeLimit, ERASE_POLL_IDLE_NS, flashStatus);
        if (status != 0)
            return status;
        ++report.sectorsErased;
        if (!meter.advance(flash::SECTOR_SIZE) && i + 1 < sectors.size())
            return morvatConfig::STOPPED;
    }
    return 0;
}

int BatchedProtocol::erase(std::uint32_t address, std::uint32_t length) {
    if (!withinFlash(address, length))
        return FT_INVALID_PARAMETER;
    std::vector<Span> sectors;
    const std::uint64_t end = std::uint64_t{address} + length;
    for (std::uint64_t sector = address / flash::SECTOR_SIZE * flash::SECTOR_SIZE; sector < end;
         sector += flash::SECTOR_SIZE)
        sectors.push_back({static_cast<std::uint32_t>(sector), flash::SECTOR_SIZE});
    flash::RunReport report;
    return batched::inPhase(link_.engine(), "erase", totalLength(sectors), [&](PhaseMeter& meter) {
        return eraseSectors(sectors, report, meter);
    });
}

int BatchedProtocol::eraseChip() {
    morvatConfig& engine = link_.engine();
    return batched::inPhase(engine, "erase", morvatConfig::FLASH_SIZE, [&](PhaseMeter& meter) {
        int status = startErase(batched::CHIP_ERASE, 0);
        std::uint8_t flashStatus = 0;
        if (status == 0)
            status = link_.waitUntilReady(engine.chipEraseTimeLimit, ERASE_POLL_IDLE_NS,
                                          flashStatus, true);
        if (status == 0)
            meter.advance(morvatConfig::FLASH_SIZE);
        return status;
    });
}

int BatchedProtocol::compareSpans(const std::uint8_t* image, std::uint8_t* readBack,
                                  const std::vector<Span>& spans, flash::RunReport& report,
                                  PhaseMeter& meter) {
    for (const Span& span : spans) {
        const int status = readSpan(span, readBack + span.address, meter);
        if (status != 0)
            return status;
        report.bytesRead += span.length;
        compareSpan(image, readBack, span, report);
    }
    if (!report.differs)
        return 0;
    link_.reportFailure(wxString::Format(
        "The flash differs from the image in %llu bytes, the first at address 0x%06x.",
        static_cast<unsigned long long>(report.differingBytes), report.firstDifference));
    return morvatConfig::IMAGE_DIFFERS;
}

int BatchedProtocol::startRun(std::uint32_t length, flash::RunReport& report,
                              std::unique_ptr<std::uint8_t[]>& flashCopy) {
    report = {};
    if (!withinFlash(0, length))
        return morvatConfig::IMAGE_TOO_LARGE;
    flashCopy.reset(new (std::nothrow) std::uint8_t[std::max(length, 1u)]);
    if (!flashCopy) {
        link_.reportFailure("Not enough memory for a copy of the flash.");
        return FT_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

int BatchedProtocol::verify(const std::uint8_t* image, std::uint32_t length,
                            flash::RunReport& report) {
    std::unique_ptr<std::uint8_t[]> readBack;
    const int status = startRun(length, report, readBack);
    if (status != 0)
        return status;
    return batched::inPhase(link_.engine(), "verify", length, [&](PhaseMeter& meter) {
        return compareSpans(image, readBack.get(), {{0, length}}, report, meter);
    });
}

int BatchedProtocol::program(const std::uint8_t* image, std::uint32_t length,
                             const flash::ProgramOptions& options, flash::RunReport& report) {
    std::unique_ptr<std::uint8_t[]> flashBytes;
    int status = startRun(length, report, flashBytes);
    if (status != 0)
        return status;
    morvatConfig& engine = link_.engine();
    if (!options.full) {
        status = batched::inPhase(engine, "compare", length, [&](PhaseMeter& meter) {
            return readSpan({0, length}, flashBytes.get(), meter);
        });
        if (status != 0)
            return status;
        report.bytesRead += length;
    }
    const std::uint8_t* held = options.full ? nullptr : flashBytes.get();
    const std::vector<batched::SectorPlan> plan = batched::planSectors(image, held, length);
    countSectors(plan, report);

    const std::vector<Span> erased = sectorsOf(plan, SectorAction::EraseAndProgram);
    status =
        batched::inPhase(engine, "erase", std::uint64_t{erased.size()} * flash::SECTOR_SIZE,
                         [&](PhaseMeter& meter) { return eraseSectors(erased, report, meter); });
    if (status != 0)
        return status;

    const std::vector<Span> pages = batched::pagesToProgram(image, held, plan);
    status = batched::inPhase(engine, "program", totalLength(pages), [&](PhaseMeter& meter) {
        batched::PagePipeline pipeline(link_, engine.pageProgramTimeLimit);
        return pipeline.program(image, pages, report,
                                [&](std::uint32_t bytes) { return meter.advance(bytes); });
    });
    if (status != 0)
        return status;

    const std::vector<Span> written = batched::writtenRuns(plan);
    return batched::inPhase(engine, "verify", totalLength(written), [&](PhaseMeter& meter) {
        return compareSpans(image, flashBytes.get(), written, report, meter);
    });
}
