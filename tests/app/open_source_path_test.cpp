// The dialog on the open-source path: the program runs under usbsim with TAVIKFLASH_USB=libftdi,
// so the dialog's binding loads the libftdi1 backend, and the real libftdi1 and libusb reach the
// module's USB-level model. What the flash holds afterwards is asked of the module the same way, by
// tavikflash's verify on the same emulated bus.
#include "tool_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

class OpenSourcePath : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        folder = std::filesystem::temp_directory_path() /
                 ("app_tests_libftdi_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        ToolTest::TearDown();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
};

TEST_F(OpenSourcePath, ProgramFlashEndsWithProgrammingCompletedAndTheFlashHoldsTheImage) {
    ASSERT_STREQ(std::getenv("TAVIKFLASH_USB"), "libftdi");
    std::vector<std::uint8_t> image(70000); // two sectors and a partial page
    std::uint32_t state = 0x2468ACE1;
    for (std::uint8_t& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    const std::filesystem::path imagePath = folder / "image.bin";
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    startTool();
    EXPECT_EQ(deviceItems(), (std::vector<wxString>{"Tavik Kintex 7 FPGA Module A 0",
                                                    "Tavik Kintex 7 FPGA Module B 1"}));
    ASSERT_EQ(tool->loadImageFile(imagePath.string()), 0);
    click(tool->WxBtnDownloadConfig);
    EXPECT_TRUE(logText().EndsWith("Verifying image...\nProgramming completed...\n")) << logText();
    EXPECT_TRUE(saveScreenshot(*tool, "dialog-libftdi-after-run.png").IsOk());

    const std::string verify =
        std::string(TAVIKFLASH) + " --usb libftdi --quiet verify " + imagePath.string();
    EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
}

} // namespace
