/*
 * Compares one address range of an image with the flash's contents and adds the outcomes of
 * successive ranges to a single report.
 */
#include "image_compare.h"

#include <algorithm>

namespace flash {

Comparison compareImage(const std::uint8_t* image, const std::uint8_t* found, std::uint32_t address,
                        std::uint32_t length) {
    Comparison comparison;
    const std::uint8_t* wanted = image + address;
    const std::uint8_t* end = wanted + length;
    const auto first = std::mismatch(wanted, end, found + address);
    if (first.first == end)
        return comparison;
    // Counted from image, not wanted, to give a flash address: a mismatch 5 bytes into a range at
    // 0x10000 yields 0x10005.
    comparison.firstDifference = static_cast<std::uint32_t>(first.first - image);
    for (const std::uint8_t* byte = first.first; byte != end; ++byte)
        comparison.differingBytes += *byte != found[byte - image] ? 1 : 0;
    return comparison;
}

void recordDifferences(const Comparison& comparison, RunReport& report) {
    if (!comparison.differs())
        return;
    // The earliest recorded difference stays, so it is the lowest address only when ranges are
    // recorded in ascending order.
    if (!report.differs)
        report.firstDifference = comparison.firstDifference;
    report.differs = true;
    report.differingBytes += comparison.differingBytes;
}

} // namespace flash
