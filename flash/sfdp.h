// A part the table does not know, as its SFDP tables (JESD216) describe it: the header, the Basic
// Flash Parameter Table and, for 4-byte addresses, the 4-byte address instruction table. What
// SFDP does not give (the protection bits above all) stays unknown: such a part's protection is
// shown, never written.
#pragma once

#include "part_table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flash {

constexpr std::uint8_t READ_SFDP = 0x5A;

// Reads length bytes of the SFDP space from address on: 0 or the transport's status.
using SfdpReader =
    std::function<int(std::uint32_t address, std::uint8_t* out, std::uint32_t length)>;

struct SfdpDiscovery {
    int status = 0;           // a failed read's
    std::optional<Part> part; // facts enough to erase and program with
    std::string problem;      // why there are none: what was read
};

SfdpDiscovery discoverSfdp(const SfdpReader& read, const Identification& identification);

// The facts in the tables' words (little-endian, the first word first); fourByteTable empty when
// the part has none. Empty with problem set when they do not give size, erase types and how to
// reach every address.
std::optional<Part> partFromTables(const std::vector<std::uint32_t>& basicTable,
                                   const std::vector<std::uint32_t>& fourByteTable,
                                   std::string& problem);

// "32 MiB, 256-byte pages, erases 4 KiB (20h) and 64 KiB (D8h), 4-byte addresses through
// dedicated opcodes".
std::string sfdpSummary(const Part& part);

} // namespace flash
