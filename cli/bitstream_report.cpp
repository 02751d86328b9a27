/*
 * Puts the facts read from a configuration image, and from the pair of images in a MultiBoot
 * flash, into words and into JSON. Each subject has two renderings that must be kept in step by
 * hand: label and text lines, which go through printLines to standard output, and a JSON object.
 * The layout's JSON embeds the image's JSON once per image, while its lines only summarise.
 * Offsets in the image facts count from the image's first byte, so the flash address passed in is
 * added wherever a place in the flash is shown. Nothing is kept between calls.
 */
#include "bitstream_report.h"

#include "hex_text.h"

#include <cstdio>

using nlohmann::json;

namespace {

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// Resets are mentioned only beside at least one check: 2 checks and 1 reset read "2 CRC register
// checks, 1 CRC reset", but 0 checks read "none" whatever the reset count.
std::string crcText(const image::BitstreamInfo& info) {
    if (info.crcChecks == 0)
        return "none";
    return std::to_string(info.crcChecks) + " CRC register check" +
           (info.crcChecks == 1 ? "" : "s") +
           (info.crcResets != 0 ? ", " + std::to_string(info.crcResets) + " CRC reset" : "");
}

// The WBSTAR word is shown as written; whether another image starts, and where, comes from
// nextImageAddress alone.
std::string warmBootText(const image::BitstreamInfo& info) {
    const std::string wbstar = info.wbstar ? "WBSTAR " + image::hexWord(*info.wbstar) : "no WBSTAR";
    if (const auto next = image::nextImageAddress(info))
        return wbstar + ", then IPROG: a golden image that starts the image at " +
               image::hexAddress(*next);
    return wbstar + ", no IPROG: starts no other image";
}

// The order of the tests matters: 16-bit packets rule out a size, a DESYNC gives the exact one,
// and only without it does a parsing problem or, last, the lower bound in reaches count. An image
// at 0x800000 with an end of 0x1000 is 4096 bytes long and ends at 0x801000, the address just
// after its last byte.
std::string extentText(const image::BitstreamInfo& info, std::uint32_t address) {
    if (info.sixteenBitPackets)
        return "not read: 16-bit packets, as Spartan-6 devices take them";
    const std::string end = image::hexAddress(address + info.end);
    if (info.desync)
        return std::to_string(info.end) + " bytes, the configuration data ends at " + end;
    if (!info.problem.empty())
        return "unknown: " + info.problem;
    return "at least " + std::to_string(info.reaches) + " bytes (cut off before DESYNC)";
}

} // namespace

// Meant for an image whose syncFound is false; with bitSwapped set, syncOffset is then the place
// of the swapped word. 0x5599AA66 is the sync word 0xAA995566 with the bits of each byte reversed:
// AA becomes 55, 55 becomes AA, and 99 and 66 read the same both ways.
std::string missingSyncText(const image::BitstreamInfo& info, std::uint32_t address) {
    if (info.bitSwapped)
        return "bit-swapped (0x5599AA66 at flash address " +
               image::hexAddress(address + info.syncOffset) +
               "): made for SelectMAP or BPI, not for an SPI flash";
    return "none: not a 7-series configuration image";
}

std::vector<ReportLine> bitstreamLines(const image::BitstreamInfo& info, std::uint32_t address) {
    if (!info.syncFound)
        return {{"sync word", missingSyncText(info, address)}};
    return {
        {"sync word", "at byte " + std::to_string(info.syncOffset) + " (flash address " +
                          image::hexAddress(address + info.syncOffset) + ")"},
        {"IDCODE", info.idcode ? image::idcodeText(*info.idcode) : std::string("none written")},
        {"warm boot", warmBootText(info)},
        {"CRC", crcText(info)},
        {"compressed", yesNo(info.compressed)},
        {"encrypted", yesNo(info.encrypted)},
        {"size", extentText(info, address)},
    };
}

// The first three keys are there in both cases; the rest, apart from sync_offset, appear only when
// the sync word was found, so a reader has to test sync_found first. Addresses and WBSTAR are
// numbers, the IDCODE is hex text.
json bitstreamJson(const image::BitstreamInfo& info, std::uint32_t address) {
    json object = {
        {"address", address}, {"sync_found", info.syncFound}, {"bit_swapped", info.bitSwapped}};
    // A bit-swapped image normally leaves at the return below, so its offset has to be stored
    // before that.
    if (info.bitSwapped)
        object["sync_offset"] = info.syncOffset;
    if (!info.syncFound)
        return object;
    object["sync_offset"] = info.syncOffset;
    object["sixteen_bit_packets"] = info.sixteenBitPackets;
    // A value the image does not give becomes null instead of a missing key. Both branches are
    // wrapped in json because the conditional operator needs one common type.
    object["idcode"] = info.idcode ? json(image::hexWord(*info.idcode)) : json(nullptr);
    object["device"] = info.idcode ? json(image::partOfIdcode(*info.idcode)) : json(nullptr);
    object["family"] = info.idcode && image::familyOfIdcode(*info.idcode) != image::Family::Unknown
                           ? json(image::familyName(image::familyOfIdcode(*info.idcode)))
                           : json(nullptr);
    object["wbstar"] = info.wbstar ? json(*info.wbstar) : json(nullptr);
    object["iprog"] = info.iprog;
    const auto next = image::nextImageAddress(info);
    object["next_image"] = next ? json(*next) : json(nullptr);
    object["crc_checks"] = info.crcChecks;
    object["crc_resets"] = info.crcResets;
    object["compressed"] = info.compressed;
    object["encrypted"] = info.encrypted;
    object["frame_data_bytes"] = info.frameDataBytes;
    object["desync"] = info.desync;
    // Null without a DESYNC: the lower bound that extentText prints is not a size and is not
    // passed off as one here.
    object["size"] = info.desync ? json(info.end) : json(nullptr);
    object["problem"] = info.problem;
    return object;
}

std::vector<ReportLine> layoutLines(const image::FlashLayout& layout) {
    if (!layout.atZero.syncFound)
        return {{"image at 0", "none (no sync word in its first bytes)"}};
    const std::string device =
        layout.atZero.idcode ? image::idcodeText(*layout.atZero.idcode) : std::string("no IDCODE");
    if (!layout.nextAddress)
        return {{"image at 0", "for " + device + ", starts no other image (no MultiBoot)"}};
    std::vector<ReportLine> lines = {{"image at 0", "golden image for " + device +
                                                        ", starts the image at " +
                                                        image::hexAddress(*layout.nextAddress)}};
    // A warm boot problem outranks whatever lies at the next address. Only the first is shown
    // here; layoutJson gives the whole list.
    const std::vector<std::string> problems =
        image::warmBootProblems(layout.atZero, layout.flashSize);
    // Stands when no image was read at the next address or the one read has no sync word.
    std::string there = "no image (no sync word)";
    if (!problems.empty()) {
        there = "no image it can start: " + problems.front();
    } else if (layout.next && layout.next->syncFound) {
        const auto& next = *layout.next;
        if (!next.idcode)
            there = "an image with no IDCODE";
        else if (layout.atZero.idcode && image::sameDevice(*next.idcode, *layout.atZero.idcode))
            there = "an image for the same device, " + image::idcodeText(*next.idcode);
        else
            there = "an image for another device, " + image::idcodeText(*next.idcode);
    }
    lines.push_back({"at " + image::hexAddress(*layout.nextAddress), there});
    return lines;
}

// The key next_image has two meanings: in this object it is the second image's own object, while
// inside image_at_0 it is the address that image starts, a number.
json layoutJson(const image::FlashLayout& layout) {
    json object = {{"image_at_0", bitstreamJson(layout.atZero, 0)},
                   {"problems", image::warmBootProblems(layout.atZero, layout.flashSize)}};
    object["next_address"] = layout.nextAddress ? json(*layout.nextAddress) : json(nullptr);
    object["next_image"] = layout.next && layout.nextAddress
                               ? bitstreamJson(*layout.next, *layout.nextAddress)
                               : json(nullptr);
    // False also when either IDCODE is missing, so false alone does not prove that the devices
    // differ.
    object["same_device"] = layout.next && layout.next->idcode && layout.atZero.idcode &&
                            image::sameDevice(*layout.next->idcode, *layout.atZero.idcode);
    return object;
}

// The label and its colon are padded to 16 columns, then one space: "IDCODE:" gets 9 blanks of
// padding. A longer label is not cut but pushes its text to the right, and an empty one prints no
// colon, so its text lines up under the line above.
void printLines(const std::vector<ReportLine>& lines, const std::string& indent) {
    for (const ReportLine& line : lines)
        std::printf("%s%-16s %s\n", indent.c_str(),
                    (line.label.empty() ? "" : line.label + ":").c_str(), line.text.c_str());
}
