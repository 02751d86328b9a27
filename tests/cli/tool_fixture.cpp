#include "tool_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Where the tests of the Windows build are registered, they are compiled with wine's program and
// the prefix its server runs for them (CMakeLists.txt).
#ifndef WINE
#define WINE ""
#define WINE_PREFIX ""
#endif

namespace {

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void passOn(Environment& environment, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name))
            environment[name] = value;
}

// What the program that starts the tool needs: for the Linux build, the simulation on the
// loader's path and the sanitizers' settings; for the Windows build, wine's prefix (its server
// already running) and wine's own diagnostics kept out of the tool's standard error.
Environment launcherEnvironment() {
    if (toolUnderWine()) {
        Environment environment{{"WINEDEBUG", "-all"}, {"WINEPREFIX", WINE_PREFIX}};
        passOn(environment, {"HOME"});
        return environment;
    }
    // The test hooks are preloaded ahead of the sanitizers' runtime.
    Environment environment{{"LD_LIBRARY_PATH", SIMULATION_FOLDER},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    passOn(environment, {"LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"});
    return environment;
}

} // namespace

bool toolUnderWine() {
    return !environmentVariable("TAVIKFLASH_WINDOWS").empty();
}

std::vector<std::string> toolCommand(const std::vector<std::string>& arguments) {
    // The Windows program finds the simulated Ftd2xx.dll where a user puts FTDI's: beside it.
    std::vector<std::string> command =
        toolUnderWine() ? std::vector<std::string>{WINE, environmentVariable("TAVIKFLASH_WINDOWS") +
                                                             "/tavikflash.exe"}
                        : std::vector<std::string>{TAVIKFLASH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

Environment ToolTest::environmentWith(const Environment& extra) const {
    Environment environment = launcherEnvironment();
    environment["FTSIM_FLASH_FILE"] = path("flash.bin");
    // The tool waits for the module's answers on the library's event, which the simulation
    // signals at the pace: an erase takes its 700 ms, a chip erase minutes, unless they run
    // faster.
    environment["FTSIM_PACE"] = "200";
    // Recovery journals in the test's folder, made when needed.
    environment["XDG_STATE_HOME"] = path("state");
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return environment;
}

std::vector<UsbPath> builtUsbPaths() {
#ifdef USBSIM
    return {UsbPath::D2xx, UsbPath::Libftdi};
#else
    return {UsbPath::D2xx};
#endif
}

std::string usbPathName(const testing::TestParamInfo<UsbPath>& info) {
    return info.param == UsbPath::D2xx ? "d2xx" : "libftdi";
}

std::vector<std::string> ToolTest::commandFor(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command;
#ifdef USBSIM
    if (usbPath == UsbPath::Libftdi) {
        command = {USBSIM};
        command.insert(command.end(), usbsimOptions.begin(), usbsimOptions.end());
        command.insert(command.end(), {"--", TAVIKFLASH, "--usb", "libftdi"});
    }
#endif
    // The D2XX path as a user takes it: auto finds the simulation where the loader looks.
    if (command.empty())
        return toolCommand(arguments);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

ToolRun ToolTest::tool(const std::vector<std::string>& arguments, const Environment& extra,
                       std::chrono::milliseconds limit) const {
    // Every USB request of the open-source path goes through umockdev's emulation, which takes
    // far more wall time than a call into the simulated library; the modelled clock moves by
    // the requests, so a run makes as many of them and takes longer.
    const int slower = usbPath == UsbPath::Libftdi ? 5 : 1;
    return runTool(commandFor(arguments), environmentWith(extra), limit * slower);
}

ToolProcess ToolTest::start(const std::vector<std::string>& arguments, const Environment& extra,
                            bool errorOnTerminal) const {
    return ToolProcess(commandFor(arguments), environmentWith(extra), errorOnTerminal);
}

void ToolTest::writeFile(const std::string& name, const Bytes& bytes) const {
    std::ofstream file(path(name), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes ToolTest::readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes ToolTest::flash(std::uint32_t address, std::size_t length) const {
    Bytes contents = readFile(path("flash.bin"));
    contents.resize(std::max(contents.size(), std::size_t{address} + length), 0xFF);
    return Bytes(contents.begin() + address, contents.begin() + address + length);
}

nlohmann::json ToolTest::parsedJson(const ToolRun& run) {
    return nlohmann::json::parse(run.out, nullptr, false);
}

Environment ToolTest::hooked(const Environment& extra) const {
    Environment environment{{"LD_PRELOAD", TEST_HOOKS}, {"TAVIKFLASH_TEST_RECORD", path("record")}};
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return environment;
}

Environment ToolTest::recorded(const Environment& extra) const {
    if (usbPath == UsbPath::D2xx)
        return hooked(extra);
    Environment environment = extra;
    environment["FTSIM_USB_RECORD"] = path("record");
    return environment;
}

ToolTest::Record ToolTest::record() const {
    Record found;
    std::ifstream file(path("record"));
    std::string kind;
    int position = 0;
    while (file >> kind >> position) {
        if (kind == "open") {
            unsigned open = 0;
            file >> open;
            found.open[position] = open != 0;
        } else {
            PinCommand pin{};
            file >> pin.opcode >> pin.value >> pin.direction;
            found.pins[position].push_back(pin);
        }
    }
    return found;
}
