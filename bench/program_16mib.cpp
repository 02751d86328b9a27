// Programs a 16 MiB image through the engine and the simulated module (erase, program, verify) and
// prints what it cost: wall and CPU time, peak resident memory, USB traffic, the modeled hardware
// time of each phase beside the flash's own time for the same work, and the library calls per
// modeled second, which tell how busy the host keeps itself while it waits on the hardware. It does
// so twice: with ReadData querying the queue back to back, and with its pauses between queries as
// the tool runs it. The simulation's modeled clock follows a caller that sleeps with the wall
// clock, so the second run takes about as long as the hardware would.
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
    const double calls = static_cast<double>(delta(&ftsim_stats::calls));
    std::printf("%-8s %6d %9.2f %9.2f %11llu %10llu %12llu %11.2f %11.2f %7.2f %9.0f\n",
                cost.name.c_str(), cost.result, cost.wallSeconds, cost.cpuSeconds,
                delta(&ftsim_stats::usb_writes), delta(&ftsim_stats::usb_reads),
                delta(&ftsim_stats::calls), modeled, flashOwn,
                flashOwn > 0 ? modeled / flashOwn : 0.0, modeled > 0 ? calls / modeled : 0.0);
}

// Erase, program and verify of the loaded image on a fresh module, each phase measured, then the
// table; the verdict line.
wxString programAndReport(BenchEngine& engine, const char* waiting) {
    ftsim_reset();
    engine.lines.clear();
    if (engine.scanDevices() != 0 || engine.deviceCount == 0)
        return "the simulated module is not reachable";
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

    std::printf("\n16 MiB image, flash on the simulated FT2232H channel A, %s\n", waiting);
    std::printf("%-8s %6s %9s %9s %11s %10s %12s %11s %11s %7s %9s\n", "phase", "result", "wall s",
                "cpu s", "USB writes", "USB reads", "D2XX calls", "modeled s", "flash own s",
                "ratio", "calls/s");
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
    return engine.lines.empty() ? wxString() : engine.lines.back();
}

} // namespace

int main() {
    // Each line as its phase ends, also into a file or a pipe that would otherwise hold them all.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ftsim_reset();
    const long residentBefore = residentKiB();
    BenchEngine engine;
    std::printf("resident memory: %ld KiB before the engine, %ld KiB with its idle 128 MiB block\n",
                residentBefore, residentKiB());
    if (engine.imageBuffer == nullptr || engine.LoadD2XX() != 0) {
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

    const auto sleeping = engine.readDataPollPause;
    engine.readDataPollPause = std::chrono::microseconds(0);
    const wxString spinning = programAndReport(engine, "queue queried back to back");
    engine.readDataPollPause = sleeping;
    const wxString verdict = programAndReport(
        engine, ("a pause of " + std::to_string(sleeping.count()) + " us between queries").c_str());
    std::printf(
        "\n'flash own' is the flash's program and erase time plus the serial clock time for "
        "the bytes, with no USB cost; calls/s are D2XX calls per modeled second.\n");
    std::printf("peak resident memory: %ld KiB\n", peakResidentKiB());
    std::printf("verdicts: %s, %s\n", spinning.utf8_str().data(), verdict.utf8_str().data());
    return spinning == "Programming completed..." && verdict == "Programming completed..." ? 0 : 1;
}
