// The unmodified libftdi1 and libusb against the module at the USB level: what they find, and
// the flash reached through their MPSSE traffic.
#include "usb_fixture.h"

namespace {

constexpr std::uint8_t kReadId = 0x9F;

TEST_F(UsbSimTest, FindsTheModuleWithItsStrings) {
    plug();
    const std::vector<FoundDevice> found = find();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].stringsResult, 0);
    EXPECT_EQ(found[0].manufacturer, "FTDI");
    EXPECT_EQ(found[0].product, "Tavik Kintex 7 FPGA Module");
    EXPECT_EQ(found[0].serial, "FTS00001");
}

TEST_F(UsbSimTest, ReadsTheFlashIdThroughMpsse) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    spi.write({0x8A, 0x86, 0x00, 0x00}); // 30 MHz
    EXPECT_EQ(spi.frame({kReadId}, 3), (Bytes{0x20, 0xBA, 0x18}));
}

TEST_F(UsbSimTest, ProgramsThePageItReadsBack) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    const Bytes page = pattern(256, 7);
    spi.writeEnable();
    spi.pageProgram(0x10000, page);
    spi.waitWhileBusy();
    EXPECT_EQ(spi.flashRead(0x10000, page.size()), page);
    EXPECT_EQ(peek(0, 0x10000, page.size()), page);
    ftsim_stats stats{};
    ftsim_get_stats(&stats);
    EXPECT_GT(stats.flash_busy_ns, 0u);
}

} // namespace
