// How a front end drives whole flash operations over a channel that setupDevice opened and set up.
// Two ways implement it: the dialog's own command sequence (the engine's phases, byte for byte
// what Program Flash sends) and the batched protocol, which packs each flash operation into one
// USB write. Every operation reports through the run's events (phase start, progress and end, log
// lines), stops at its next safe point once the stop check says so (returning status::STOPPED),
// and never throws.
#pragma once

#include "flash_vocabulary.h"

#include <cstdint>

namespace flash {

// What a program or verify run found and did; filled as far as the run got.
struct RunReport {
    std::uint32_t sectorsErased = 0;
    std::uint32_t sectorsUnchanged = 0;    // already held the image: neither erased nor written
    std::uint32_t sectorsWithoutErase = 0; // only bits from 1 to 0 were needed
    std::uint32_t pagesProgrammed = 0;
    std::uint64_t bytesRead = 0;     // read from the flash, comparison and verification
    std::uint64_t bytesVerified = 0; // image bytes found equal on the flash
    // Set by a verification that found a difference.
    bool differs = false;
    std::uint32_t firstDifference = 0; // flash address of the first differing byte
    std::uint64_t differingBytes = 0;
};

struct ProgramOptions {
    bool full = false; // erase and program every sector of the image, whatever the flash holds
};

class Protocol {
  public:
    virtual ~Protocol() = default;

    virtual int readIdentification(std::uint8_t (&id)[JEDEC_ID_LENGTH]) = 0;
    virtual int readStatusRegister(std::uint8_t& status) = 0;
    // Copies length bytes from address on into out.
    virtual int read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) = 0;
    // Erases the sectors that [address, address + length) touches.
    virtual int erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual int eraseChip() = 0;
    // Puts image at flash address 0 and reads back every byte written: 0 only when the flash
    // holds the image; status::IMAGE_DIFFERS with report.differs set when it does not.
    virtual int program(const std::uint8_t* image, std::uint32_t length,
                        const ProgramOptions& options, RunReport& report) = 0;
    // Compares the flash from address 0 with image: 0 when equal, IMAGE_DIFFERS otherwise.
    virtual int verify(const std::uint8_t* image, std::uint32_t length, RunReport& report) = 0;
};

} // namespace flash
