// Whether a Kintex-7 configured from the SPI flash can start from an image, whatever the file's
// format: its configuration must carry the sync word as it is (not bit-swapped, as images for
// SelectMAP or BPI are) and a Kintex-7's IDCODE; a .bit file's header names the part too, a
// second opinion beside the IDCODE. Each segment of an .mcs file is an image of its own.
#pragma once

#include "image_formats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace image {

// Which images a missing sync word counts against: a program run only warns about a raw image
// without one, whose bytes may be meant as data.
enum class MissingSync { AnyFormat, BitAndMcs };

// One line per reason the FPGA would not start from the image, its segments' layout conflicts
// with each other included (fileLayoutConflicts); empty when none stands in the way.
std::vector<std::string> startProblems(const Image& image, MissingSync missingSync,
                                       std::uint32_t flashSize);

} // namespace image
