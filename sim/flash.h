// An SPI NOR flash modeled on one of the parts of flash_parts.h (the Micron N25Q128, 3 V, unless
// told otherwise): its array, identification, SFDP, status register, the single-I/O command set
// with its erase sizes and the timing of its program and erase cycles. The flash is driven edge
// by edge, as its pins see the bus: chip select, rising clock edges that latch data in, falling
// edges that shift data out.
#pragma once

#include "flash_parts.h"
#include "timing.h"

#include <array>
#include <cstddef>
#include <cstdint>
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

    // Power back after the module was unplugged: the array and the non-volatile status bits as
    // they were, the write enable latch cleared, no cycle running, no frame begun. The command
    // log starts again, so that a module plugged in again and again keeps one plugging's log.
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
    bool inContinuousRead() const { return continuousRead_; }
    void failProgramBits(std::uint32_t address, std::uint8_t mask);

    // Keeps the array in the file at path (created erased when missing), and the status
    // register's non-volatile bits in path + ".status" (one byte; none when missing): 0 or errno.
    int keepInFile(const char* path);
    std::uint8_t nonVolatileStatus() const { return statusBits_; }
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

    void startFrame();
    void endFrame(Nanos t);
    void latchByte(std::uint8_t byte, Nanos t);
    void loadOutput(Nanos t);
    std::uint8_t statusRegister(Nanos t);
    bool busy(Nanos t);
    bool isProtected(std::uint32_t address, std::uint32_t length) const;
    void execute(Nanos t);
    void startCycle(Nanos t, const CycleTime& time);
    void programPage();
    void erase(std::uint32_t address, std::uint32_t length);
    bool hasAddress(std::uint8_t opcode) const;
    bool knownOpcode(std::uint8_t opcode) const;
    int addressLength(std::uint8_t opcode) const;
    const EraseType* eraseOf(std::uint8_t opcode) const;
    bool erasable(const EraseType& erase, std::uint32_t start) const;
    void eraseCommand(const EraseType& erase, Nanos t, bool& acted);
    void mapFile(int fd, std::uint32_t oldSize);
    void releaseFile();
    void settleStatusWrite();
    void saveStatusBits() const;
    void loadStatusBits(const std::string& path);
    void resetMemory(Nanos t);

    const FlashPart* part_;
    std::uint8_t* array_;
    std::vector<std::uint8_t> memory_;
    void* mapping_ = nullptr;
    std::string filePath_;

    // Status register: the non-volatile bits written by WRITE STATUS, the write-enable latch and
    // the end of the program or erase cycle in progress.
    std::uint8_t statusBits_ = 0;
    std::uint8_t pendingStatusBits_ = 0;
    bool writeEnable_ = false;
    bool cycleRunning_ = false;
    bool statusWritePending_ = false;
    Nanos cycleEnd_ = 0;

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
    std::uint8_t statusValue_ = 0;

    bool maximumTimings_ = false;
    bool stuckBusy_ = false;
    bool continuousRead_ = false;
    bool resetEnabled_ = false; // the last frame was reset enable
    Nanos resetEnd_ = 0;        // the part takes no command until then after a reset
    std::string statusPath_;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> weakBits_;

    std::vector<FlashCommand> commands_;
    std::array<std::uint64_t, 256> commandsByOpcode_{};
    std::uint64_t busyNanos_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace ftsim
