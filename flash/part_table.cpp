#include "part_table.h"

#include "flash_vocabulary.h"

#include <algorithm>

namespace flash {

namespace {

constexpr std::uint32_t KIB = 1024;
constexpr std::uint32_t MIB = 1024 * KIB;

constexpr std::uint8_t FLAG_STATUS = 0x70;
constexpr std::uint8_t READ_CONFIG_35 = 0x35; // Spansion CR1, Winbond SR2
constexpr std::uint8_t READ_CONFIG_15 = 0x15; // Macronix CR, Winbond SR3
constexpr std::uint8_t READ_FUNCTION = 0x48;  // ISSI function register
constexpr std::uint8_t READ_BANK = 0x16;      // Spansion and ISSI bank address register
constexpr std::uint8_t WRITE_SR2 = 0x31;

RegisterBit inStatus(std::uint8_t mask) {
    return {READ_STATUS_OPCODE, mask};
}

struct Manufacturer {
    std::uint8_t code;
    const char* name;
};

constexpr Manufacturer MANUFACTURERS[] = {
    {0x20, "Micron"}, {0x01, "Spansion"}, {0xC2, "Macronix"}, {0xEF, "Winbond"}, {0x9D, "ISSI"}};

// The identification's third byte as a size: two to its power up to 0x19 (32 MiB); Micron counts
// on from 0x20 for 512 Mbit and up.
std::uint32_t capacityBytes(std::uint8_t capacity) {
    const unsigned power = capacity >= 0x20 ? capacity - 6u : capacity;
    return power < 32 ? 1u << power : 0;
}

Part named(const char* name, std::uint8_t manufacturer, std::uint8_t type, std::uint8_t capacity) {
    Part part;
    part.name = name;
    part.manufacturer = manufacturerOf(manufacturer);
    part.id[0] = manufacturer;
    part.id[1] = type;
    part.id[2] = capacity;
    part.size = capacityBytes(capacity);
    return part;
}

Part withCapacity(Part part, const char* name, std::uint8_t capacity) {
    part.name = name;
    part.id[2] = capacity;
    part.size = capacityBytes(capacity);
    return part;
}

// Above 16 MiB every family here has opcodes that carry four address bytes; the mode bit only
// tells how an earlier user left the part.
Part beyond16MiB(Part part, RegisterBit mode) {
    part.fourByte = FourByteAccess::Dedicated;
    part.fourByteMode = mode;
    return part;
}

void addFourByteErases(Part& part, std::uint8_t erase4K, std::uint8_t erase32K,
                       std::uint8_t erase64K) {
    for (EraseType& erase : part.erases)
        erase.opcode4 = erase.size == 4 * KIB    ? erase4K
                        : erase.size == 32 * KIB ? erase32K
                        : erase.size == 64 * KIB ? erase64K
                                                 : 0;
}

// Micron's status register: BP0-BP2 bits 2-4, BP3 bit 6, top/bottom bit 5, all writable.
// The MT25QL answers as the N25Q of its size does: the page time is the MT25QL's 120 us, from
// which the page pipeline's wait grows to an N25Q's 500 us within its first hundred pages, where
// starting from 500 us would program an MT25QL at a quarter of its pace; the maximum is the
// N25Q's.
Part micron(const char* name, std::uint8_t type, std::uint8_t capacity) {
    Part part = named(name, 0x20, type, capacity);
    part.pageTypicalUs = 120;
    part.pageMaximumUs = 5000;
    part.pageSize = PAGE_SIZE;
    part.erases = {{SUBSECTOR_SIZE, SUBSECTOR_ERASE, 0, 250, 800},
                   {SECTOR_SIZE, SECTOR_ERASE, 0, 700, 3000}};
    part.chipEraseTypicalS = 170;
    part.chipEraseMaximumS = 250;
    part.modeChangeNeedsWriteEnable = true;
    part.protection.levelBits = 0x5C;
    part.protection.firstLevel = SECTOR_SIZE;
    part.protection.bottom = inStatus(STATUS_TOP_BOTTOM);
    part.protection.statusLock = inStatus(STATUS_WRITE_DISABLE);
    return part;
}

Part micron256() {
    Part part = beyond16MiB(micron("Micron N25Q256 / MT25QL256", 0xBA, 0x19), {FLAG_STATUS, 0x01});
    part.chipEraseTypicalS = 240;
    part.chipEraseMaximumS = 480;
    addFourByteErases(part, 0x21, 0, 0xDC);
    return part;
}

// Two dies: each program and erase ends when the flag status says so.
Part micron512() {
    Part part = beyond16MiB(micron("Micron MT25QL512", 0xBA, 0x20), {FLAG_STATUS, 0x01});
    part.pageMaximumUs = 1800;
    part.erases = {{4 * KIB, 0x20, 0x21, 50, 400},
                   {32 * KIB, 0x52, 0x5C, 100, 1000},
                   {64 * KIB, 0xD8, 0xDC, 150, 1000}};
    part.chipEraseTypicalS = 153;
    part.chipEraseMaximumS = 460;
    part.pollsFlagStatus = true;
    return part;
}

// The S family: BP0-BP2 in the status register, protecting 1/64 of the array and up; TBPROT in
// the configuration register is one-time programmable, and 01h writes both registers. Its 4 KiB
// erase reaches only the parameter sectors at one end, so the table leaves it out.
Part spansionS(const char* name, std::uint8_t type, std::uint8_t capacity,
               std::uint8_t architecture, std::uint32_t sectorKiB, std::uint32_t sectorTypicalMs,
               std::uint32_t sectorMaximumMs) {
    Part part = named(name, 0x01, type, capacity);
    part.extra[0] = 0x4D;
    part.extra[1] = architecture;
    part.extraLength = 2;
    part.pageTypicalUs = 250;
    part.pageMaximumUs = 750;
    part.erases = {{sectorKiB * KIB, 0xD8, 0, sectorTypicalMs, sectorMaximumMs}};
    part.chipEraseTypicalS = 33u << (capacity - 0x18);
    part.chipEraseMaximumS = 165u << (capacity - 0x18);
    part.registers = {READ_CONFIG_35, 0, true};
    part.protection.levelBits = 0x1C;
    part.protection.firstLevel = part.size / 64;
    part.protection.bottom = {READ_CONFIG_35, 0x20};
    part.protection.bottomOneTime = true;
    part.protection.statusLock = inStatus(0x80);
    part.quadEnable = {READ_CONFIG_35, 0x02};
    return part;
}

Part spansion256S(const char* name, std::uint8_t architecture, std::uint32_t sectorKiB,
                  std::uint32_t sectorTypicalMs, std::uint32_t sectorMaximumMs) {
    Part part = beyond16MiB(
        spansionS(name, 0x02, 0x19, architecture, sectorKiB, sectorTypicalMs, sectorMaximumMs),
        {READ_BANK, 0x80});
    part.erases.front().opcode4 = 0xDC;
    return part;
}

// The L family keeps Winbond's layout: three BP bits and SEC on the 128 Mbit part, four BP bits
// on the 256 Mbit one; TBPROT is non-volatile and writable, CMP and QE are in CR1.
Part spansionL128() {
    Part part = named("Spansion S25FL128L", 0x01, 0x60, 0x18);
    part.pageTypicalUs = 450;
    part.pageMaximumUs = 1350;
    part.erases = {{4 * KIB, 0x20, 0, 50, 400},
                   {32 * KIB, 0x52, 0, 160, 1150},
                   {64 * KIB, 0xD8, 0, 270, 1150}};
    part.chipEraseTypicalS = 55;
    part.chipEraseMaximumS = 150;
    part.registers = {READ_CONFIG_35, 0, true};
    part.protection.levelBits = 0x1C;
    part.protection.firstLevel = part.size / 64;
    part.protection.bottom = inStatus(0x20);
    part.protection.smallUnits = inStatus(0x40);
    part.protection.complement = {READ_CONFIG_35, 0x40};
    part.protection.statusLock = inStatus(0x80);
    part.quadEnable = {READ_CONFIG_35, 0x02};
    return part;
}

Part spansionL256() {
    Part part = beyond16MiB(withCapacity(spansionL128(), "Spansion S25FL256L", 0x19), {});
    part.chipEraseTypicalS = 110;
    part.chipEraseMaximumS = 300;
    addFourByteErases(part, 0x21, 0x53, 0xDC);
    part.protection.levelBits = 0x3C;
    part.protection.firstLevel = 64 * KIB;
    part.protection.bottom = inStatus(0x40);
    part.protection.smallUnits = {};
    return part;
}

// Macronix's and ISSI's status register: BP0-BP3 bits 2-5 from 64 KiB on, QE bit 6 (where Micron
// has BP3), SRWD bit 7; top/bottom one-time programmable in another register.
void quadEnableInBit6(Part& part, RegisterBit bottom) {
    part.protection.levelBits = 0x3C;
    part.protection.firstLevel = 64 * KIB;
    part.protection.bottom = bottom;
    part.protection.bottomOneTime = true;
    part.protection.statusLock = inStatus(0x80);
    part.quadEnable = inStatus(0x40);
}

// Top/bottom in the configuration register, which 01h writes after the status byte.
Part macronix(const char* name, std::uint8_t capacity) {
    Part part = named(name, 0xC2, 0x20, capacity);
    part.pageTypicalUs = 330;
    part.pageMaximumUs = 3000;
    part.erases = {{4 * KIB, 0x20, 0, 43, 400},
                   {32 * KIB, 0x52, 0, 200, 1000},
                   {64 * KIB, 0xD8, 0, 340, 2000}};
    part.chipEraseTypicalS = 50;
    part.chipEraseMaximumS = 150;
    part.registers = {READ_CONFIG_15, 0, true};
    quadEnableInBit6(part, {READ_CONFIG_15, 0x08});
    return part;
}

Part macronix256() {
    Part part = beyond16MiB(macronix("Macronix MX25L25645G", 0x19), {READ_CONFIG_15, 0x20});
    part.chipEraseTypicalS = 100;
    part.chipEraseMaximumS = 300;
    addFourByteErases(part, 0x21, 0x5C, 0xDC);
    return part;
}

// SR1: BP0-BP2, TB, SEC; SR2 (its own write, 31h): QE and CMP; SR3: WPS, and on the 256 Mbit part
// ADS, the address mode in force.
Part winbond128(const char* name, std::uint8_t type) {
    Part part = named(name, 0xEF, type, 0x18);
    part.pageTypicalUs = 400;
    part.pageMaximumUs = 3000;
    part.erases = {{4 * KIB, 0x20, 0, 45, 400},
                   {32 * KIB, 0x52, 0, 120, 1600},
                   {64 * KIB, 0xD8, 0, 150, 2000}};
    part.chipEraseTypicalS = 40;
    part.chipEraseMaximumS = 200;
    part.registers = {READ_CONFIG_35, WRITE_SR2, false};
    part.protection.levelBits = 0x1C;
    part.protection.firstLevel = part.size / 64;
    part.protection.bottom = inStatus(0x20);
    part.protection.smallUnits = inStatus(0x40);
    part.protection.complement = {READ_CONFIG_35, 0x40};
    part.protection.blockLocks = {READ_CONFIG_15, 0x04};
    part.protection.statusLock = inStatus(0x80);
    part.quadEnable = {READ_CONFIG_35, 0x02};
    return part;
}

Part winbond256(const char* name, std::uint8_t type) {
    Part part =
        beyond16MiB(withCapacity(winbond128(name, type), name, 0x19), {READ_CONFIG_15, 0x01});
    part.chipEraseTypicalS = 80;
    part.chipEraseMaximumS = 400;
    addFourByteErases(part, 0x21, 0, 0xDC);
    part.protection.levelBits = 0x3C;
    part.protection.firstLevel = 64 * KIB;
    part.protection.bottom = inStatus(0x40);
    part.protection.smallUnits = {};
    return part;
}

// Top/bottom (TBS) in the function register, which the tool never writes.
Part issi(const char* name, std::uint8_t capacity) {
    Part part = named(name, 0x9D, 0x60, capacity);
    part.pageTypicalUs = 200;
    part.pageMaximumUs = 800;
    part.erases = {
        {4 * KIB, 0x20, 0, 70, 300}, {32 * KIB, 0x52, 0, 100, 500}, {64 * KIB, 0xD8, 0, 150, 1000}};
    part.chipEraseTypicalS = 45u << (capacity - 0x18);
    part.chipEraseMaximumS = 180u << (capacity - 0x18);
    quadEnableInBit6(part, {READ_FUNCTION, 0x02});
    return part;
}

Part issi256() {
    Part part = beyond16MiB(issi("ISSI IS25LP256", 0x19), {READ_BANK, 0x80});
    part.leave4 = 0x29;
    addFourByteErases(part, 0x21, 0x5C, 0xDC);
    return part;
}

std::vector<Part> makeTable() {
    return {
        // The MT25QL128 answers as the N25Q128 does, and nothing the tool reads tells them apart:
        // the entry takes the faster part's page time and the longer maxima of either.
        micron("Micron N25Q128", 0xBA, 0x18),
        micron("Micron N25Q128 (1.8 V)", 0xBB, 0x18),
        micron256(),
        micron512(),
        spansionS("Spansion S25FL128S (64 KiB sectors)", 0x20, 0x18, 0x01, 64, 130, 650),
        spansionS("Spansion S25FL128S (256 KiB sectors)", 0x20, 0x18, 0x00, 256, 520, 2600),
        spansion256S("Spansion S25FL256S (64 KiB sectors)", 0x01, 64, 130, 650),
        spansion256S("Spansion S25FL256S (256 KiB sectors)", 0x00, 256, 520, 2600),
        spansionL128(),
        spansionL256(),
        macronix("Macronix MX25L12835F / MX25L12833F / MX25L12845G", 0x18),
        macronix256(),
        winbond128("Winbond W25Q128JV", 0x40),
        winbond128("Winbond W25Q128JV-M", 0x70),
        winbond256("Winbond W25Q256JV", 0x40),
        winbond256("Winbond W25Q256JV-M", 0x70),
        issi("ISSI IS25LP128", 0x18),
        issi256(),
    };
}

bool sameJedec(const Part& part, const std::uint8_t* bytes) {
    return std::equal(std::begin(part.id), std::end(part.id), bytes);
}

bool extraMatches(const Part& part, const Identification& identification) {
    return part.extraLength == 0 || (identification.length >= JEDEC_BYTES + part.extraLength &&
                                     std::equal(part.extra, part.extra + part.extraLength,
                                                identification.bytes + JEDEC_BYTES));
}

} // namespace

const std::vector<Part>& partTable() {
    static const std::vector<Part> table = makeTable();
    return table;
}

bool needsExtraBytes(const std::uint8_t (&id)[JEDEC_BYTES]) {
    return std::any_of(partTable().begin(), partTable().end(), [&](const Part& part) {
        return part.extraLength != 0 && sameJedec(part, id);
    });
}

std::optional<Part> findPart(const Identification& identification) {
    for (const Part& part : partTable())
        if (sameJedec(part, identification.bytes) && extraMatches(part, identification))
            return part;
    return std::nullopt;
}

std::string manufacturerOf(std::uint8_t code) {
    for (const Manufacturer& manufacturer : MANUFACTURERS)
        if (manufacturer.code == code)
            return manufacturer.name;
    return {};
}

std::uint32_t smallestSectorOfAnyPart() {
    std::uint32_t smallest = modelPart().sector().size;
    for (const Part& part : partTable())
        smallest = std::min(smallest, part.sector().size);
    return smallest;
}

std::uint32_t largestPartSize() {
    std::uint32_t largest = 0;
    for (const Part& part : partTable())
        largest = std::max(largest, part.size);
    return largest;
}

const Part& modelPart() {
    return partTable().front();
}

} // namespace flash
