// Programs a 16 MiB image through the engine and the simulated module (erase, program, verify) and
// prints what it cost: wall and CPU time, peak resident memory, USB traffic, and the modeled
// hardware time of each phase beside the flash's own time for the same work.
#include "ftsim.h"
#include "morvatConfig.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

class BenchEngine : public morvatConfig {
  public:
    std::vector<wxString> lines;
    void printLog(const wxString& message) override { lines.push_back(message); }
};

long residentKiB() {
    long kib = -1;
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (status != nullptr)
        std::fclose(status);
    return kib;
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

struct PhaseCost {
    std::string name;
    int result = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    ftsim_stats before{};
    ftsim_stats after{};
};

PhaseCost measure(const std::string& name, const std::function<int()>& phase) {
    PhaseCost cost;
    cost.name = name;
    ftsim_get_stats(&cost.before);
    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    cost.result = phase();
    cost.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cost.cpuSeconds = cpuSeconds() - cpuStart;
    ftsim_get_stats(&cost.after);
    return cost;
}

void printPhase(const PhaseCost& cost) {
    const auto delta = [&](std::uint64_t ftsim_stats::*field) {
        return static_cast<unsigned long long>(cost.after.*field - cost.before.*field);
    };
    const double modeled = delta(&ftsim_stats::modeled_ns) / 1e9;
    const double flashOwn =
        (delta(&ftsim_stats::flash_busy_ns) + delta(&ftsim_stats::serial_clock_ns)) / 1e9;
    std::printf("%-8s %6d %9.2f %9.2f %11llu %10llu %12llu %11.2f %11.2f %7.2f\n",
                cost.name.c_str(), cost.result, cost.wallSeconds, cost.cpuSeconds,
                delta(&ftsim_stats::usb_writes), delta(&ftsim_stats::usb_reads),
                delta(&ftsim_stats::calls), modeled, flashOwn,
                flashOwn > 0 ? modeled / flashOwn : 0.0);
}

} // namespace

int main() {
    ftsim_reset();
    const long residentBefore = residentKiB();
    BenchEngine engine;
    std::printf("resident memory: %ld KiB before the engine, %ld KiB with its idle 128 MiB block\n",
                residentBefore, residentKiB());
    if (engine.imageBuffer == nullptr || engine.LoadD2XX() != 0 || engine.scanDevices() != 0 ||
        engine.deviceCount == 0) {
        std::fprintf(stderr, "the simulated module is not reachable\n");
        return 1;
    }

    const std::uint32_t length = 16u << 20;
    std::uint32_t state = 0x9E3779B9;
    for (std::uint32_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        engine.imageBuffer[i] = static_cast<std::uint8_t>(state >> 24);
    }
    engine.imageLength = length;

    engine.setupDevice(0);
    engine.setAdbus7High();
    std::vector<PhaseCost> phases;
    phases.push_back(measure("erase", [&] {
        engine.pulseChipSelect();
        return engine.eraseFlash(engine.imageLength);
    }));
    phases.push_back(measure("program", [&] {
        engine.pulseChipSelect();
        return engine.programImage();
    }));
    phases.push_back(measure("verify", [&] {
        engine.pulseChipSelect();
        return engine.verifyImage();
    }));
    engine.setAdbus7Low();
    engine.CloseDevice();

    std::printf("\n16 MiB image, flash on the simulated FT2232H channel A\n");
    std::printf("%-8s %6s %9s %9s %11s %10s %12s %11s %11s %7s\n", "phase", "result", "wall s",
                "cpu s", "USB writes", "USB reads", "D2XX calls", "modeled s", "flash own s",
                "ratio");
    PhaseCost total;
    total.name = "total";
    total.before = phases.front().before;
    total.after = phases.back().after;
    for (const PhaseCost& phase : phases) {
        printPhase(phase);
        total.wallSeconds += phase.wallSeconds;
        total.cpuSeconds += phase.cpuSeconds;
        total.result |= phase.result;
    }
    printPhase(total);
    std::printf(
        "\n'flash own' is the flash's program and erase time plus the serial clock time for "
        "the bytes, with no USB cost.\n");
    std::printf("peak resident memory: %ld KiB\n", peakResidentKiB());
    std::printf("verdict: %s\n", engine.lines.empty() ? "" : engine.lines.back().utf8_str().data());
    return engine.lines.empty() || engine.lines.back() != "Programming completed..." ? 1 : 0;
}
