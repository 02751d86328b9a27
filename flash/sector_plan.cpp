/*
 * Compares an image with the flash contents and decides, sector by sector, what to erase and which
 * pages to program. planSectors makes the plan from the sizes and times in an EraseGeometry,
 * pagesToProgram lists its pages, and orderRewrite puts erases and pages in a sequence that
 * rewrites bytes to keep first. WrittenSectors then counts the pages down as they are taken. The
 * later steps need the same geometry as the plan, because its subsector bits are numbered by it.
 */
#include "sector_plan.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace flash {

namespace {

constexpr double NS_PER_MS = 1e6;
constexpr double NS_PER_US = 1e3;
// The most subsectors a sector's plan can mark.
constexpr std::uint32_t MOST_SUBSECTORS = 64;

// Programming can only turn 1 into 0, so an erase is needed where want has a 1 and have a 0. From
// 0xF0, 0x30 can be programmed (0xF0 & 0x30 = 0x30), but 0x0F gives 0x00 and needs the erase.
bool needsErase(const std::uint8_t* want, const std::uint8_t* have, const Span& span) {
    for (std::uint32_t address = span.address; address < span.end(); ++address) {
        if ((have[address] & want[address]) != want[address])
            return true;
    }
    return false;
}

bool allErased(const std::uint8_t* bytes, const Span& span) {
    return std::all_of(bytes + span.address, bytes + span.end(),
                       [](std::uint8_t byte) { return byte == 0xFF; });
}

bool differs(const std::uint8_t* want, const std::uint8_t* have, const Span& span) {
    return std::memcmp(want + span.address, have + span.address, span.length) != 0;
}

bool inErasedSubsector(const SectorPlan& sector, std::uint32_t address,
                       const EraseGeometry& geometry) {
    // Bits count from the sector's start: with 4 KiB subsectors, address 0x13000 in the sector at
    // 0x10000 is bit 3.
    const std::uint32_t index = (address - sector.span.address) / geometry.subsectorSize;
    return (sector.subsectors >> index & 1) != 0;
}

// For an erased page only the wanted bytes matter and flash is not read, which lets plans made
// without flash work. A page is judged by its first address, so it must not straddle two
// subsectors.
bool pageNeeded(const std::uint8_t* want, const std::uint8_t* flash, const SectorPlan& sector,
                const Span& page, const EraseGeometry& geometry) {
    const bool erased = sector.action == SectorAction::EraseAndProgram ||
                        (sector.action == SectorAction::EraseSubsectors &&
                         inErasedSubsector(sector, page.address, geometry));
    return erased ? !allErased(want, page) : differs(want, flash, page);
}

std::vector<Span> pieces(const Span& span, std::uint32_t size) {
    std::vector<Span> parts;
    for (std::uint32_t address = span.address; address < span.end(); address += size)
        parts.push_back({address, std::min(span.end() - address, size)});
    return parts;
}

// The parts' typical time for a plan: its erases and the pages it programs.
double planTime(const std::uint8_t* want, const std::uint8_t* flash, const SectorPlan& sector,
                const EraseGeometry& geometry) {
    double nanoseconds = 0;
    if (sector.action == SectorAction::EraseAndProgram)
        nanoseconds = geometry.sectorEraseNs;
    else
        nanoseconds = subsectorsOf(sector, geometry).size() * geometry.subsectorEraseNs;
    // Pages outside the erased subsectors count too when they differ, as they still have to be
    // programmed.
    for (const Span& page : pieces(sector.span, geometry.pageSize))
        nanoseconds += pageNeeded(want, flash, sector, page, geometry) ? geometry.pageProgramNs : 0;
    return nanoseconds;
}

bool hasSubsectors(const EraseGeometry& geometry) {
    return geometry.subsectorSize < geometry.sectorSize;
}

SectorPlan planSector(const std::uint8_t* want, const std::uint8_t* flash, const Span& span,
                      const EraseGeometry& geometry) {
    SectorPlan whole{span, SectorAction::EraseAndProgram};
    if (flash == nullptr)
        return whole;
    if (!differs(want, flash, span))
        return {span, SectorAction::Unchanged};
    SectorPlan partial{span, SectorAction::EraseSubsectors};
    const std::vector<Span> subsectors = pieces(span, geometry.subsectorSize);
    for (std::size_t i = 0; i < subsectors.size(); ++i)
        if (needsErase(want, flash, subsectors[i]))
            partial.subsectors |= std::uint64_t{1} << i;
    if (partial.subsectors == 0)
        return {span, SectorAction::ProgramOnly};
    if (!hasSubsectors(geometry))
        return whole;
    // A tie goes to the whole sector. Say a 64 KiB sector takes 150 ms, 4 KiB takes 45 ms and a
    // 256-byte page 0.4 ms, with no blank pages and the other subsectors unchanged: two subsectors
    // cost 90 + 12.8 ms against 150 + 102.4 ms and win, while six cost 270 + 38.4 ms and lose.
    return planTime(want, flash, partial, geometry) < planTime(want, flash, whole, geometry)
               ? partial
               : whole;
}

// The erases a plan makes, in address order: whole sectors, or the subsectors it erases.
std::vector<Span> erasesOf(const std::vector<SectorPlan>& plan, const EraseGeometry& geometry) {
    std::vector<Span> erases;
    for (const SectorPlan& sector : plan) {
        if (sector.action == SectorAction::EraseAndProgram)
            erases.push_back(sector.span);
        const std::vector<Span> subsectors = subsectorsOf(sector, geometry);
        erases.insert(erases.end(), subsectors.begin(), subsectors.end());
    }
    return erases;
}

// The parts of spans inside within.
std::vector<Span> within(const std::vector<Span>& spans, const Span& inside) {
    std::vector<Span> parts;
    for (const Span& span : spans) {
        const std::uint32_t from = std::max(span.address, inside.address);
        const std::uint32_t to = std::min(span.end(), inside.end());
        if (from < to)
            parts.push_back({from, to - from});
    }
    return parts;
}

} // namespace

EraseGeometry eraseGeometry(const Part& part) {
    const EraseType& sector = part.sector();
    EraseType subsector = part.smallestErase();
    // A plan marks subsectors in a 64-bit mask, so with more than 64 to a sector the subsector
    // becomes the sector itself and only whole sectors are erased. 256 KiB over 4 KiB is exactly
    // 64 and still fits.
    if (sector.size / subsector.size > MOST_SUBSECTORS)
        subsector = sector;
    return {sector.size,
            subsector.size,
            part.pageSize,
            sector.typicalMs * NS_PER_MS,
            subsector.typicalMs * NS_PER_MS,
            part.pageTypicalUs * NS_PER_US};
}

std::pair<std::uint64_t, std::uint64_t> sectorBounds(std::uint64_t from, std::uint64_t to,
                                                     std::uint32_t sectorSize) {
    // Rounds from down and to up: with 64 KiB sectors, 0x11000 to 0x20001 becomes 0x10000 to
    // 0x30000.
    return {from / sectorSize * sectorSize, (to + sectorSize - 1) / sectorSize * sectorSize};
}

std::vector<Span> sectorsCovering(std::uint64_t from, std::uint64_t to,
                                  const EraseGeometry& geometry) {
    std::vector<Span> sectors;
    // An empty range inside a sector would otherwise round out to that whole sector.
    if (to <= from)
        return sectors;
    const auto [first, end] = sectorBounds(from, to, geometry.sectorSize);
    // The counter is 64 bits wide so that it can reach an end of 4 GiB, where a 32-bit one would
    // wrap to 0.
    for (std::uint64_t sector = first; sector < end; sector += geometry.sectorSize)
        sectors.push_back({static_cast<std::uint32_t>(sector), geometry.sectorSize});
    return sectors;
}

std::vector<SectorPlan> planSectors(const std::uint8_t* want, const std::uint8_t* flash,
                                    const Span& region, const EraseGeometry& geometry) {
    std::vector<SectorPlan> plan;
    // The cuts are counted from the region's start, so that has to be a sector boundary; the last
    // piece may be shorter than a sector.
    for (const Span& span : pieces(region, geometry.sectorSize))
        plan.push_back(planSector(want, flash, span, geometry));
    return plan;
}

std::vector<Span> subsectorsOf(const SectorPlan& sector, const EraseGeometry& geometry) {
    std::vector<Span> erased;
    if (sector.action != SectorAction::EraseSubsectors)
        return erased;
    for (const Span& subsector : pieces(sector.span, geometry.subsectorSize))
        if (inErasedSubsector(sector, subsector.address, geometry))
            erased.push_back(subsector);
    return erased;
}

std::vector<Span> pagesToProgram(const std::uint8_t* want, const std::uint8_t* flash,
                                 const std::vector<SectorPlan>& plan,
                                 const EraseGeometry& geometry) {
    std::vector<Span> pages;
    for (const SectorPlan& sector : plan) {
        if (sector.action == SectorAction::Unchanged)
            continue;
        for (const Span& page : pieces(sector.span, geometry.pageSize))
            if (pageNeeded(want, flash, sector, page, geometry))
                pages.push_back(page);
    }
    return pages;
}

std::vector<Span> writtenRuns(const std::vector<SectorPlan>& plan) {
    std::vector<Span> runs;
    for (const SectorPlan& sector : plan) {
        if (sector.action == SectorAction::Unchanged)
            continue;
        // Only direct neighbours join, so an unchanged sector between two written ones splits the
        // run.
        if (!runs.empty() && runs.back().end() == sector.span.address)
            runs.back().length += sector.span.length;
        else
            runs.push_back(sector.span);
    }
    return runs;
}

RewriteOrder orderRewrite(const std::vector<SectorPlan>& plan, const std::vector<Span>& pages,
                          const std::vector<Span>& kept, const EraseGeometry& geometry) {
    RewriteOrder order;
    std::vector<Span> rewritten;
    for (const Span& erased : erasesOf(plan, geometry)) {
        const std::vector<Span> keptInside = within(kept, erased);
        if (keptInside.empty()) {
            (erased.length == geometry.sectorSize ? order.sectors : order.subsectors)
                .push_back(erased);
            continue;
        }
        // The erase takes all its pages with it, not just those with kept bytes, and is remembered
        // so that the loop below leaves those pages out.
        order.keeping.push_back({erased, keptInside, within(pages, erased)});
        rewritten.push_back(erased);
    }
    for (const Span& page : pages)
        if (within(rewritten, page).empty())
            order.pages.push_back(page);
    return order;
}

WrittenSectors::WrittenSectors(const std::vector<SectorPlan>& plan,
                               const std::vector<Span>& pages) {
    for (const SectorPlan& sector : plan)
        if (sector.action != SectorAction::Unchanged)
            sectors.push_back({sector.span, 0});
    for (const Span& page : pages)
        if (Waiting* waiting = find(page))
            ++waiting->pages;
}

std::uint32_t WrittenSectors::withoutPages() const {
    return static_cast<std::uint32_t>(std::count_if(
        sectors.begin(), sectors.end(), [](const Waiting& sector) { return sector.pages == 0; }));
}

bool WrittenSectors::taken(const Span& page) {
    Waiting* waiting = find(page);
    // The count is tested before it is lowered, so 0 cannot wrap round and a sector gives true at
    // most once. Sectors that start at 0 never do; withoutPages counts them.
    return waiting != nullptr && waiting->pages != 0 && --waiting->pages == 0;
}

WrittenSectors::Waiting* WrittenSectors::find(const Span& page) {
    // Finds the first sector that starts after the page, then steps back one. The end test catches
    // gaps: with 64 KiB sectors at 0x10000 and 0x30000, page 0x20000 steps back to the first,
    // which ends at 0x20000, so nothing matches.
    const auto after = std::upper_bound(sectors.begin(), sectors.end(), page.address,
                                        [](std::uint32_t address, const Waiting& sector) {
                                            return address < sector.sector.address;
                                        });
    if (after == sectors.begin() || page.address >= std::prev(after)->sector.end())
        return nullptr;
    return &*std::prev(after);
}

} // namespace flash
