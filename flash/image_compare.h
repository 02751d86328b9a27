// The one comparison of an image with what was read from the flash at its addresses.
#pragma once

#include "flash_protocol.h"

#include <cstdint>

namespace flash {

struct Comparison {
    std::uint64_t differingBytes = 0;
    std::uint32_t firstDifference = 0; // the address of the first differing byte
    bool differs() const { return differingBytes != 0; }
};

// Compares image and found over the addresses [address, address + length); both are indexed by
// flash address.
Comparison compareImage(const std::uint8_t* image, const std::uint8_t* found, std::uint32_t address,
                        std::uint32_t length);

// Adds what a comparison found to the report: that it differs, where first, and by how many bytes.
void recordDifferences(const Comparison& comparison, RunReport& report);

} // namespace flash
