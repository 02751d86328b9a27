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

// READ SFDP: one address byte more than a read's, and a dummy byte, as the N25Q128 answers it.
TEST_F(UsbSimTest, ReadsTheSfdpHeaderAndBasicTable) {
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    const Bytes header = spi.frame({0x5A, 0x00, 0x00, 0x00, 0x00}, 16);
    EXPECT_EQ(header, (Bytes{'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x01, 0x09,
                             0x30, 0x00, 0x00, 0xFF}));
    const Bytes table = spi.frame({0x5A, 0x00, 0x00, 0x30, 0x00}, 9 * 4 + 1);
    const auto word = [&](int n) {
        return static_cast<std::uint32_t>(table[4 * (n - 1)] | table[4 * (n - 1) + 1] << 8 |
                                          table[4 * (n - 1) + 2] << 16 |
                                          static_cast<std::uint32_t>(table[4 * (n - 1) + 3]) << 24);
    };
    EXPECT_EQ(word(1) & 0x3, 0x1u);             // a 4 KiB erase
    EXPECT_EQ(word(1) >> 8 & 0xFF, 0x20u);      // by 20h
    EXPECT_EQ(word(1) >> 17 & 0x3, 0x0u);       // with three address bytes only
    EXPECT_EQ(word(2), 128u * 1024 * 1024 - 1); // bits, less one
    EXPECT_EQ(word(8), 0xD810200Cu);            // 4 KiB by 20h, 64 KiB by D8h
    EXPECT_EQ(word(9), 0u);
    EXPECT_EQ(table.back(), 0xFF); // past the table
}

// The USB door reaches the same flash model: a Macronix part's quad enable where Micron keeps
// BP3, its four-byte mode and its protection, as FTDI's door sees them.
TEST_F(UsbSimTest, APartsRegistersAndFourByteModeThroughLibftdi) {
    ASSERT_EQ(ftsim_set_flash_part("MX25L25645G"), 0);
    plug();
    ftdi_context* ftdi = openMpsse();
    ASSERT_NE(ftdi, nullptr);
    LibftdiSpi spi(ftdi);
    spi.writeEnable();
    spi.frame({0x01, 0x44}); // QE and BP0: the top 64 KiB
    spi.waitWhileBusy();
    EXPECT_EQ(ftsim_flash_quad_enable(), 1);
    spi.frame({0xB7});
    EXPECT_EQ(spi.frame({0x15}, 1), Bytes{0x27}); // the mode shown in CR bit 5
    constexpr std::uint32_t kTopPage = (32u << 20) - 0x100;
    const Bytes top{0x01, 0xFF, 0xFF, 0x00};
    spi.writeEnable();
    spi.frame(Bytes{0x02} + top + Bytes{0x00}); // four address bytes, protected
    spi.waitWhileBusy();
    EXPECT_EQ(peek(0, kTopPage, 1), Bytes{0xFF});
    spi.writeEnable();
    spi.frame(Bytes{0x02, 0x01, 0xFE, 0xFF, 0x00, 0x00}); // below the range
    spi.waitWhileBusy();
    EXPECT_EQ(spi.frame(Bytes{0x03, 0x01, 0xFE, 0xFF, 0x00}, 1), Bytes{0x00});
}

} // namespace
