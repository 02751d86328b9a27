// Loads a flash-sized sample image from each file format and prints what it cost: wall and CPU
// time and peak resident memory, each format in a process of its own so the peaks stay apart.
#include "image_formats.h"
#include "scratch_folder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t FLASH = 0x1000000;
constexpr int FRAMES = 41527; // the most frames whose image fits the flash

// ru_maxrss is a high-water mark, in KiB on Linux, that never falls within a process, so the
// difference of two calls shows only growth past the earlier peak.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long fileSize(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return -1;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size;
}

int measureLoad(const std::string& path) {
    const long residentBefore = peakResidentKiB();
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    image::Image loaded;
    std::string error;
    if (!image::loadImage(path, FLASH, loaded, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Both clocks are read before anything is printed. std::clock counts processor ticks: 25000
    // ticks at 1000000 a second give 25.0 ms.
    const double cpuMs = 1000.0 * double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
            .count();
    std::printf("%-22s file %9ld bytes  image %8zu bytes  wall %7.1f ms  CPU %7.1f ms  "
                "peak resident +%6.1f MiB\n",
                path.substr(path.rfind('/') + 1).c_str(), fileSize(path), loaded.bytes.size(),
                wallMs, cpuMs, (peakResidentKiB() - residentBefore) / 1024.0);
    return 0;
}

int inChildProcess(const std::string& path) {
    // Text still buffered here would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    // _Exit does not flush stdio, so the child flushes its row itself and reports a failed flush
    // as status 1.
    if (child == 0)
        std::_Exit(measureLoad(path) == 0 && std::fflush(stdout) == 0 ? 0 : 1);
    int status = 0;
    // Testing child first keeps a failed fork's -1 out of waitpid, where it would mean any child.
    // A child ended by a signal counts as 1.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : 1;
}

} // namespace

int main() {
    const ScratchFolder folder("load-image-files");
    const std::string sample = folder.file("sample");
    const std::string make = std::string(MAKE_SAMPLE_IMAGE) + " " + sample + ".bin " +
                             std::to_string(FRAMES) + " --bit " + sample + ".bit --mcs " + sample +
                             ".mcs";
    // A failed sample run starts the count at 1, which makes the loop skip every format; a failed
    // load likewise skips the formats after it.
    int failures = std::system(make.c_str()) == 0 ? 0 : 1;
    for (const char* extension : {".bin", ".bit", ".mcs"})
        failures += failures == 0 ? inChildProcess(sample + extension) : 0;
    return failures == 0 ? 0 : 1;
}
