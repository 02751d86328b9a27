// One USB write's worth of MPSSE commands: chip-select changes, SPI transfers, idle clocks and the
// serial-flash frames built from them. Nothing is sent here; ChannelLink sends a finished buffer.
#pragma once

#include "nor_commands.h"

#include <cstdint>
#include <vector>

namespace batched {

class CommandBuffer {
  public:
    // The low pin byte as the link holds it; chip select is driven from it.
    CommandBuffer(std::uint8_t lowPinValue, std::uint8_t lowPinDirection);

    void select();
    void deselect();
    // 1 to mpsse::LONGEST_TRANSFER bytes each.
    void bytesOut(const std::uint8_t* data, std::uint32_t length);
    void bytesIn(std::uint32_t length);
    // Clocks with chip select released for at least the given time at the given bit period: the
    // engine takes a known time for it, so it is a wait that needs no round trip.
    void idleFor(double nanoseconds, double bitNanoseconds);
    // What idleFor clocks for the time asked: whole bytes of clock.
    static double idleNanoseconds(double nanoseconds, double bitNanoseconds);
    void sendImmediate();
    // Serial clock = base / ((1 + divisor) * 2), the base 12 MHz with divide-by-5, else 60 MHz.
    void clockRate(bool divideBy5, std::uint16_t divisor);

    // Whole frames, chip select asserted around each.
    void opcodeFrame(std::uint8_t opcode);
    // The opcode and its data bytes.
    void dataFrame(std::uint8_t opcode, const std::uint8_t* data, std::uint32_t length);
    void addressedFrame(const flash::AddressedCommand& command, std::uint32_t address);
    void pageFrame(const flash::AddressedCommand& command, std::uint32_t address,
                   const std::uint8_t* data, std::uint32_t length);
    // The opcode, then answerLength bytes in.
    void queryFrame(std::uint8_t opcode, std::uint32_t answerLength);
    void statusFrame(); // answers one status byte
    // The opcode, a 3-byte address and a dummy byte, then answerLength bytes in (SFDP).
    void addressedQueryFrame(std::uint8_t opcode, std::uint32_t address,
                             std::uint32_t answerLength);
    // Asserts chip select and starts a read at address; bytesIn then streams the array.
    void startRead(const flash::AddressedCommand& command, std::uint32_t address);

    bool chipSelected() const;
    std::uint8_t* data() { return bytes_.data(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    // How many bytes the buffer's commands send back.
    std::uint32_t answerLength() const { return answerLength_; }
    // The low pin byte once the buffer has run.
    std::uint8_t lowPinValueAfter() const { return currentValue_; }

  private:
    void lengthField(std::uint32_t length);
    void setLowPins(std::uint8_t value);
    void frameHead(const flash::AddressedCommand& command, std::uint32_t address,
                   std::uint32_t dataLength);

    std::uint8_t releasedValue_;
    std::uint8_t selectedValue_;
    std::uint8_t direction_;
    std::uint8_t currentValue_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t answerLength_ = 0;
};

} // namespace batched
