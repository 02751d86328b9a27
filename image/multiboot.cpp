#include "multiboot.h"

#include <cstdio>

namespace image {

std::string hexAddress(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

std::optional<std::uint32_t> nextImageAddress(const BitstreamInfo& image) {
    if (!image.iprog)
        return std::nullopt;
    return warmBootAddress(image.wbstar.value_or(0));
}

std::vector<std::string> layoutConflicts(const FlashLayout& layout, std::uint32_t address,
                                         std::uint64_t end, const BitstreamInfo& incoming) {
    std::vector<std::string> conflicts;
    if (address == 0 || !layout.atZero.syncFound)
        return conflicts;
    if (layout.nextAddress && *layout.nextAddress != address) {
        conflicts.push_back("the image at 0 starts its next image at " +
                            hexAddress(*layout.nextAddress) + ", not at " + hexAddress(address) +
                            " where this one goes");
        const std::uint64_t nextEnd = layout.next && layout.next->syncFound
                                          ? *layout.nextAddress + layout.next->reaches
                                          : *layout.nextAddress + 1;
        if (address < nextEnd && *layout.nextAddress < end)
            conflicts.push_back("this write runs over the image at " +
                                hexAddress(*layout.nextAddress) + " that the image at 0 starts");
    }
    if (layout.atZero.idcode && incoming.idcode &&
        !sameDevice(*layout.atZero.idcode, *incoming.idcode))
        conflicts.push_back("the image carries IDCODE " + idcodeText(*incoming.idcode) +
                            ", the image at 0 " + idcodeText(*layout.atZero.idcode));
    return conflicts;
}

} // namespace image
