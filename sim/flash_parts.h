// The SPI NOR parts a module may carry, as the simulated flash models them: what each answers to
// READ ID and READ SFDP, its array and erase geometry, its cycle times, and the family whose
// registers, protection and addressing it follows. Built from the parts' data sheets, for the
// simulation only: the tool keeps a table of its own.
#pragma once

#include "timing.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ftsim {

constexpr std::uint32_t kKiB = 1024;

struct CycleTime {
    Nanos typical;
    Nanos maximum;
};

struct EraseType {
    std::uint8_t opcode;
    std::uint8_t opcode4; // its four-byte-address opcode, 0 for none
    std::uint32_t size;
    CycleTime time;
};

// The register sets and protection schemes, by the families that share them.
enum class Family {
    Micron,    // N25Q, MT25Q: status with BP3 at bit 6, flag status, nonvolatile configuration
    SpansionS, // S25FL-S: status with BP0-2, configuration (TBPROT, TBPARM one-time), bank register
    SpansionL, // S25FL-L: status 1, configuration 1-3 (as Winbond's), B7h/B8h four-byte mode
    Macronix,  // MX25L: status with QE at bit 6, configuration with TB one-time
    Winbond,   // W25Q: status 1-3, CMP, SEC; W25Q256JV with BP3 and TB at bit 6, ADP
    Issi,      // IS25LP: status with QE at bit 6, function register with TBS one-time
    Unknown,   // a part the tool's table does not know: status with BP0-2 only
};

struct FlashPart {
    std::string name;
    Family family = Family::Unknown;
    std::vector<std::uint8_t> identification; // READ ID's answer; 00h after it
    std::uint32_t size = 0;
    std::uint32_t pageSize = 256;
    std::vector<EraseType> erases; // smallest first
    CycleTime pageProgram{};
    CycleTime chipErase{};
    CycleTime statusWrite{};
    std::uint32_t parameterSectors = 0; // S25FL-S with 4 KiB sectors: that many at the bottom
    bool fourByteOpcodes = false;       // 13h, 0Ch, 12h and the erases' opcode4
    bool fourByteMode = false;          // an enter and exit of four-byte address mode
    bool flagStatusRequired = false;    // flag status read after each cycle before the next
    std::vector<std::uint8_t> sfdp;     // READ SFDP's space from 0; empty: the part has none

    bool largerThanThreeBytes() const { return size > (1u << 24); }
};

// The part a name chooses ("N25Q128", "S25FL128S-256K", ...), or null.
const FlashPart* flashPartNamed(const std::string& name);
// The default: the N25Q128 (3 V).
const FlashPart& defaultFlashPart();
// Every part's name, for messages.
std::string flashPartNames();

} // namespace ftsim
