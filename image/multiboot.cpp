/*
 * Works out which image the one at flash address 0 starts by a warm boot, and what stands in the
 * way of that or of a new write. A FlashLayout carries the facts: the image at 0, the address it
 * starts and, if known, the image there. fileLayoutConflicts builds one from a file's own segment
 * at 0; for other files the caller passes the flash's layout to flashLayoutConflicts. Both ways
 * end in warmBootProblems for the image at 0 and layoutConflicts for each segment elsewhere.
 */
#include "multiboot.h"

#include "hex_text.h"

#include <algorithm>

namespace image {

namespace {

// Finds only a segment that begins exactly at address, not one that merely covers it. The pointer
// is into image.segments and holds as long as that vector is unchanged.
const Segment* segmentAt(const Image& image, std::uint32_t address) {
    const auto found =
        std::find_if(image.segments.begin(), image.segments.end(),
                     [address](const Segment& segment) { return segment.address == address; });
    return found != image.segments.end() ? &*found : nullptr;
}

// The layout the image's segment at 0 makes, with the segment it starts if the file has one.
FlashLayout layoutOfFile(const Image& image, const Segment& atZero, std::uint32_t flashSize) {
    FlashLayout layout;
    layout.flashSize = flashSize;
    layout.atZero = readSegment(image, atZero);
    layout.nextAddress = nextImageAddress(layout.atZero);
    // next stays empty when the file has no segment beginning at that address; nextAddress is
    // still set and checked.
    if (layout.nextAddress)
        if (const Segment* next = segmentAt(image, *layout.nextAddress))
            layout.next = readSegment(image, *next);
    return layout;
}

// Where the image that the one at 0 starts ends, as far as its first bytes tell.
std::uint64_t nextImageEnd(const FlashLayout& layout) {
    // nextAddress must be set. Without a sync word the extent is unknown and a single byte is
    // counted: a next image at 0x00800000 then ends at 0x00800001.
    return layout.next && layout.next->syncFound ? *layout.nextAddress + layout.next->reaches
                                                 : *layout.nextAddress + 1;
}

} // namespace

std::optional<std::uint32_t> nextImageAddress(const BitstreamInfo& image) {
    if (!image.iprog)
        return std::nullopt;
    // An IPROG without a WBSTAR value counts as a start from WBSTAR 0.
    return warmBootAddress(image.wbstar.value_or(0));
}

BitstreamInfo readSegment(const Image& image, const Segment& segment) {
    // The segment must be one of this image's, since its flash address is turned into an index: in
    // an image from 0x00400000, a segment at 0x00800000 begins at byte 0x00400000.
    return readBitstream(image.bytes.data() + (segment.address - image.address), segment.length);
}

std::string segmentPrefix(const Image& image, const Segment& segment) {
    return image.segments.size() > 1 ? "the segment at " + hexAddress(segment.address) + ": "
                                     : std::string();
}

std::vector<std::string> warmBootProblems(const BitstreamInfo& atZero, std::uint32_t flashSize) {
    const std::optional<std::uint32_t> next = nextImageAddress(atZero);
    if (!next)
        return {};
    if (*next < atZero.reaches)
        return {"the image at 0 starts its next image at " + hexAddress(*next) +
                ", inside itself (its configuration data reaches " + hexAddress(atZero.reaches) +
                ")"};
    // The flash's size is itself the first address outside: with 16 MiB, 0x00FFFFFF passes and
    // 0x01000000 does not.
    if (*next >= flashSize)
        return {"the image at 0 starts its next image at " + hexAddress(*next) +
                ", past the flash's end at " + hexAddress(flashSize)};
    return {};
}

std::vector<std::string> layoutConflicts(const FlashLayout& layout, std::uint32_t address,
                                         std::uint64_t end, const BitstreamInfo& incoming) {
    std::vector<std::string> conflicts;
    // A write at 0 replaces the image that the layout rests on, and without a sync word there is
    // no image there to protect.
    if (address == 0 || !layout.atZero.syncFound)
        return conflicts;
    if (address < layout.atZero.reaches)
        conflicts.push_back("this write from " + hexAddress(address) +
                            " runs over the image at 0, whose configuration data reaches " +
                            hexAddress(layout.atZero.reaches));
    if (!layout.nextAddress)
        conflicts.push_back("the image at 0 starts no other image (no IPROG), so the one at " +
                            hexAddress(address) + " is never started");
    // A write that begins exactly at nextAddress replaces the next image, so it is no conflict.
    if (layout.nextAddress && *layout.nextAddress != address) {
        conflicts.push_back("the image at 0 starts its next image at " +
                            hexAddress(*layout.nextAddress) + ", not at " + hexAddress(address) +
                            " where this one goes");
        // The two half-open ranges overlap when each begins before the other ends. A write over
        // [0x00700000, 0x00900000) hits an image at 0x00800000 even if only its first byte is
        // counted.
        if (address < nextImageEnd(layout) && *layout.nextAddress < end)
            conflicts.push_back("this write runs over the image at " +
                                hexAddress(*layout.nextAddress) + " that the image at 0 starts");
    }
    // Devices are compared only when both images carry an IDCODE; a missing one is not reported
    // here.
    if (layout.atZero.idcode && incoming.idcode &&
        !sameDevice(*layout.atZero.idcode, *incoming.idcode))
        conflicts.push_back("the image carries IDCODE " + idcodeText(*incoming.idcode) +
                            ", the image at 0 " + idcodeText(*layout.atZero.idcode));
    return conflicts;
}

bool needsFlashLayout(const Image& image) {
    return segmentAt(image, 0) == nullptr;
}

std::vector<std::string> fileLayoutConflicts(const Image& image, std::uint32_t flashSize) {
    const Segment* atZero = segmentAt(image, 0);
    return atZero != nullptr ? flashLayoutConflicts(layoutOfFile(image, *atZero, flashSize), image)
                             : std::vector<std::string>();
}

std::vector<std::string> flashLayoutConflicts(const FlashLayout& layout, const Image& image) {
    std::vector<std::string> conflicts = warmBootProblems(layout.atZero, layout.flashSize);
    for (const Segment& segment : image.segments) {
        // The segment at 0 is not a write into the layout but its base, and warmBootProblems has
        // covered it.
        if (segment.address == 0)
            continue;
        for (const std::string& conflict :
             layoutConflicts(layout, segment.address, segment.end(), readSegment(image, segment)))
            conflicts.push_back(segmentPrefix(image, segment) + conflict);
    }
    return conflicts;
}

} // namespace image
