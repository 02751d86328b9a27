// MultiBoot layouts: a golden image at address 0 that starts an update further up by a warm boot
// (WBSTAR and IPROG), and the checks that keep a new image from breaking such a layout.
#pragma once

#include "bitstream.h"
#include "image_formats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image {

// The address the image starts by a warm boot, when it has an IPROG command.
std::optional<std::uint32_t> nextImageAddress(const BitstreamInfo& image);

// What the flash holds, read from the start of the image at 0 and of the one it starts.
struct FlashLayout {
    std::uint32_t flashSize = 0; // a warm boot address from here on leads nowhere
    BitstreamInfo atZero;
    std::optional<std::uint32_t> nextAddress;
    std::optional<BitstreamInfo> next; // read at nextAddress
};

// What one of the image's segments says about itself.
BitstreamInfo readSegment(const Image& image, const Segment& segment);

// "the segment at 0x00800000: " before a line on one segment of an image that has several, else
// empty.
std::string segmentPrefix(const Image& image, const Segment& segment);

// One line per way in which the image at 0 cannot start its next image: the address lies inside
// the image at 0 itself, or past the flash's end.
std::vector<std::string> warmBootProblems(const BitstreamInfo& atZero, std::uint32_t flashSize);

// One line per way in which writing incoming at [address, end), away from address 0, would break
// the layout: the write runs over the image at 0 (as far as its configuration data reaches), the
// image at 0 starts no other image or starts one elsewhere, the write runs over the image that
// the one at 0 starts, or the new image is made for another device than the one at 0. Empty when
// nothing conflicts or no image stands at 0.
std::vector<std::string> layoutConflicts(const FlashLayout& layout, std::uint32_t address,
                                         std::uint64_t end, const BitstreamInfo& incoming);

// Whether the image's conflicts depend on what the flash holds: it has no segment at 0 that
// would replace the image there, and some segment away from 0.
bool needsFlashLayout(const Image& image);

// The layout conflicts a file holds by itself: the warm boot of its segment at 0, and its other
// segments' conflicts with the layout that the segment at 0 makes.
std::vector<std::string> fileLayoutConflicts(const Image& image, std::uint32_t flashSize);

// The warm boot problems of the layout's image at 0 and the conflicts of the image's segments
// away from 0 with the layout, that of the flash for an image that needsFlashLayout. Each line
// names its segment when the image has several.
std::vector<std::string> flashLayoutConflicts(const FlashLayout& layout, const Image& image);

} // namespace image
