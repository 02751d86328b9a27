// A channel of the simulated module driven with raw MPSSE bytes, the way the documentation of the
// parts describes them, independent of the tool's own engine.
#pragma once

#include "d2xx/d2xx_api.h"
#include "ftsim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#define SIM_TEST_DECLARE(name, parameters) FT_STATUS D2XX_CALL name parameters;
D2XX_ENTRY_POINTS(SIM_TEST_DECLARE)
#undef SIM_TEST_DECLARE
}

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

// Puts an open channel into MPSSE mode with a 1 ms latency timer.
void startMpsse(FT_HANDLE handle);

// SPI on one open channel in MPSSE mode, through the FT_ entry points alone.
class SpiDriver {
  public:
    explicit SpiDriver(FT_HANDLE handle = nullptr) : handle_(handle) {}

    void write(const Bytes& bytes);
    // Waits (polling the queue, bounded) until count bytes are there and reads them.
    Bytes read(std::size_t count);
    FT_DWORD queued();
    // Polls the queue (bounded) until count bytes are there; what is there then.
    FT_DWORD awaitQueued(std::size_t count);
    // One chip-select frame: sends out, clocks in bytes, returns them.
    Bytes frame(const Bytes& out, std::size_t in = 0);
    std::uint8_t status();
    void writeEnable();
    void pageProgram(std::uint32_t address, const Bytes& data);
    // Polls status until the busy bit clears; the number of polls it took.
    int waitWhileBusy(int limit = 1000000);
    Bytes flashRead(std::uint32_t address, std::size_t count);

  protected:
    FT_HANDLE handle_;
};

// The SPI helpers on the first channel the test opened, or on another one given.
class SimTest : public ::testing::Test, protected SpiDriver {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a position and puts it into MPSSE mode with a 1 ms latency timer.
    FT_HANDLE openMpsse(int position = 0);
    void write(const Bytes& bytes, FT_HANDLE handle = nullptr);
    Bytes read(std::size_t count, FT_HANDLE handle = nullptr);
    FT_DWORD queued(FT_HANDLE handle = nullptr);
    FT_DWORD awaitQueued(std::size_t count, FT_HANDLE handle = nullptr);
    Bytes peek(std::uint32_t address, std::size_t count);
    ftsim_flash_command lastCommand();
};

Bytes address(std::uint32_t value);
