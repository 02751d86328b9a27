/*
 * Collects the reasons why a Kintex-7 would not start from an image, one line each. startProblems
 * reads every segment and checks its configuration data and, for a .bit file, the header against
 * it. Then it adds the conflicts between the file's own segments. An empty result means that none
 * of these checks found anything.
 */
#include "start_checks.h"

#include "multiboot.h"

namespace image {

namespace {

std::vector<std::string> configurationProblems(const BitstreamInfo& info, bool needsSync) {
    // Comes before the test for a missing sync word and does not depend on needsSync. Reversing
    // the bits in each byte turns AA 99 55 66 into 55 99 AA 66.
    if (info.bitSwapped)
        return {"the sync word is bit-swapped (0x5599AA66 at byte " +
                std::to_string(info.syncOffset) +
                "): the image is made for SelectMAP or BPI, and a Kintex-7 never finds its start "
                "in the SPI flash"};
    if (!info.syncFound)
        return needsSync ? std::vector<std::string>{"no sync word (0xAA995566): a Kintex-7 "
                                                    "does not start from it"}
                         : std::vector<std::string>();
    if (info.idcode && familyOfIdcode(*info.idcode) != Family::Kintex7)
        return {"its configuration carries IDCODE " + idcodeText(*info.idcode) +
                ", not a Kintex-7's"};
    return {};
}

std::vector<std::string> headerProblems(const Image& image, const BitstreamInfo& info) {
    if (image.format != Format::Bit)
        return {};
    if (!isKintex7Part(image.part))
        return {"its header names the part " + image.part + ", not a Kintex-7"};
    // device is empty without an IDCODE or when partOfIdcode gives no name; the comparison is then
    // skipped. A non-empty device therefore means that info.idcode is set where the message reads
    // it.
    const std::string device = info.idcode ? partOfIdcode(*info.idcode) : std::string();
    if (!device.empty() && !namesPart(image.part, device))
        return {"its header names the part " + image.part + " but its IDCODE is " +
                idcodeText(*info.idcode)};
    return {};
}

} // namespace

std::vector<std::string> startProblems(const Image& image, MissingSync missingSync,
                                       std::uint32_t flashSize) {
    // Only a raw image may lack the sync word, and only when missingSync is not AnyFormat.
    const bool needsSync = missingSync == MissingSync::AnyFormat || image.format != Format::Raw;
    std::vector<std::string> problems;
    for (const Segment& segment : image.segments) {
        const BitstreamInfo info = readSegment(image, segment);
        for (const std::vector<std::string>& found :
             {configurationProblems(info, needsSync), headerProblems(image, info)})
            for (const std::string& problem : found)
                problems.push_back(segmentPrefix(image, segment) + problem);
    }
    // flashLayoutConflicts has already put the segment prefixes on these lines, so none are added
    // here.
    const std::vector<std::string> layout = fileLayoutConflicts(image, flashSize);
    problems.insert(problems.end(), layout.begin(), layout.end());
    return problems;
}

} // namespace image
