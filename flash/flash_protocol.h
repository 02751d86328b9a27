// How a front end drives whole flash operations over a channel that setupDevice opened and set up.
// Two ways implement it: the dialog's own command sequence (the engine's phases, byte for byte
// what Program Flash sends) and the batched protocol, which packs each flash operation into one
// USB write. Every operation reports through the run's events (phase start, progress and end, log
// lines), stops at its next safe point once the stop check says so (returning status::STOPPED),
// and never throws.
#pragma once

#include "flash_vocabulary.h"
#include "part_table.h"

#include <cstdint>
#include <vector>

namespace flash {

// Flash addresses an image gives bytes for.
struct Extent {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint64_t end() const { return std::uint64_t{address} + length; }
};

// An image where it goes: bytes for the flash from address on, of which only those in extents
// (in address order, not overlapping) are the image's. Every other byte of the flash keeps what it
// holds, also in a sector the image covers only in part.
struct Placement {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::vector<Extent> extents;

    // All of bytes, from address 0.
    static Placement whole(const std::uint8_t* bytes, std::uint32_t length) {
        return {bytes, 0, length, {{0, length}}};
    }
    std::uint64_t end() const { return std::uint64_t{address} + length; }
};

// What a program or verify run found and did; filled as far as the run got.
struct RunReport {
    std::uint32_t sectorsErased = 0;
    std::uint32_t subsectorsErased = 0; // 4 KiB erases where they cost less than a sector's
    std::uint64_t bytesPreserved = 0;   // outside the image in the sectors it touches, read
                                        // first and holding what they held when the run ended
    // Bytes to keep that an erase took and the run did not put back: it failed in between.
    std::vector<Extent> keptNotRestored;
    std::uint32_t sectorsUnchanged = 0;    // already held the image: neither erased nor written
    std::uint32_t sectorsWithoutErase = 0; // only bits from 1 to 0 were needed
    // Of the sectors to erase or program, those the flash holds as planned: every page of
    // theirs taken (as the run went, not as it was planned).
    std::uint32_t sectorsProgrammed = 0;
    std::uint32_t pagesProgrammed = 0;
    std::uint64_t bytesRead = 0;     // read from the flash, comparison and verification
    std::uint64_t bytesVerified = 0; // image bytes found equal on the flash
    // Set by a verification that found a difference.
    bool differs = false;
    std::uint32_t firstDifference = 0; // flash address of the first differing byte
    std::uint64_t differingBytes = 0;
};

// What a program run tells about the bytes it keeps in the sectors it erases, so that a front end
// can keep them where no unplug, kill or power cut reaches them, and say why a stop waits.
class KeptBytes {
  public:
    virtual ~KeptBytes() = default;
    // Before the first erase that takes bytes to keep with it: every span the run keeps in the
    // erases it makes, their bytes in flash indexed by flash address.
    virtual void beforeErase(const std::vector<Extent>& kept, const std::uint8_t* flash) = 0;
    // A stop was asked for while the erased sector at address still lacks its kept bytes: the
    // run takes it once they are back.
    virtual void stopWaits(const Extent& erased) = 0;
    // Every byte given to beforeErase is in the flash again.
    virtual void restored() = 0;
};

struct ProgramOptions {
    bool full = false; // erase and program every sector of the image, whatever the flash holds
    KeptBytes* kept = nullptr; // told about the kept bytes, when someone wants to know
};

class Protocol {
  public:
    virtual ~Protocol() = default;

    virtual int readIdentification(std::uint8_t (&id)[JEDEC_ID_LENGTH]) = 0;
    virtual int readStatusRegister(std::uint8_t& status) = 0;
    // Write enable, write status with value, and the wait for the write to end.
    virtual int writeStatusRegister(std::uint8_t value) = 0;
    // Any register the part answers: the opcode, then length bytes in (the identification's extra
    // bytes, a configuration register). status::NOT_SUPPORTED where the protocol sends only the
    // dialog's commands.
    virtual int readRegister(std::uint8_t opcode, std::uint8_t* out, std::uint32_t length) = 0;
    // Write enable, the opcode with its data bytes, and the wait for the write to end.
    virtual int writeRegister(std::uint8_t opcode, const std::uint8_t* bytes,
                              std::uint32_t length) = 0;
    // length bytes of the part's SFDP tables from address on.
    virtual int readSfdp(std::uint32_t address, std::uint8_t* out, std::uint32_t length) = 0;
    // The identified part's facts for every operation after it, until then the model part's;
    // foundInFourByteMode: an earlier user left it taking four address bytes.
    virtual void usePart(const Part& part, bool foundInFourByteMode) = 0;
    // Reset enable then reset memory, each its own frame, and the wait the part needs after it:
    // back to its power-on mode from whatever mode an earlier master of the bus left it in.
    virtual int resetFlash() = 0;
    // Copies length bytes from address on into out.
    virtual int read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) = 0;
    // Erases the sectors that [address, address + length) touches.
    virtual int erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual int eraseChip() = 0;
    // Puts the image where it goes and reads back every byte written: 0 only when the flash
    // holds the image; status::IMAGE_DIFFERS with report.differs set when it does not.
    virtual int program(const Placement& image, const ProgramOptions& options,
                        RunReport& report) = 0;
    // Compares the image's bytes with the flash's: 0 when equal, IMAGE_DIFFERS otherwise.
    virtual int verify(const Placement& image, RunReport& report) = 0;

    // The same for an image at address 0.
    int program(const std::uint8_t* image, std::uint32_t length, const ProgramOptions& options,
                RunReport& report) {
        return program(Placement::whole(image, length), options, report);
    }
    int verify(const std::uint8_t* image, std::uint32_t length, RunReport& report) {
        return verify(Placement::whole(image, length), report);
    }
};

} // namespace flash
