/*
 * Finds the sync word in a configuration image and follows the packets behind it, gathering what
 * they write into a BitstreamInfo. readBitstream first looks for the sync word, then for a
 * Spartan-6 IDCODE in 16-bit packets, and only without one hands the bytes to PacketReader, which
 * walks 32-bit packets until DESYNC, a bad header or the end of the bytes. The small functions at
 * the end interpret single values from the result, and those about IDCODEs share one device table,
 * in which the revision bits are masked off before comparing.
 */
#include "bitstream.h"

#include "hex_text.h"
#include "image_formats.h"

#include <algorithm>

namespace image {

namespace {

constexpr std::uint32_t SYNC_WORD = 0xAA995566;
// SYNC_WORD with the bits of each byte reversed: AA becomes 55 and 55 becomes AA, while 99 and 66
// read the same both ways.
constexpr std::uint32_t BIT_SWAPPED_SYNC_WORD = 0x5599AA66;
constexpr std::size_t WORD = 4;

// The top three bits of a packet header.
enum PacketType : std::uint32_t { TYPE_1 = 1, TYPE_2 = 2 };
constexpr std::uint32_t OPCODE_WRITE = 2;

// The registers that PacketReader takes note of; writes to others are stepped over by their word
// count.
enum Register : std::uint32_t {
    CRC = 0x00,
    FDRI = 0x02,
    CMD = 0x04,
    MFWR = 0x0A,
    CBC = 0x0B,
    IDCODE = 0x0C,
    WBSTAR = 0x10,
    BSPI = 0x1F,
};

enum CommandCode : std::uint32_t { RCRC = 7, DESYNC = 13, IPROG = 15 };

constexpr std::uint32_t DEVICE_BITS = 0x0FFFFFFF; // below the silicon revision
constexpr std::uint32_t START_ADDRESS_BITS = 0x1FFFFFFF;

struct KnownDevice {
    // An entry with revision bits set would never match, because knownDevice clears them in the
    // IDCODE it looks up.
    std::uint32_t idcode; // revision bits zero
    const char* part;
    Family family;
};

// From the device IDCODE tables of the vendor's configuration user guides (7 series, Spartan-6,
// UltraScale and UltraScale+). A device of several dies answers with its master die's IDCODE.
constexpr KnownDevice DEVICES[] = {
    {0x03647093, "XC7K70T", Family::Kintex7},
    {0x0364C093, "XC7K160T", Family::Kintex7},
    {0x03651093, "XC7K325T", Family::Kintex7},
    {0x03747093, "XC7K355T", Family::Kintex7},
    {0x03656093, "XC7K410T", Family::Kintex7},
    {0x03752093, "XC7K420T", Family::Kintex7},
    {0x03751093, "XC7K480T", Family::Kintex7},
    {0x037C3093, "XC7A12T", Family::Artix7},
    {0x0362E093, "XC7A15T", Family::Artix7},
    {0x037C2093, "XC7A25T", Family::Artix7},
    {0x0362D093, "XC7A35T", Family::Artix7},
    {0x0362C093, "XC7A50T", Family::Artix7},
    {0x03632093, "XC7A75T", Family::Artix7},
    {0x03631093, "XC7A100T", Family::Artix7},
    {0x03636093, "XC7A200T", Family::Artix7},
    {0x03622093, "XC7S6", Family::Spartan7},
    {0x03620093, "XC7S15", Family::Spartan7},
    {0x037C4093, "XC7S25", Family::Spartan7},
    {0x0362F093, "XC7S50", Family::Spartan7},
    {0x037C8093, "XC7S75", Family::Spartan7},
    {0x037C7093, "XC7S100", Family::Spartan7},
    {0x03671093, "XC7V585T", Family::Virtex7},
    {0x036B3093, "XC7V2000T", Family::Virtex7},
    {0x03667093, "XC7VX330T", Family::Virtex7},
    {0x03682093, "XC7VX415T", Family::Virtex7},
    {0x03687093, "XC7VX485T", Family::Virtex7},
    {0x03692093, "XC7VX550T", Family::Virtex7},
    {0x03691093, "XC7VX690T", Family::Virtex7},
    {0x03696093, "XC7VX980T", Family::Virtex7},
    {0x036D5093, "XC7VX1140T", Family::Virtex7},
    {0x036D9093, "XC7VH580T", Family::Virtex7},
    {0x036DB093, "XC7VH870T", Family::Virtex7},
    {0x03723093, "XC7Z007S", Family::Zynq7000},
    {0x03722093, "XC7Z010", Family::Zynq7000},
    {0x0373C093, "XC7Z012S", Family::Zynq7000},
    {0x03728093, "XC7Z014S", Family::Zynq7000},
    {0x0373B093, "XC7Z015", Family::Zynq7000},
    {0x03727093, "XC7Z020", Family::Zynq7000},
    {0x0372C093, "XC7Z030", Family::Zynq7000},
    {0x03732093, "XC7Z035", Family::Zynq7000},
    {0x03731093, "XC7Z045", Family::Zynq7000},
    {0x03736093, "XC7Z100", Family::Zynq7000},
    {0x04000093, "XC6SLX4", Family::Spartan6},
    {0x04001093, "XC6SLX9", Family::Spartan6},
    {0x04002093, "XC6SLX16", Family::Spartan6},
    {0x04004093, "XC6SLX25", Family::Spartan6},
    {0x04024093, "XC6SLX25T", Family::Spartan6},
    {0x04008093, "XC6SLX45", Family::Spartan6},
    {0x04028093, "XC6SLX45T", Family::Spartan6},
    {0x0400E093, "XC6SLX75", Family::Spartan6},
    {0x0402E093, "XC6SLX75T", Family::Spartan6},
    {0x04011093, "XC6SLX100", Family::Spartan6},
    {0x04031093, "XC6SLX100T", Family::Spartan6},
    {0x0401D093, "XC6SLX150", Family::Spartan6},
    {0x0403D093, "XC6SLX150T", Family::Spartan6},
    {0x03824093, "XCKU025", Family::UltraScale},
    {0x03823093, "XCKU035", Family::UltraScale},
    {0x03822093, "XCKU040", Family::UltraScale},
    {0x03919093, "XCKU060", Family::UltraScale},
    {0x0380F093, "XCKU085", Family::UltraScale},
    {0x03844093, "XCKU095", Family::UltraScale},
    {0x0390D093, "XCKU115", Family::UltraScale},
    {0x03939093, "XCVU065", Family::UltraScale},
    {0x03843093, "XCVU080", Family::UltraScale},
    {0x03842093, "XCVU095", Family::UltraScale},
    {0x0392D093, "XCVU125", Family::UltraScale},
    {0x03933093, "XCVU160", Family::UltraScale},
    {0x03931093, "XCVU190", Family::UltraScale},
    {0x0396D093, "XCVU440", Family::UltraScale},
    {0x04A63093, "XCKU3P", Family::UltraScalePlus},
    {0x04A62093, "XCKU5P", Family::UltraScalePlus},
    {0x0484A093, "XCKU9P", Family::UltraScalePlus},
    {0x04A4E093, "XCKU11P", Family::UltraScalePlus},
    {0x04A52093, "XCKU13P", Family::UltraScalePlus},
    {0x04A56093, "XCKU15P", Family::UltraScalePlus},
    {0x04B39093, "XCVU3P", Family::UltraScalePlus},
    {0x04B2B093, "XCVU5P", Family::UltraScalePlus},
    {0x04B29093, "XCVU7P", Family::UltraScalePlus},
    {0x04B31093, "XCVU9P", Family::UltraScalePlus},
    {0x04B49093, "XCVU11P", Family::UltraScalePlus},
    {0x04B51093, "XCVU13P", Family::UltraScalePlus},
};

// 0x43651093 is masked to 0x03651093 and finds the XC7K325T. The pointer leads into the constant
// table, so it stays valid; it is null for an IDCODE not listed.
const KnownDevice* knownDevice(std::uint32_t idcode) {
    for (const KnownDevice& device : DEVICES)
        if ((idcode & DEVICE_BITS) == device.idcode)
            return &device;
    return nullptr;
}

// Big-endian, and without a bounds check: the caller makes sure that four bytes are there. The
// casts keep a first byte of 0x80 or more from being shifted into the sign of an int.
std::uint32_t wordAt(const std::uint8_t* data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

// The word on any byte boundary: the FPGA finds the sync word wherever the padding ends.
bool findWord(const std::uint8_t* data, std::size_t size, std::uint32_t word, std::size_t& at) {
    // Adding to at, rather than subtracting WORD from size, keeps fewer than four bytes from
    // wrapping around. After a failed search at holds no useful offset.
    for (at = 0; at + WORD <= size; ++at)
        if (wordAt(data, at) == word)
            return true;
    return false;
}

// Spartan-6 packets are 16 bits wide: a type 1 write of the IDCODE register (0x0E) with two
// words, the IDCODE's upper and lower half, comes within the first few after the sync word.
constexpr std::uint16_t SIXTEEN_BIT_IDCODE_WRITE = 0x31C2;
constexpr std::size_t SIXTEEN_BIT_SEARCH = 64; // half-words after the sync word

std::optional<std::uint32_t> sixteenBitIdcode(const std::uint8_t* data, std::size_t size,
                                              std::size_t start) {
    // Steps by half-words from the end of the sync word, for at most 128 bytes. Six bytes have to
    // be left: the header and both halves of the IDCODE. 31 C2 04 00 10 93 yields 0x04001093, an
    // XC6SLX9.
    for (std::size_t at = start; at + 6 <= size && at < start + 2 * SIXTEEN_BIT_SEARCH; at += 2) {
        if ((data[at] << 8 | data[at + 1]) != SIXTEEN_BIT_IDCODE_WRITE)
            continue;
        const std::uint32_t idcode = wordAt(data, at + 2);
        const KnownDevice* device = knownDevice(idcode);
        // The half-word can also turn up by chance in an image with 32-bit packets, so it counts
        // only when a listed Spartan-6 IDCODE follows; otherwise the search goes on.
        if (device != nullptr && device->family == Family::Spartan6)
            return idcode;
    }
    return std::nullopt;
}

// Walks 32-bit packets and records their effects in the caller's BitstreamInfo. Between packets
// position is the offset of the next header and never exceeds size, which keeps the subtractions
// size - position from wrapping.
class PacketReader {
  public:
    PacketReader(const std::uint8_t* data, std::size_t size, BitstreamInfo& info)
        : data(data), size(size), info(info) {}

    void run(std::size_t start) {
        position = start;
        while (!info.desync && info.problem.empty()) {
            // One to three bytes left over count as cut off, just as none do, since DESYNC has not
            // been seen.
            if (size - position < WORD) {
                info.cutOff = true;
                break;
            }
            if (!packet())
                break;
        }
        info.end = position;
        // packet() may already have set reaches beyond the bytes given, and the larger value has
        // to survive. In other cases it becomes the same as end.
        info.reaches = std::max<std::uint64_t>(info.reaches, position);
    }

  private:
    // One packet: its header and the words it writes; false once reading has to stop.
    bool packet() {
        // Kept because position moves on, while the problem text and iprogOffset refer to the
        // header itself.
        const std::size_t headerAt = position;
        const std::uint32_t header = wordAt(data, position);
        position += WORD;
        const std::uint32_t type = header >> 29;
        std::uint64_t count = 0;
        if (type == TYPE_1) {
            // 0x3003E001 splits into type 1, opcode 2 (write), register 0x1F (BSPI) and a count of
            // 1 word.
            opcode = header >> 27 & 0x3;
            target = header >> 13 & 0x3FFF;
            count = header & 0x7FF;
        } else if (type == TYPE_2) {
            // A type 2 header names no register, so target stays as it was. After 0x30004000
            // (write FDRI, no words), 0x50000010 brings 16 words, or 64 bytes of frame data.
            opcode = header >> 27 & 0x3;
            count = header & 0x07FFFFFF;
        } else {
            info.problem =
                hexWord(header) + " at byte " + std::to_string(headerAt) + " is no packet header";
            return false;
        }
        // The count is 64 bits wide, so the largest type 2 count times four does not overflow.
        // With 1024 bytes given, a header ending at 500 and a count of 1000, reaches becomes 4500
        // and the 131 words present count as frame data.
        if (count * WORD > size - position) {
            info.cutOff = true;
            info.reaches = position + count * WORD;
            countFrameData(target, (size - position) / WORD);
            position = size;
            return false;
        }
        // Worked out before write(), because a DESYNC among the words moves position.
        const std::size_t next = position + count * WORD;
        if (opcode == OPCODE_WRITE)
            write(headerAt, count);
        // The configuration logic stops listening after the DESYNC word.
        position = info.desync ? position : next;
        return true;
    }

    // Tests the opcode itself, since the cut-off path in packet() calls it for reads as well as
    // writes.
    void countFrameData(std::uint32_t reg, std::uint64_t words) {
        if (opcode == OPCODE_WRITE && reg == FDRI)
            info.frameDataBytes += words * WORD;
    }

    void write(std::size_t headerAt, std::uint64_t count) {
        countFrameData(target, count);
        // Without a data word, the word at position would belong to the next packet or lie past
        // the end.
        if (count == 0)
            return;
        // Registers holding a single value take only the first word of a write, and a later write
        // to the same register replaces it.
        const std::uint32_t first = wordAt(data, position);
        switch (target) {
        case CRC:
            ++info.crcChecks;
            break;
        case MFWR:
            info.compressed = true;
            break;
        case CBC:
            info.encrypted = true;
            break;
        case IDCODE:
            info.idcode = first;
            break;
        case WBSTAR:
            info.wbstar = first;
            break;
        case BSPI:
            info.bspi = first;
            break;
        case CMD:
            // One write may carry several commands. The loop must stop at DESYNC, as command() has
            // then moved the position that the word offsets are counted from.
            for (std::uint64_t i = 0; i < count && !info.desync; ++i)
                command(wordAt(data, position + i * WORD), headerAt, i);
            break;
        default:
            break;
        }
    }

    // Codes other than these three leave no trace. A second IPROG overwrites iprogOffset, so the
    // last one read stands.
    void command(std::uint32_t code, std::size_t headerAt, std::uint64_t index) {
        if (code == RCRC) {
            ++info.crcResets;
        } else if (code == IPROG) {
            info.iprog = true;
            info.iprogOffset = headerAt;
        } else if (code == DESYNC) {
            info.desync = true;
            // Ends just behind the DESYNC word even if its packet has more words: as the second
            // word, index 1, it moves position on by 8 bytes.
            position += (index + 1) * WORD;
        }
    }

    const std::uint8_t* data;
    std::size_t size;
    BitstreamInfo& info;
    std::size_t position = 0;
    std::uint32_t opcode = 0;
    std::uint32_t target = 0; // the register of the last type 1 header, which a type 2 writes on
};

} // namespace

BitstreamInfo readBitstream(const std::uint8_t* data, std::size_t size) {
    BitstreamInfo info;
    std::size_t syncAt = 0;
    if (!findWord(data, size, SYNC_WORD, syncAt)) {
        // Where a real image's sync word stands: further on, four such bytes are likely data.
        info.bitSwapped =
            findWord(data, std::min(size, SYNC_WINDOW), BIT_SWAPPED_SYNC_WORD, syncAt);
        // Zero unless the swapped word was found, because a failed search leaves syncAt at the
        // place where it gave up.
        info.syncOffset = info.bitSwapped ? syncAt : 0;
        info.end = size;
        return info;
    }
    info.syncFound = true;
    info.syncOffset = syncAt;
    // Tried before PacketReader, which would take 16-bit packets for 32-bit headers. When it finds
    // nothing, idcode is empty again and a 32-bit IDCODE write can still fill it.
    info.idcode = sixteenBitIdcode(data, size, syncAt + WORD);
    info.sixteenBitPackets = info.idcode.has_value();
    if (info.sixteenBitPackets)
        info.end = info.reaches = size;
    else
        PacketReader(data, size, info).run(syncAt + WORD);
    return info;
}

bool asksFourByteAddresses(const BitstreamInfo& info) {
    // Only the low byte of the value is compared, so 0x0000006C matches and 0x0000006B does not.
    // An image without a BSPI write answers false before the value is touched.
    constexpr std::uint8_t FOUR_BYTE_READS[] = {0x13, 0x0C, 0x3C, 0x6C, 0xBC, 0xEC};
    return info.bspi &&
           std::find(std::begin(FOUR_BYTE_READS), std::end(FOUR_BYTE_READS),
                     static_cast<std::uint8_t>(*info.bspi)) != std::end(FOUR_BYTE_READS);
}

std::uint32_t warmBootAddress(std::uint32_t wbstar) {
    // 0x20400000 gives 0x00400000.
    return wbstar & START_ADDRESS_BITS;
}

const char* familyName(Family family) {
    // Indexed by the value of Family, so the names must stay in the order of the enum, and a new
    // family needs its name at the same place.
    constexpr const char* NAMES[] = {"an unknown family", "Kintex-7",   "Artix-7",
                                     "Spartan-7",         "Virtex-7",   "Zynq-7000",
                                     "Spartan-6",         "UltraScale", "UltraScale+"};
    return NAMES[static_cast<int>(family)];
}

std::string partOfIdcode(std::uint32_t idcode) {
    const KnownDevice* device = knownDevice(idcode);
    return device != nullptr ? device->part : "";
}

Family familyOfIdcode(std::uint32_t idcode) {
    const KnownDevice* device = knownDevice(idcode);
    return device != nullptr ? device->family : Family::Unknown;
}

std::string idcodeText(std::uint32_t idcode) {
    const KnownDevice* device = knownDevice(idcode);
    // The hexadecimal part keeps the revision bits that the lookup ignores: 0x43651093 is shown in
    // full, yet named as XC7K325T.
    return hexWord(idcode) + " (" +
           (device != nullptr ? std::string(device->part) + ", " + familyName(device->family)
                              : std::string("a device not known by name")) +
           ")";
}

bool sameDevice(std::uint32_t first, std::uint32_t second) {
    // Compares the bits without the device table, so it also works for IDCODEs that are not
    // listed: 0x13651093 and 0x43651093 are the same device.
    return (first & DEVICE_BITS) == (second & DEVICE_BITS);
}

} // namespace image
