// MultiBoot layouts: a golden image at address 0 that starts an update further up by a warm boot
// (WBSTAR and IPROG), and the checks that keep a new image from breaking such a layout.
#pragma once

#include "bitstream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image {

// The address the image starts by a warm boot, when it has an IPROG command.
std::optional<std::uint32_t> nextImageAddress(const BitstreamInfo& image);

// What the flash holds, read from the start of the image at 0 and of the one it starts.
struct FlashLayout {
    BitstreamInfo atZero;
    std::optional<std::uint32_t> nextAddress;
    std::optional<BitstreamInfo> next; // read at nextAddress
};

// One line per way in which writing incoming at [address, end) would break the layout: the image
// at 0 starts its next image elsewhere, the new image is made for another device than the one at
// 0, or the write runs over the image that the one at 0 starts. Empty when nothing conflicts; a
// write at address 0 replaces the image at 0 and is not checked.
std::vector<std::string> layoutConflicts(const FlashLayout& layout, std::uint32_t address,
                                         std::uint64_t end, const BitstreamInfo& incoming);

// "0x00800000".
std::string hexAddress(std::uint64_t address);

} // namespace image
