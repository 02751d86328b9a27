// Programs one, two, four and eight simulated modules at once with the same XC7K325T-sized image
// through tavikflash (program --all, a process of its own per run) and prints for each run the
// modelled time of the whole and its ratio to one module's, the tool's CPU time and its peak
// resident memory. The simulation runs inside the tool's process: the CPU time includes the
// simulated modules' own work, and the memory their 16 MiB flash arrays and their logs of flash
// commands (16 bytes a command), which are taken off for the tool's own figure.
//
// Options: --dialog-protocol runs the dialog's command sequence instead of the batched protocol;
// --image-bytes N programs an image of N bytes instead.
#include "modules_child.h"
#include "sample_image.h"
#include "scratch_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t XC7K325T_BYTES = 11443612;
constexpr double SIMULATED_FLASH_MIB = 16;
constexpr double LOGGED_COMMAND_BYTES = 16;

struct Measured {
    int exitStatus = -1;
    double modelledSeconds = 0;
    double slowestModuleSeconds = 0;
    double cpuSeconds = 0;
    double peakMib = 0;
    double commandLogMib = 0;
};

std::vector<unsigned char> sampleImage(std::uint32_t length) {
    std::vector<unsigned char> bytes = sample_image::make(length / 404 + 1);
    bytes.resize(length);
    return bytes;
}

Measured measure(const std::string& image, int modules, const std::string& stats, bool dialog) {
    Measured measured;
    const pid_t child = fork();
    if (child == 0)
        runToolOnModules({"program", image.c_str(), "--all", "--quiet"}, modules, stats, dialog);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return measured;
    measured.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    measured.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                          usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    measured.peakMib = usage.ru_maxrss / 1024.0;
    std::ifstream figures(stats);
    unsigned long long whole = 0, slowest = 0, commands = 0;
    figures >> whole >> slowest >> commands;
    measured.commandLogMib = commands * LOGGED_COMMAND_BYTES / 1048576;
    measured.modelledSeconds = whole / 1e9;
    measured.slowestModuleSeconds = slowest / 1e9;
    return measured;
}

} // namespace

int main(int argc, char** argv) {
    // Each line as its phase ends, also into a file or a pipe that would otherwise hold them all.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool dialog = false;
    std::uint32_t length = XC7K325T_BYTES;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialog-protocol") == 0)
            dialog = true;
        else if (std::strcmp(argv[i], "--image-bytes") == 0 && i + 1 < argc)
            length = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    }
    const ScratchFolder folder("multi-program");
    const std::string image = folder.file("image.bin");
    const std::string stats = folder.file("stats");
    const std::vector<unsigned char> bytes = sampleImage(length);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));

    std::printf("tavikflash program --all%s, %u-byte image, erased flashes\n",
                dialog ? " --dialog-protocol" : "", length);
    std::printf("modules  exit  modelled s  vs one  slowest module s  CPU s   peak MiB  "
                "sim flashes+logs MiB  tool MiB  growth/module\n");
    double one = 0, baseMib = 0;
    int failures = 0;
    for (const int modules : {1, 2, 4, 8}) {
        const Measured run = measure(image, modules, stats, dialog);
        const double simulationMib = modules * SIMULATED_FLASH_MIB + run.commandLogMib;
        const double toolMib = run.peakMib - simulationMib;
        if (modules == 1) {
            one = run.modelledSeconds;
            baseMib = toolMib;
        }
        const double growth = modules > 1 ? (toolMib - baseMib) / (modules - 1) : 0;
        std::printf("%7d  %4d  %10.2f  %6.3f  %16.2f  %6.2f  %8.1f  %20.1f  %8.1f  %13.1f\n",
                    modules, run.exitStatus, run.modelledSeconds,
                    one > 0 ? run.modelledSeconds / one : 0, run.slowestModuleSeconds,
                    run.cpuSeconds, run.peakMib, simulationMib, toolMib, growth);
        failures += run.exitStatus != 0 ? 1 : 0;
    }
    std::printf("image: %.1f MiB; tool: peak resident minus %g MiB per simulated flash and %g "
                "bytes per logged flash command\n",
                length / 1048576.0, SIMULATED_FLASH_MIB, LOGGED_COMMAND_BYTES);
    return failures == 0 ? 0 : 1;
}
