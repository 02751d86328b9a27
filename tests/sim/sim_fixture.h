// A channel of the simulated module driven with raw MPSSE bytes, the way the documentation of the
// parts describes them, independent of the tool's own engine.
#pragma once

#include "d2xx/d2xx_api.h"
#include "ftsim.h"
#include "spi_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#define SIM_TEST_DECLARE(name, parameters) FT_STATUS D2XX_CALL name parameters;
D2XX_ENTRY_POINTS(SIM_TEST_DECLARE)
#undef SIM_TEST_DECLARE
}

// The device list as FT_CreateDeviceInfoList builds it now.
std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList();

// Puts an open channel into MPSSE mode with a 1 ms latency timer.
void startMpsse(FT_HANDLE handle);

// SPI on one open channel in MPSSE mode, through the FT_ entry points alone.
class SpiDriver : public SpiFlash {
  public:
    explicit SpiDriver(FT_HANDLE handle = nullptr) : handle_(handle) {}

    void write(const Bytes& bytes) override;
    // Polls the queue (bounded) until count bytes are there, and reads them.
    Bytes read(std::size_t count) override;
    FT_DWORD queued();
    // Polls the queue (bounded) until count bytes are there; what is there then.
    FT_DWORD awaitQueued(std::size_t count);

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
