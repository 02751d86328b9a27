// An SPI NOR flash modeled on one of the parts of flash_parts.h (the Micron N25Q128, 3 V, unless
// told otherwise): its array, identification, SFDP, its family's registers and protection
// (flash_registers.h), four-byte address mode, the single-I/O command set with its erase sizes
// and the timing of its program and erase cycles. The flash is driven edge
// by edge, as its pins see the bus: chip select, rising clock edges that latch data in, falling
// edges that shift data out.
#pragma once

#include "files.h"
#include "flash_parts.h"
#include "flash_registers.h"
#include "timing.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ftsim {

struct FlashCommand {
    std::uint8_t opcode;
    std::uint32_t address;
    std::uint32_t length;
    bool acted;
};

class Flash {
  public:
    explicit Flash(const FlashPart& part = defaultFlashPart());
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;
    ~Flash();

    // An erased part, idle, with its logs cleared and its faults removed; the contents file is
    // let go (its last state stays on disk).
    void reset();

    // Another part in its place, erased; a contents file kept is kept on at the part's size.
    void usePart(const FlashPart& part);
    const FlashPart& part() const { return *part_; }
    std::uint32_t size() const { return part_->size; }

    // Power back after the module was unplugged: the array and the registers' non-volatile bits
    // as they were, the volatile ones as the part starts (four-byte mode as its non-volatile
    // bits choose, per-block locks all set), the write enable latch cleared, no cycle running,
    // no frame begun. The command log starts again, so that a module plugged in again and again
    // keeps one plugging's log.
    void powerUp();

    // Chip select, active low: select(true) is S# falling, select(false) S# rising.
    void select(bool selected, Nanos t);
    bool selected() const { return selected_; }
    void rising(int dataIn, Nanos t);
    void falling(Nanos t);
    // The level the flash puts on its data output; 1 when it does not drive (the line's pull-up).
    int output() const;
    // Eight clocks in SPI mode 0 starting at a byte boundary, in one step: latches the byte and
    // returns what the master sampled on the rising edges.
    bool atByteBoundary() const { return selected_ && bitsInByte_ == 0; }
    std::uint8_t exchangeByte(std::uint8_t dataIn, Nanos t);

    void useMaximumTimings(bool on) { maximumTimings_ = on; }
    void setStuckBusy(bool on) { stuckBusy_ = on; }
    // As an earlier master of the bus may leave the part: in continuous-read (XIP) mode, where it
    // takes no single-line command and drives nothing, until reset enable and reset memory
    // (each its own frame) bring it back to its power-on mode.
    void leaveInContinuousRead() { continuousRead_ = true; }
    void failProgramBits(std::uint32_t address, std::uint8_t mask);

    // Keeps the array in the file at path (created erased when missing), and the registers'
    // non-volatile bits in path + ".status" (the status register's byte first, then the other
    // registers' in their family's order; what the file lacks stays as the part holds it); the
    // part then starts as at power-up. 0 or the system's error code (files.h).
    int keepInFile(const char* path);
    std::uint8_t nonVolatileStatus() const;

    // A register as its read opcode gives it now (write in progress as of the last command), or
    // none where the part has no such read.
    std::optional<std::uint16_t> registerValue(std::uint8_t readOpcode) const;
    // A register set as an earlier user left it, one-time bits included (kept in the file);
    // false where the part has no such read.
    bool setRegister(std::uint8_t readOpcode, std::uint16_t value);
    // The quad-enable bit, none on a part without one.
    std::optional<bool> quadEnable() const;
    bool inFourByteMode() const { return fourByte_; }
    // As an earlier user may leave a part that has the mode; false for one without.
    bool leaveInFourByteMode();
    void syncFile();
    // The contents file's path, empty while the array is kept in memory only.
    const std::string& filePath() const { return filePath_; }

    std::uint8_t* array() { return array_; }
    const std::vector<FlashCommand>& commands() const { return commands_; }
    // Every command since the reset, pluggings included, by opcode.
    const std::array<std::uint64_t, 256>& commandsByOpcode() const { return commandsByOpcode_; }
    std::uint64_t busyNanos() const { return busyNanos_; }
    std::uint64_t frames() const { return frames_; }

  private:
    enum class Phase { Opcode, Address, Dummy, Data };

    std::uint16_t& valueOf(Register which) { return values_[static_cast<std::size_t>(which)]; }
    std::uint16_t valueOf(Register which) const { return values_[static_cast<std::size_t>(which)]; }
    bool isSet(RegisterBit bit) const { return bit && (valueOf(bit.in) & bit.mask) != 0; }
    std::uint16_t shownValue(Register which, bool inCycle) const;
    void startFrame();
    void endFrame(Nanos t);
    bool executeFrame(Nanos t);
    void latchByte(std::uint8_t byte, Nanos t);
    void completeAddress();
    void loadOutput(Nanos t);
    std::uint16_t readRegister(Register which, Nanos t);
    bool busy(Nanos t);
    bool allowedWhileBusy(std::uint8_t opcode) const;
    bool erroredBusy() const;
    bool isProtected(std::uint32_t address, std::uint32_t length) const;
    bool refusedAsProtected(std::uint32_t address, std::uint32_t length, RegisterBit error);
    void startCycle(Nanos t, const CycleTime& time);
    void startProgramOrErase(Nanos t, const CycleTime& time);
    void programPage();
    void erase(std::uint32_t address, std::uint32_t length);
    bool hasAddress(std::uint8_t opcode) const;
    bool knownOpcode(std::uint8_t opcode) const;
    int addressLength(std::uint8_t opcode) const;
    bool dedicatedFourByte(std::uint8_t opcode) const;
    bool hasFourByteMode() const;
    bool entersOrLeavesFourByteMode(std::uint8_t opcode) const;
    bool isBlockLockCommand(std::uint8_t opcode) const;
    const RegisterRead* readOf(std::uint8_t opcode) const;
    const RegisterWrite* writeOf(std::uint8_t opcode) const;
    const RegisterLayout* layoutOf(Register which) const;
    const EraseType* eraseOf(std::uint8_t opcode) const;
    bool erasable(const EraseType& erase, std::uint32_t start) const;
    bool eraseCommand(const EraseType& erase, Nanos t);
    bool pageProgramCommand(Nanos t);
    bool chipEraseCommand(Nanos t);
    bool registerWrite(const RegisterWrite& write, Nanos t);
    bool fourByteModeCommand();
    bool blockLockCommand();
    void clearErrors();
    void commitRegisters(const RegisterValues& values);
    void takeModeFrom(Register which);
    void releaseFile();
    void settleStatusWrite();
    void saveRegisters() const;
    void loadRegisters(const std::string& path);
    void deliveredRegisters();
    void powerUpRegisters();
    void idle();
    void resetMemory(Nanos t);

    const FlashPart* part_;
    std::uint8_t* array_;
    std::vector<std::uint8_t> memory_;
    MappedFile file_;
    std::string filePath_;

    // The family's registers as they hold now, those a register write is about to settle, the
    // write-enable latch and the end of the program or erase cycle in progress.
    RegisterSet registers_;
    RegisterValues values_{};
    RegisterValues pendingValues_{};
    bool writeEnable_ = false;
    bool cycleRunning_ = false;
    bool statusWritePending_ = false;
    Nanos cycleEnd_ = 0;
    bool fourByte_ = false;
    // A part that requires it takes no new cycle until its flag status was read ready.
    bool flagStatusOwed_ = false;
    std::vector<bool> lockedBlocks_; // per 64 KiB block, in force while the part's WPS is set

    bool selected_ = false;
    int bitsInByte_ = 0;
    std::uint8_t inByte_ = 0;
    std::uint32_t frameBits_ = 0;
    bool outputValid_ = false;
    std::uint8_t outByte_ = 0;
    int outBit_ = 0;

    Phase phase_ = Phase::Opcode;
    std::uint8_t opcode_ = 0;
    bool ignored_ = false;
    int addressBytes_ = 0;
    std::uint32_t address_ = 0;
    std::uint32_t streamAddress_ = 0;
    std::uint32_t dataBytes_ = 0;
    std::vector<std::uint8_t> pageBuffer_;
    std::vector<std::uint8_t> writeData_; // a register write's data bytes

    bool maximumTimings_ = false;
    bool stuckBusy_ = false;
    bool continuousRead_ = false;
    bool resetEnabled_ = false; // the last frame was reset enable
    Nanos resetEnd_ = 0;        // the part takes no command until then after a reset
    std::string registersPath_;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> weakBits_;

    std::vector<FlashCommand> commands_;
    std::array<std::uint64_t, 256> commandsByOpcode_{};
    std::uint64_t busyNanos_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace ftsim
