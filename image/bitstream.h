// What a 7-series configuration image says about itself, read from its configuration packets:
// where the sync word sits, the IDCODE it is made for, the warm-boot address (WBSTAR) and whether
// an IPROG command starts another image, CRC checks, compression and encryption, and where the
// configuration data ends. Reading stops at the DESYNC command or at the end of the bytes given,
// so the first few KiB of an image are enough for everything but its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace image {

struct BitstreamInfo {
    bool syncFound = false;
    std::size_t syncOffset = 0; // of the sync word's first byte, from the start of the bytes
    // No sync word, but its bits reversed in each byte (0x5599AA66) at syncOffset, within the
    // first SYNC_WINDOW bytes: an image made for SelectMAP or BPI, which an FPGA configured from
    // SPI flash never finds its start in.
    bool bitSwapped = false;
    // The packets after the sync word are 16-bit ones, as Spartan-6 devices take them; only the
    // IDCODE is read from them.
    bool sixteenBitPackets = false;
    std::optional<std::uint32_t> idcode;
    std::optional<std::uint32_t> wbstar;    // the last value written
    std::optional<std::uint32_t> bspi;      // the SPI read command the FPGA is told to use
    bool iprog = false;                     // an IPROG command: the FPGA loads from WBSTAR
    std::optional<std::size_t> iprogOffset; // of the IPROG command's header
    unsigned crcChecks = 0;                 // writes of the CRC register
    unsigned crcResets = 0;                 // RCRC commands
    bool compressed = false;                // multiple-frame writes (MFWR)
    bool encrypted = false;                 // a CBC (cipher block chaining) value written
    std::uint64_t frameDataBytes = 0;       // carried by FDRI writes
    bool desync = false;                    // the DESYNC command was reached
    bool cutOff = false;                    // the bytes ended before DESYNC
    // Where the configuration data ends: after the DESYNC command, or where the bytes or the
    // packets ran out.
    std::uint64_t end = 0;
    // Where the data would end by the word counts read: beyond end when the bytes stopped inside
    // a packet, so that the first KiB of an image tell how far its frame data reaches.
    std::uint64_t reaches = 0;
    // Empty, or one line on a packet that makes no sense (a word count beyond the data, an
    // unknown packet type); reading stopped there.
    std::string problem;
};

BitstreamInfo readBitstream(const std::uint8_t* data, std::size_t size);

// Whether the image tells the FPGA to read its SPI flash with 4-byte addresses, as the vendor's
// 32-bit SPI address option does: a BSPI write whose read opcode (its low byte) is one of the
// 4-byte reads (13h, 0Ch, 3Ch, 6Ch, BCh, ECh). Not confirmed against a bitstream made with the
// option: without a BSPI write the image is taken to use three address bytes.
bool asksFourByteAddresses(const BitstreamInfo& info);

// The start address in a WBSTAR value (bits 28-0); the top bits choose parallel-flash pins.
std::uint32_t warmBootAddress(std::uint32_t wbstar);

enum class Family {
    Unknown,
    Kintex7,
    Artix7,
    Spartan7,
    Virtex7,
    Zynq7000,
    Spartan6,
    UltraScale,
    UltraScalePlus
};

// "Kintex-7", "UltraScale+"; "an unknown family" for Unknown.
const char* familyName(Family family);

// "XC7K325T" for an IDCODE of a part the tool knows (the revision bits 31-28 ignored), else empty.
std::string partOfIdcode(std::uint32_t idcode);

// The family of a part the tool knows, else Unknown.
Family familyOfIdcode(std::uint32_t idcode);

// "0x03651093 (XC7K325T, Kintex-7)", or with "a device not known by name".
std::string idcodeText(std::uint32_t idcode);

// Whether two IDCODEs name the same device, whatever their silicon revision.
bool sameDevice(std::uint32_t first, std::uint32_t second);

} // namespace image
