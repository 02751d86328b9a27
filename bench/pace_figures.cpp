// Runs the same tavikflash commands on the simulated module at several paces (FTSIM_PACE) and
// prints what each run modelled beside its wall and CPU time: a 1 MiB image programmed over a
// flash that holds other data (every sector erased), through the batched protocol and through the
// dialog's command sequence, and an erase of eight sectors at pace 1 with its queue queries per
// second and the share of a core the tool used while the flash erased (beyond what an info run,
// start-up and set-up alone, costs). The modelled time of one command should not depend on the
// pace; pace 0 shows how fast the host runs it.
#include "scratch_folder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t IMAGE_BYTES = 1 << 20;
constexpr std::size_t ERASED_SECTORS = 8;

struct Measured {
    int exitStatus = -1;
    double modelledSeconds = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    unsigned long long queueQueries = 0;
};

void writeBytes(const std::string& path, std::size_t length, unsigned seed) {
    std::vector<char> bytes(length);
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
}

[[noreturn]] void childRun(const std::vector<std::string>& arguments, const std::string& folder,
                           const char* pace) {
    setenv("LD_LIBRARY_PATH", SIMULATION_FOLDER, 1);
    setenv("FTSIM_FLASH_FILE", (folder + "/flash.bin").c_str(), 1);
    setenv("FTSIM_STATS", (folder + "/stats.json").c_str(), 1);
    setenv("FTSIM_PACE", pace, 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        _exit(127);
    std::vector<const char*> argv{TAVIKFLASH};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back("--quiet");
    argv.push_back(nullptr);
    execv(TAVIKFLASH, const_cast<char* const*>(argv.data()));
    std::perror("tavikflash");
    _exit(127);
}

double seconds(const timeval& time) {
    return time.tv_sec + time.tv_usec / 1e6;
}

// One command on a flash that holds other data than the image.
Measured measure(const std::vector<std::string>& arguments, const std::string& folder,
                 const char* pace) {
    writeBytes(folder + "/flash.bin", IMAGE_BYTES, 99);
    Measured measured;
    std::fflush(stdout); // the child would write what is buffered again
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
        childRun(arguments, folder, pace);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return measured;
    measured.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    measured.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const nlohmann::json stats =
        nlohmann::json::parse(std::ifstream(folder + "/stats.json"), nullptr, false);
    if (stats.is_object()) {
        measured.modelledSeconds = stats.value("modeled_ns", 0ull) / 1e9;
        measured.queueQueries = stats["calls_by_entry_point"].value("FT_GetQueueStatus", 0ull);
    }
    return measured;
}

void printRow(const char* run, const char* pace, const Measured& m) {
    std::printf("%-28s %5s %5d %11.2f %8.2f %7.2f %8.0f %9.0f\n", run, pace, m.exitStatus,
                m.modelledSeconds, m.wallSeconds, m.cpuSeconds, 100 * m.cpuSeconds / m.wallSeconds,
                m.queueQueries / m.wallSeconds);
    std::fflush(stdout);
}

} // namespace

int main() {
    const ScratchFolder folder("pace-figures");
    const std::string image = folder.file("image.bin");
    writeBytes(image, IMAGE_BYTES, 7);
    std::printf("%-28s %5s %5s %11s %8s %7s %8s %9s\n", "run", "pace", "exit", "modelled s",
                "wall s", "CPU s", "CPU %", "queries/s");
    int failures = 0;
    const auto run = [&](const char* name, const std::vector<std::string>& arguments,
                         std::initializer_list<const char*> paces) {
        for (const char* pace : paces) {
            const Measured measured = measure(arguments, folder.path, pace);
            printRow(name, pace, measured);
            failures += measured.exitStatus != 0 ? 1 : 0;
        }
    };
    run("program 1 MiB, batched", {"program", image}, {"1", "20", "200", "0"});
    run("program 1 MiB, dialog's", {"program", image, "--dialog-protocol"},
        {"1", "20", "200", "0"});
    const std::string length = std::to_string(ERASED_SECTORS * 65536);
    const Measured setUp = measure({"info"}, folder.path, "1");
    printRow("info (start-up, set-up)", "1", setUp);
    for (const bool dialog : {false, true}) {
        std::vector<std::string> arguments{"erase", "--offset", "0", "--length", length};
        if (dialog)
            arguments.push_back("--dialog-protocol");
        const Measured erase = measure(arguments, folder.path, "1");
        printRow(dialog ? "erase 8 sectors, dialog's" : "erase 8 sectors, batched", "1", erase);
        const double wall = erase.wallSeconds - setUp.wallSeconds;
        std::printf("  while erasing: %.0f queue queries/s, %.1f %% of a core\n",
                    (erase.queueQueries - setUp.queueQueries) / wall,
                    100 * (erase.cpuSeconds - setUp.cpuSeconds) / wall);
        failures += erase.exitStatus != 0 ? 1 : 0;
    }
    return failures == 0 ? 0 : 1;
}
