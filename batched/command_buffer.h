// One USB write's worth of MPSSE commands: chip-select changes, SPI transfers, idle clocks and the
// serial-flash frames built from them. Nothing is sent here; ChannelLink sends a finished buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace batched {

// Serial-flash opcodes and status bits.
constexpr std::uint8_t WRITE_ENABLE = 0x06;
constexpr std::uint8_t READ_STATUS = 0x05;
constexpr std::uint8_t READ_ID = 0x9F;
constexpr std::uint8_t PAGE_PROGRAM = 0x02;
constexpr std::uint8_t SECTOR_ERASE = 0xD8;
constexpr std::uint8_t CHIP_ERASE = 0xC7;
constexpr std::uint8_t READ_DATA = 0x03;
constexpr std::uint8_t WRITE_STATUS = 0x01;
constexpr std::uint8_t RESET_ENABLE = 0x66;
constexpr std::uint8_t RESET_MEMORY = 0x99;
constexpr std::uint8_t SUBSECTOR_ERASE = 0x20;
constexpr std::uint8_t STATUS_BUSY = 0x01;
constexpr std::uint8_t STATUS_WRITE_ENABLED = 0x02;

// The longest transfer one MPSSE command can make, and so the longest idle stretch per command.
constexpr std::uint32_t LONGEST_TRANSFER = 65536;
constexpr std::uint32_t LONGEST_PAGE = 256;

class CommandBuffer {
  public:
    // The low pin byte as the engine's cache holds it; chip select is driven from it.
    CommandBuffer(std::uint8_t lowPinValue, std::uint8_t lowPinDirection);

    void select();
    void deselect();
    void bytesOut(const std::uint8_t* data, std::uint32_t length); // 1 to LONGEST_TRANSFER
    void bytesIn(std::uint32_t length);                            // 1 to LONGEST_TRANSFER
    // Clocks with chip select released for at least the given time at the given bit period: the
    // engine takes a known time for it, so it is a wait that needs no round trip.
    void idleFor(double nanoseconds, double bitNanoseconds);
    void sendImmediate();
    // Serial clock = base / ((1 + divisor) * 2), the base 12 MHz with divide-by-5, else 60 MHz.
    void clockRate(bool divideBy5, std::uint16_t divisor);

    // Whole frames, chip select asserted around each.
    void opcodeFrame(std::uint8_t opcode);
    void operandFrame(std::uint8_t opcode, std::uint8_t operand);
    void addressedFrame(std::uint8_t opcode, std::uint32_t address);
    void pageFrame(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    void statusFrame(); // answers one status byte
    void idFrame(std::uint32_t length);
    // Asserts chip select and starts a read at address; bytesIn then streams the array.
    void startRead(std::uint32_t address);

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
    void frameHead(std::uint8_t opcode, std::uint32_t address, std::uint32_t dataLength);
    void queryFrame(std::uint8_t opcode, std::uint32_t answerLength);

    std::uint8_t releasedValue_;
    std::uint8_t selectedValue_;
    std::uint8_t direction_;
    std::uint8_t currentValue_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t answerLength_ = 0;
};

} // namespace batched
