// A folder of its own for each test, the simulated module reached through the environment the
// tool is started with, and the flash's contents in a file there.
#pragma once

#include "byte_pattern.h"
#include "scratch_folder.h"
#include "tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// How the tool reaches the simulated module: through FTDI's interface (the simulation as
// libftd2xx.so), or through the open-source backend, the real libftdi1 and libusb talking to the
// module's USB-level model (usbsim runs the tool against an emulated USB bus).
enum class UsbPath { D2xx, Libftdi };

// The paths built here: the open-source one only where the USB-level model is.
std::vector<UsbPath> builtUsbPaths();

// The tool as these tests start it: the Linux build's program, or, when TAVIKFLASH_WINDOWS names
// the folder that holds tavikflash.exe with the simulated Ftd2xx.dll beside it, the Windows
// build's under wine. The same test code runs either way.
bool toolUnderWine();
// The command line that runs the tool with these arguments.
std::vector<std::string> toolCommand(const std::vector<std::string>& arguments);
std::string usbPathName(const testing::TestParamInfo<UsbPath>& info);

class ToolTest : public testing::Test {
  protected:
    // The tool with these arguments, the module as the environment describes it.
    ToolRun tool(const std::vector<std::string>& arguments, const Environment& extra = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    ToolProcess start(const std::vector<std::string>& arguments, const Environment& extra = {},
                      bool errorOnTerminal = false) const;
    Environment environmentWith(const Environment& extra) const;

    std::string path(const std::string& name) const { return scratch.file(name); }
    void writeFile(const std::string& name, const Bytes& bytes) const;
    static Bytes readFile(const std::string& path);
    // The flash as the simulated module left it; bytes it never wrote are erased.
    Bytes flash(std::uint32_t address, std::size_t length) const;
    void setFlash(const Bytes& contents) const { writeFile("flash.bin", contents); }

    static nlohmann::json parsedJson(const ToolRun& run);

    // The environment that preloads the test hooks (sim_hooks.cpp) and has them record into the
    // file "record", with extra on top.
    Environment hooked(const Environment& extra = {}) const;

    // What the tool left each channel with, in the file "record" for record(), on either path:
    // the test hooks write it on FTDI's interface, usbsim on the open-source path.
    Environment recorded(const Environment& extra = {}) const;

    struct PinCommand {
        unsigned opcode, value, direction;
    };
    struct Record {
        std::map<int, bool> open;                    // by position, for the channels listed
        std::map<int, std::vector<PinCommand>> pins; // by position
    };
    Record record() const;

    const ScratchFolder scratch{"tavikflash-test"};
    const std::string& folder = scratch.path;
    UsbPath usbPath = UsbPath::D2xx;
    // On the open-source path: usbsim's own options (--deny SERIAL, --unbound SERIAL).
    std::vector<std::string> usbsimOptions;

  private:
    std::vector<std::string> commandFor(const std::vector<std::string>& arguments) const;
};

// A test of the tool's commands run on each path with the same assertions.
template <typename Fixture>
class OnEachUsbPath : public Fixture, public testing::WithParamInterface<UsbPath> {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        this->usbPath = this->GetParam();
    }
};
using EachUsbPath = OnEachUsbPath<ToolTest>;
