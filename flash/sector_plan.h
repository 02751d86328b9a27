// What a run has to do to each sector and page of an image, given what the flash holds.
#pragma once

#include <cstdint>
#include <vector>

namespace flash {

enum class SectorAction {
    Unchanged,       // already holds the image
    ProgramOnly,     // the image needs only bits to go from 1 to 0
    EraseAndProgram, // some bit has to go from 0 to 1
};

// A stretch of flash addresses; for a sector, the part of it the image covers.
struct Span {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t end() const { return address + length; }
};

struct SectorPlan {
    Span span;
    SectorAction action;
};

// One sector plan per sector the image touches. flash holds the flash's bytes at the image's
// addresses; without them every sector is erased.
std::vector<SectorPlan> planSectors(const std::uint8_t* image, const std::uint8_t* flash,
                                    std::uint32_t length);

// The pages to program, in address order: in an erased sector those not all 0xFF, in a sector
// programmed without erase those that differ from what it holds.
std::vector<Span> pagesToProgram(const std::uint8_t* image, const std::uint8_t* flash,
                                 const std::vector<SectorPlan>& plan);

// The sectors a run erases or programs, adjacent ones joined into one span, so that each span is
// read back in one stream.
std::vector<Span> writtenRuns(const std::vector<SectorPlan>& plan);

} // namespace flash
