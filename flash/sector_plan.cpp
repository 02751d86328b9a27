#include "sector_plan.h"

#include "flash_vocabulary.h"

#include <algorithm>
#include <cstring>

namespace flash {

namespace {

SectorAction actionFor(const std::uint8_t* want, const std::uint8_t* have, std::uint32_t length) {
    if (std::memcmp(want, have, length) == 0)
        return SectorAction::Unchanged;
    for (std::uint32_t i = 0; i < length; ++i) {
        if ((have[i] & want[i]) != want[i])
            return SectorAction::EraseAndProgram;
    }
    return SectorAction::ProgramOnly;
}

bool allErased(const std::uint8_t* bytes, std::uint32_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t byte) { return byte == 0xFF; });
}

bool pageNeeded(const std::uint8_t* image, const std::uint8_t* flash, SectorAction action,
                const Span& page) {
    const std::uint8_t* want = image + page.address;
    if (action == SectorAction::EraseAndProgram)
        return !allErased(want, page.length);
    return std::memcmp(want, flash + page.address, page.length) != 0;
}

} // namespace

std::vector<SectorPlan> planSectors(const std::uint8_t* image, const std::uint8_t* flash,
                                    std::uint32_t length) {
    std::vector<SectorPlan> plan;
    for (std::uint32_t address = 0; address < length; address += SECTOR_SIZE) {
        const Span span{address, std::min(length - address, SECTOR_SIZE)};
        const SectorAction action = flash == nullptr
                                        ? SectorAction::EraseAndProgram
                                        : actionFor(image + address, flash + address, span.length);
        plan.push_back({span, action});
    }
    return plan;
}

std::vector<Span> pagesToProgram(const std::uint8_t* image, const std::uint8_t* flash,
                                 const std::vector<SectorPlan>& plan) {
    std::vector<Span> pages;
    for (const SectorPlan& sector : plan) {
        if (sector.action == SectorAction::Unchanged)
            continue;
        for (std::uint32_t address = sector.span.address; address < sector.span.end();
             address += PAGE_SIZE) {
            const Span page{address, std::min(sector.span.end() - address, PAGE_SIZE)};
            if (pageNeeded(image, flash, sector.action, page))
                pages.push_back(page);
        }
    }
    return pages;
}

std::vector<Span> writtenRuns(const std::vector<SectorPlan>& plan) {
    std::vector<Span> runs;
    for (const SectorPlan& sector : plan) {
        if (sector.action == SectorAction::Unchanged)
            continue;
        if (!runs.empty() && runs.back().end() == sector.span.address)
            runs.back().length += sector.span.length;
        else
            runs.push_back(sector.span);
    }
    return runs;
}

} // namespace flash
