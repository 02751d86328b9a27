#include "flash_identity.h"

#include "flash_text.h"

#include <algorithm>
#include <cstdio>

namespace flash {

namespace {

struct KnownPart {
    std::uint8_t bytes[JEDEC_ID_LENGTH];
    const char* name;
    std::uint32_t size;
    std::uint32_t sectorSize;
};

// The Micron MT25QL128 answers as the N25Q128 does; they are programmed alike.
constexpr KnownPart KNOWN_PARTS[] = {
    {{0x20, 0xBA, 0x18}, "Micron N25Q128", 16u << 20, SECTOR_SIZE},
    {{0x20, 0xBB, 0x18}, "Micron N25Q128 (1.8 V)", 16u << 20, SECTOR_SIZE},
    {{0x01, 0x20, 0x18}, "Spansion S25FL128S", 16u << 20, SECTOR_SIZE},
};

struct Manufacturer {
    std::uint8_t code;
    const char* name;
};

constexpr Manufacturer MANUFACTURERS[] = {{0x20, "Micron"}, {0x01, "Spansion"}};
constexpr std::uint8_t MICRON = 0x20;

// Most parts give their size as a power of two in the third byte: 0x18 is 16 MiB.
constexpr std::uint8_t SMALLEST_CAPACITY_CODE = 0x10;
constexpr std::uint8_t LARGEST_CAPACITY_CODE = 0x1F;

constexpr std::uint8_t STATUS_PROTECTION_BITS = 0x5C; // BP3 (bit 6) and BP2..BP0 (bits 4 to 2)
// BP values 1 to 8 protect 2^(n-1) sectors; 9 and above protect the whole array.
constexpr unsigned LARGEST_PARTIAL_LEVEL = 8;
constexpr unsigned WHOLE_ARRAY_LEVEL = 9;

bool allBytesAre(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH], std::uint8_t value) {
    return std::all_of(std::begin(bytes), std::end(bytes),
                       [&](std::uint8_t byte) { return byte == value; });
}

const KnownPart* knownPart(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH]) {
    for (const KnownPart& part : KNOWN_PARTS)
        if (std::equal(std::begin(bytes), std::end(bytes), std::begin(part.bytes)))
            return &part;
    return nullptr;
}

std::string manufacturerName(std::uint8_t code) {
    for (const Manufacturer& manufacturer : MANUFACTURERS)
        if (manufacturer.code == code)
            return manufacturer.name;
    return {};
}

std::uint32_t sectorSizeOf(const Identity& identity) {
    return identity.sectorSize != 0 ? identity.sectorSize : SECTOR_SIZE;
}

std::uint8_t protectionBits(unsigned level) {
    return static_cast<std::uint8_t>((level & 0x07) << 2 | (level & 0x08) << 3);
}

} // namespace

bool knowsProtectionScheme(const Identity& identity) {
    return identity.bytes[0] == MICRON && identity.size != 0;
}

ProtectedRange protectedRange(const StatusRegister& status, const Identity& identity) {
    if (status.blockProtection == 0)
        return {};
    if (!knowsProtectionScheme(identity))
        return {0, identity.size != 0 ? identity.size : 0xFFFFFFFFu};
    const std::uint32_t sectorSize = sectorSizeOf(identity);
    const std::uint32_t sectors = identity.size / sectorSize;
    const std::uint32_t protectedSectors =
        std::min<std::uint64_t>(sectors, 1ull << (status.blockProtection - 1));
    const std::uint32_t length = protectedSectors * sectorSize;
    return {status.protectsBottom ? 0 : identity.size - length, length};
}

std::vector<std::uint32_t> protectableSizes(const Identity& identity) {
    std::vector<std::uint32_t> sizes;
    if (!knowsProtectionScheme(identity))
        return sizes;
    for (unsigned level = 1; level <= LARGEST_PARTIAL_LEVEL; ++level) {
        const std::uint64_t size = std::uint64_t{sectorSizeOf(identity)} << (level - 1);
        if (size < identity.size)
            sizes.push_back(static_cast<std::uint32_t>(size));
    }
    sizes.push_back(identity.size);
    return sizes;
}

std::optional<std::uint8_t> statusProtecting(std::uint32_t size, bool top, std::uint8_t current,
                                             const Identity& identity) {
    if (!knowsProtectionScheme(identity))
        return std::nullopt;
    unsigned level = 0;
    if (size == identity.size)
        level = WHOLE_ARRAY_LEVEL;
    for (unsigned n = 1; n <= LARGEST_PARTIAL_LEVEL && level == 0; ++n)
        if (std::uint64_t{sectorSizeOf(identity)} << (n - 1) == size && size < identity.size)
            level = n;
    if (level == 0)
        return std::nullopt;
    const std::uint8_t kept = current & ~(STATUS_PROTECTION_BITS | STATUS_TOP_BOTTOM);
    return static_cast<std::uint8_t>(kept | protectionBits(level) | (top ? 0 : STATUS_TOP_BOTTOM));
}

std::uint8_t statusUnprotected(std::uint8_t current) {
    return current & ~STATUS_PROTECTION_BITS;
}

Identity decodeIdentification(const std::uint8_t (&bytes)[JEDEC_ID_LENGTH]) {
    Identity identity;
    std::copy(std::begin(bytes), std::end(bytes), std::begin(identity.bytes));
    identity.answering = !allBytesAre(bytes, 0x00) && !allBytesAre(bytes, 0xFF);
    if (!identity.answering)
        return identity;
    identity.manufacturer = manufacturerName(bytes[0]);
    if (const KnownPart* part = knownPart(bytes)) {
        identity.part = part->name;
        identity.size = part->size;
        identity.sectorSize = part->sectorSize;
    } else if (bytes[2] >= SMALLEST_CAPACITY_CODE && bytes[2] <= LARGEST_CAPACITY_CODE) {
        identity.size = 1u << bytes[2];
    }
    return identity;
}

StatusRegister decodeStatusRegister(std::uint8_t value) {
    StatusRegister status;
    status.value = value;
    status.busy = (value & STATUS_BUSY) != 0;
    status.writeEnabled = (value & STATUS_WRITE_ENABLED) != 0;
    // BP0 to BP2 are bits 2 to 4, BP3 is bit 6.
    status.blockProtection = ((value >> 2) & 0x07) | ((value >> 3) & 0x08);
    status.protectsBottom = (value & STATUS_TOP_BOTTOM) != 0;
    status.statusWriteDisabled = (value & STATUS_WRITE_DISABLE) != 0;
    return status;
}

std::string identificationText(const Identity& identity) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%02X 0x%02X 0x%02X", identity.bytes[0], identity.bytes[1],
                  identity.bytes[2]);
    return text;
}

std::string protectionText(const StatusRegister& status, const Identity& identity) {
    if (status.blockProtection == 0)
        return "none";
    if (!knowsProtectionScheme(identity))
        return "block-protection bits " + std::to_string(status.blockProtection) +
               ": part of the array is write-protected";
    const ProtectedRange range = protectedRange(status, identity);
    if (range.length == identity.size)
        return "the whole array";
    const std::uint32_t sectorSize = sectorSizeOf(identity);
    const std::uint32_t first = range.address / sectorSize;
    return "sectors " + std::to_string(first) + " to " +
           std::to_string(first + range.length / sectorSize - 1) + " (" +
           (status.protectsBottom ? "bottom " : "top ") + sizeText(range.length) + ")";
}

} // namespace flash
