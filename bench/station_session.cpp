// A long tavikflash station session: four simulated modules unplugged and plugged back again and
// again, each plugging a run (the flashes erased while away, so every run programs), until the
// runs asked for are done. The station's resident memory, with the simulated modules' library
// inside its process, after the first plugging's runs and at the end: a session of hours must
// stay flat.
//
// Options: --runs N (at least 200 by default: 240); --image-bytes N (1 MiB).
#include "scratch_folder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MODULES = 4;
constexpr auto LINE_LIMIT = std::chrono::seconds(120);

std::string serialOf(int module) {
    return "S" + std::to_string(module + 1);
}

// The station with its standard error on a pipe, and what it says read line by line.
class StationProcess {
  public:
    StationProcess(const std::string& image, const std::string& folder) {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        child = fork();
        if (child == 0) {
            dup2(ends[1], STDERR_FILENO);
            close(ends[0]);
            std::string modules;
            for (int i = 0; i < MODULES; ++i)
                modules += (i > 0 ? "," : "") + serialOf(i);
            setenv("LD_LIBRARY_PATH", SIMULATION_FOLDER, 1);
            setenv("FTSIM_DEVICES", "", 1);
            setenv("FTSIM_MODULES", modules.c_str(), 1);
            setenv("FTSIM_FLASH_DIR", (folder + "/flash").c_str(), 1);
            setenv("FTSIM_PLUG_CONTROL", (folder + "/control").c_str(), 1);
            setenv("FTSIM_PACE", "0", 1);
            unsetenv("TAVIKFLASH_RECORD");
            execl(TAVIKFLASH, TAVIKFLASH, "station", image.c_str(), static_cast<char*>(nullptr));
            std::perror("tavikflash");
            _exit(127);
        }
        close(ends[1]);
        lines = fdopen(ends[0], "r");
    }

    // Reads lines until count of them held text; false when the station ended first.
    bool awaitLines(const char* text, int count) {
        char line[8192];
        for (int seen = 0; seen < count;) {
            if (lines == nullptr || std::fgets(line, sizeof line, lines) == nullptr)
                return false;
            seen += std::strstr(line, text) != nullptr ? 1 : 0;
            failed += std::strstr(line, ": failed (") != nullptr ? 1 : 0;
        }
        return true;
    }

    // Kilobytes resident, from /proc.
    long residentKilobytes() const {
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        std::string key;
        long value = -1;
        while (status >> key)
            if (key == "VmRSS:" && status >> value)
                return value;
        return -1;
    }

    int stop() {
        kill(child, SIGINT);
        char line[8192];
        while (lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr) {
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~StationProcess() {
        if (lines != nullptr)
            std::fclose(lines);
    }

    int failed = 0;

  private:
    pid_t child = -1;
    std::FILE* lines = nullptr;
};

void operate(const std::string& control, const char* action) {
    std::ofstream file(control, std::ios::app);
    for (int i = 0; i < MODULES; ++i)
        file << action << " " << serialOf(i) << "\n";
}

// While away, each module's flash is erased where the image goes, as a fresh module's would be:
// written over in its contents file, which the simulation maps.
void eraseFlashes(const std::string& folder, std::size_t length) {
    const std::vector<char> erased(length, static_cast<char>(0xFF));
    for (int i = 0; i < MODULES; ++i)
        std::fstream(folder + "/flash/" + serialOf(i) + ".bin",
                     std::ios::binary | std::ios::in | std::ios::out)
            .write(erased.data(), static_cast<std::streamsize>(length));
}

} // namespace

int main(int argc, char** argv) {
    int runs = 240;
    std::size_t length = 1 << 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(MODULES, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--image-bytes") == 0 && i + 1 < argc)
            length = std::strtoul(argv[++i], nullptr, 0);
    }
    const ScratchFolder folder("station-session");
    const std::string image = folder.file("image.bin");
    std::vector<char> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(image, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(length));
    std::ofstream(folder.file("control")).close();

    const auto started = std::chrono::steady_clock::now();
    StationProcess station(image, folder.path);
    const int cycles = (runs + MODULES - 1) / MODULES;
    long first = -1, last = -1;
    int done = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (cycle > 0) {
            operate(folder.file("control"), "unplug");
            if (!station.awaitLines(": unplugged after: ", MODULES))
                break;
            eraseFlashes(folder.path, length);
            operate(folder.file("control"), "plug");
        }
        if (!station.awaitLines(": done: ", MODULES))
            break;
        done += MODULES;
        (cycle == 0 ? first : last) = station.residentKilobytes();
    }
    const int exitStatus = station.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("tavikflash station, %d modules plugged %d times, %zu-byte image, pace 0\n",
                MODULES, cycles, length);
    std::printf("runs done %d, failed %d, exit status %d, %.1f s\n", done, station.failed,
                exitStatus, seconds);
    const double growth = first > 0 ? 100.0 * (last - first) / first : 0;
    std::printf("resident memory (tool with the simulation's library): after the first %d runs "
                "%.1f MB, after %d runs %.1f MB, %+.1f %%\n",
                MODULES, first / 1024.0, done, last / 1024.0, growth);
    const bool flat = first > 0 && last > 0 && growth <= 10 && growth >= -10;
    return done >= runs && station.failed == 0 && flat ? 0 : 1;
}
