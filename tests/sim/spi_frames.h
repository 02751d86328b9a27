// SPI frames for the flash as raw MPSSE bytes, the way the documentation of the parts describes
// them, independent of the tool's own engine; and the flash's commands on any byte transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Pin levels and directions of an SPI master on the low byte: clock, data out and chip select
// (pin 3) outputs, clock idling low.
constexpr std::uint8_t kPinsSelected = 0x02;
constexpr std::uint8_t kPinsReleased = 0x0A;
constexpr std::uint8_t kSpiDirections = 0x0B;

Bytes operator+(Bytes first, const Bytes& second);

// MPSSE command blocks.
Bytes setLow(std::uint8_t levels, std::uint8_t directions = kSpiDirections);
Bytes bytesOut(const Bytes& data, std::uint8_t opcode = 0x11);
Bytes bytesIn(std::size_t count, std::uint8_t opcode = 0x20);
Bytes spiFrame(const Bytes& out, std::size_t in = 0); // select, out, in, send immediate, release
Bytes address(std::uint32_t value);

// The flash's commands over a channel in MPSSE mode, whatever carries the bytes.
class SpiFlash {
  public:
    virtual void write(const Bytes& bytes) = 0;
    // Waits (bounded) until count bytes are there and reads them.
    virtual Bytes read(std::size_t count) = 0;

    // One chip-select frame: sends out, clocks in bytes, returns them.
    Bytes frame(const Bytes& out, std::size_t in = 0);
    std::uint8_t status();
    void writeEnable();
    void pageProgram(std::uint32_t address, const Bytes& data);
    // Polls status until the busy bit clears; the number of polls it took.
    int waitWhileBusy(int limit = 1000000);
    Bytes flashRead(std::uint32_t address, std::size_t count);

  protected:
    ~SpiFlash() = default;
};
