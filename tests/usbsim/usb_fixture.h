// The simulated module on the emulated USB bus of the test's own process, driven by the
// unmodified libftdi1 over libusb. The test program runs with umockdev's preload library (its
// CTest entry sets LD_PRELOAD); the ftsim_ functions configure the module and read it back.
#pragma once

#include "ftsim.h"
#include "ftsim_usb.h"
#include "tests/sim/spi_frames.h"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// SPI through libftdi1's reads and writes on an interface in MPSSE mode.
class LibftdiSpi : public SpiFlash {
  public:
    explicit LibftdiSpi(ftdi_context* ftdi) : ftdi_(ftdi) {}

    void write(const Bytes& bytes) override;
    // ftdi_read_data returns what came by the chip's next packet; asks again, a bounded number
    // of times, until count bytes are there.
    Bytes read(std::size_t count) override;

  private:
    ftdi_context* ftdi_;
};

struct FoundDevice {
    std::string manufacturer, product, serial;
    int stringsResult;
};

class UsbSimTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The simulation's modules plugged into the bus, after the test configured them.
    void plug();
    // What libftdi1 finds of FTDI's FT2232H, with the strings it reads.
    std::vector<FoundDevice> find();
    // Opens the index-th FT2232H found on an interface; null (and the error) when libftdi1
    // failed.
    ftdi_context* open(int index = 0, ftdi_interface interface = INTERFACE_A, int* error = nullptr);
    // Opened and put into MPSSE mode with a 1 ms latency timer.
    ftdi_context* openMpsse(int index = 0, ftdi_interface interface = INTERFACE_A);
    void close(ftdi_context* ftdi);
    static Bytes peek(int module, std::uint32_t address, std::size_t count);

  private:
    std::vector<ftdi_context*> contexts_;
};

// Bytes shaped like nothing in particular, so that a misplaced page shows.
Bytes pattern(std::size_t length, unsigned seed);
