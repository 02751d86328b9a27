#include "bitstream.h"

#include <algorithm>
#include <cstdio>

namespace image {

namespace {

constexpr std::uint32_t SYNC_WORD = 0xAA995566;
constexpr std::size_t WORD = 4;

enum PacketType : std::uint32_t { TYPE_1 = 1, TYPE_2 = 2 };
constexpr std::uint32_t OPCODE_WRITE = 2;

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
    std::uint32_t idcode; // revision bits zero
    const char* part;
};

// From the parts' JTAG IDCODEs (the vendor's BSDL files).
constexpr KnownDevice KINTEX_7[] = {
    {0x03647093, "XC7K70T"},  {0x0364C093, "XC7K160T"}, {0x03651093, "XC7K325T"},
    {0x03747093, "XC7K355T"}, {0x03656093, "XC7K410T"}, {0x03752093, "XC7K420T"},
    {0x03751093, "XC7K480T"},
};

std::uint32_t wordAt(const std::uint8_t* data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

// The sync word on any byte boundary: the FPGA finds it wherever the padding ends.
bool findSync(const std::uint8_t* data, std::size_t size, std::size_t& at) {
    for (at = 0; at + WORD <= size; ++at)
        if (wordAt(data, at) == SYNC_WORD)
            return true;
    return false;
}

std::string hexWord(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

class PacketReader {
  public:
    PacketReader(const std::uint8_t* data, std::size_t size, BitstreamInfo& info)
        : data(data), size(size), info(info) {}

    void run(std::size_t start) {
        position = start;
        while (!info.desync && info.problem.empty()) {
            if (size - position < WORD) {
                info.cutOff = true;
                break;
            }
            if (!packet())
                break;
        }
        info.end = position;
        info.reaches = std::max<std::uint64_t>(info.reaches, position);
    }

  private:
    // One packet: its header and the words it writes; false once reading has to stop.
    bool packet() {
        const std::size_t headerAt = position;
        const std::uint32_t header = wordAt(data, position);
        position += WORD;
        const std::uint32_t type = header >> 29;
        std::uint64_t count = 0;
        if (type == TYPE_1) {
            opcode = header >> 27 & 0x3;
            target = header >> 13 & 0x3FFF;
            count = header & 0x7FF;
        } else if (type == TYPE_2) {
            opcode = header >> 27 & 0x3;
            count = header & 0x07FFFFFF;
        } else {
            info.problem =
                hexWord(header) + " at byte " + std::to_string(headerAt) + " is no packet header";
            return false;
        }
        if (count * WORD > size - position) {
            info.cutOff = true;
            info.reaches = position + count * WORD;
            countFrameData(target, (size - position) / WORD);
            position = size;
            return false;
        }
        const std::size_t next = position + count * WORD;
        if (opcode == OPCODE_WRITE)
            write(headerAt, count);
        // The configuration logic stops listening after the DESYNC word.
        position = info.desync ? position : next;
        return true;
    }

    void countFrameData(std::uint32_t reg, std::uint64_t words) {
        if (opcode == OPCODE_WRITE && reg == FDRI)
            info.frameDataBytes += words * WORD;
    }

    void write(std::size_t headerAt, std::uint64_t count) {
        countFrameData(target, count);
        if (count == 0)
            return;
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
            for (std::uint64_t i = 0; i < count && !info.desync; ++i)
                command(wordAt(data, position + i * WORD), headerAt, i);
            break;
        default:
            break;
        }
    }

    void command(std::uint32_t code, std::size_t headerAt, std::uint64_t index) {
        if (code == RCRC) {
            ++info.crcResets;
        } else if (code == IPROG) {
            info.iprog = true;
            info.iprogOffset = headerAt;
        } else if (code == DESYNC) {
            info.desync = true;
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
    if (!findSync(data, size, syncAt)) {
        info.end = size;
        return info;
    }
    info.syncFound = true;
    info.syncOffset = syncAt;
    PacketReader(data, size, info).run(syncAt + WORD);
    return info;
}

bool asksFourByteAddresses(const BitstreamInfo& info) {
    constexpr std::uint8_t FOUR_BYTE_READS[] = {0x13, 0x0C, 0x3C, 0x6C, 0xBC, 0xEC};
    return info.bspi &&
           std::find(std::begin(FOUR_BYTE_READS), std::end(FOUR_BYTE_READS),
                     static_cast<std::uint8_t>(*info.bspi)) != std::end(FOUR_BYTE_READS);
}

std::uint32_t warmBootAddress(std::uint32_t wbstar) {
    return wbstar & START_ADDRESS_BITS;
}

std::string partOfIdcode(std::uint32_t idcode) {
    for (const KnownDevice& device : KINTEX_7)
        if ((idcode & DEVICE_BITS) == device.idcode)
            return device.part;
    return {};
}

std::string idcodeText(std::uint32_t idcode) {
    const std::string part = partOfIdcode(idcode);
    return hexWord(idcode) + " (" + (part.empty() ? "a device not known by name" : part) + ")";
}

bool sameDevice(std::uint32_t first, std::uint32_t second) {
    return (first & DEVICE_BITS) == (second & DEVICE_BITS);
}

} // namespace image
