// What a run has to do to each sector and page of an image, given what the flash holds.
#pragma once

#include "part_table.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace flash {

enum class SectorAction {
    Unchanged,       // already holds the image
    ProgramOnly,     // the image needs only bits to go from 1 to 0
    EraseAndProgram, // some bit has to go from 0 to 1: the sector is erased
    EraseSubsectors, // the same, but erasing the part's smallest units that need it costs less
};

// What the plan weighs: the part's sectors (its largest erase), the smallest erase inside them
// (the subsectors; the sector itself on a part with one erase size), and their typical times.
struct EraseGeometry {
    std::uint32_t sectorSize;
    std::uint32_t subsectorSize;
    std::uint32_t pageSize;
    double sectorEraseNs;
    double subsectorEraseNs;
    double pageProgramNs;
};

EraseGeometry eraseGeometry(const Part& part);

// A stretch of flash addresses; for a sector, the part of it the image covers.
struct Span {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t end() const { return address + length; }
};

struct SectorPlan {
    Span span;
    SectorAction action;
    std::uint64_t subsectors = 0; // EraseSubsectors: bit n for the sector's subsector n
};

// The sectors that cover [from, to), in address order: the one rule of what an erase touches.
std::vector<Span> sectorsCovering(std::uint64_t from, std::uint64_t to,
                                  const EraseGeometry& geometry);
// The first sector's start and the last one's end.
std::pair<std::uint64_t, std::uint64_t> sectorBounds(std::uint64_t from, std::uint64_t to,
                                                     std::uint32_t sectorSize);

// One sector plan per sector of region. want and flash are indexed by flash address: what the
// region is to hold and what the flash holds there; without flash every sector is erased. Where
// some bits have to go from 0 to 1, the sector is erased whole or only in the subsectors that
// need it, whichever the parts' typical times make shorter.
std::vector<SectorPlan> planSectors(const std::uint8_t* want, const std::uint8_t* flash,
                                    const Span& region, const EraseGeometry& geometry);

// The subsectors an EraseSubsectors plan erases.
std::vector<Span> subsectorsOf(const SectorPlan& sector, const EraseGeometry& geometry);

// The pages to program, in address order: in an erased sector those not all 0xFF, in a sector
// programmed without erase those that differ from what it holds.
std::vector<Span> pagesToProgram(const std::uint8_t* image, const std::uint8_t* flash,
                                 const std::vector<SectorPlan>& plan,
                                 const EraseGeometry& geometry);

// The sectors a run erases or programs, adjacent ones joined into one span, so that each span is
// read back in one stream.
std::vector<Span> writtenRuns(const std::vector<SectorPlan>& plan);

// An erase that takes bytes to keep with it, and every page to program in what it erases.
struct KeptRewrite {
    Span erased;             // a sector, or a subsector
    std::vector<Span> kept;  // the bytes to keep in it
    std::vector<Span> pages; // its pages to program, the kept bytes' among them
};

// A run's erases and pages in the order that never leaves a stop with kept bytes erased: each
// erase holding kept bytes is followed by its own pages before anything else happens, so a stop
// waits for at most one of them; the erases that hold none come after them, then their pages.
struct RewriteOrder {
    std::vector<KeptRewrite> keeping;
    std::vector<Span> sectors;    // erased whole, no kept byte in them
    std::vector<Span> subsectors; // the same for subsectors
    std::vector<Span> pages;      // the pages of every erase above and of what is not erased
};

// kept and pages in address order, as pagesToProgram gives the pages.
RewriteOrder orderRewrite(const std::vector<SectorPlan>& plan, const std::vector<Span>& pages,
                          const std::vector<Span>& kept, const EraseGeometry& geometry);

// Which sectors of a plan hold what it planned, told page by page as the flash takes them: a
// sector is written once the last of its pages is taken, or by its erase alone when it needed
// none.
class WrittenSectors {
  public:
    // pages: those to program, as pagesToProgram gives them for plan.
    WrittenSectors(const std::vector<SectorPlan>& plan, const std::vector<Span>& pages);
    // The sectors to erase or program that needed no page.
    std::uint32_t withoutPages() const;
    // true when page was the last one its sector waited for.
    bool taken(const Span& page);

  private:
    struct Waiting {
        Span sector;
        std::uint32_t pages; // not taken yet
    };
    Waiting* find(const Span& page);

    std::vector<Waiting> sectors; // in address order, as the plan has them
};

} // namespace flash
