// tavikflash station with one module plugged in, then eight at once (an XC7K325T-sized image,
// erased flashes): the modelled time until the last module is done, and its ratio to one module's.
// Then the cost of keeping a run's record, local first, in an SQLite file and for a PostgreSQL
// server started here (its queue on the disk, then the server), each against the one module's run.
//
// Options: --dialog-protocol; --image-bytes N; --records N (records kept per store, 200).
#include "modules_child.h"
#include "postgres_server.h"
#include "recorder.h"
#include "sample_image.h"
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
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t XC7K325T_BYTES = 11443612;

struct Measured {
    int exitStatus = -1;
    int done = 0;
    double slowestModuleSeconds = 0;
    double wallSeconds = 0;
};

// The station runs until every module has ended its run, then gets Ctrl-C.
Measured measure(const std::string& image, int modules, const std::string& stats, bool dialog) {
    Measured measured;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return measured;
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        runToolOnModules({"station", image.c_str()}, modules, stats, dialog);
    }
    close(pipeEnds[1]);
    std::FILE* lines = fdopen(pipeEnds[0], "r");
    char line[4096];
    int ended = 0;
    while (ended < modules && std::fgets(line, sizeof line, lines) != nullptr) {
        const bool done = std::strstr(line, ": done: ") != nullptr;
        ended += done || std::strstr(line, ": failed (") != nullptr ? 1 : 0;
        measured.done += done ? 1 : 0;
    }
    measured.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    kill(child, SIGINT);
    while (std::fgets(line, sizeof line, lines) != nullptr) {
    }
    std::fclose(lines);
    int status = 0;
    waitpid(child, &status, 0);
    measured.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream figures(stats);
    unsigned long long whole = 0, slowest = 0;
    figures >> whole >> slowest;
    measured.slowestModuleSeconds = slowest / 1e9;
    return measured;
}

records::RunRecord benchRecord(int number) {
    records::RunRecord run;
    run.runId = records::newRunId();
    run.station = "bench";
    run.toolVersion = "bench";
    run.startedAt = run.endedAt = records::utcNow();
    run.command = "program";
    run.serial = "BENCH" + std::to_string(number);
    run.channel = "A";
    run.imageName = "image.bin";
    run.imageSha256 = std::string(64, '0');
    run.result = "done";
    return run;
}

struct RecordCost {
    double keeping = -1; // seconds per record until it is on the disk, before its result line
    double sending = 0;  // seconds per record until the server has them all, 0 for a file
};

// Through the recorder a station uses; keeping stays negative when a record was not kept.
RecordCost recordCost(const std::string& address, int count) {
    RecordCost cost;
    records::Destination destination;
    std::string error;
    records::parseDestination(address, destination, error);
    records::Recorder recorder(destination, [](const std::string& line) {
        std::printf("  %s\n", line.c_str());
    });
    // The first opens the store and makes the schema: not counted.
    if (!recorder.open(error) || !recorder.keep(benchRecord(-1), error))
        return cost;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!recorder.keep(benchRecord(i), error))
            return cost;
    const auto kept = std::chrono::steady_clock::now();
    const std::string waiting = recorder.close(std::chrono::seconds(60));
    const auto sent = std::chrono::steady_clock::now();
    cost.keeping = std::chrono::duration<double>(kept - started).count() / count;
    cost.sending = destination.server && waiting.empty()
                       ? std::chrono::duration<double>(sent - started).count() / count
                       : 0;
    return cost;
}

} // namespace

int main(int argc, char** argv) {
    bool dialog = false;
    std::uint32_t length = XC7K325T_BYTES;
    int recordCount = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialog-protocol") == 0)
            dialog = true;
        else if (std::strcmp(argv[i], "--image-bytes") == 0 && i + 1 < argc)
            length = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc)
            recordCount = std::max(1, std::atoi(argv[++i]));
    }
    const ScratchFolder folder("station-bench");
    const std::string image = folder.file("image.bin");
    const std::string stats = folder.file("stats");
    std::vector<unsigned char> bytes = sample_image::make(length / 404 + 1);
    bytes.resize(length);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));

    std::printf("tavikflash station%s, %u-byte image, erased flashes, modules plugged at once\n",
                dialog ? " --dialog-protocol" : "", length);
    std::printf("modules  done  last done (modelled s)  vs one  wall s\n");
    int failures = 0;
    double one = 0;
    for (const int modules : {1, 8}) {
        const Measured run = measure(image, modules, stats, dialog);
        one = modules == 1 ? run.slowestModuleSeconds : one;
        std::printf("%7d  %4d  %22.2f  %6.3f  %6.1f\n", modules, run.done, run.slowestModuleSeconds,
                    one > 0 ? run.slowestModuleSeconds / one : 0, run.wallSeconds);
        failures += run.done != modules ? 1 : 0;
    }

    setenv("TAVIKFLASH_UNSENT_DIR", folder.path.c_str(), 1);
    PostgresServer server;
    const bool serverUp = server.start();
    if (!serverUp)
        std::printf("PostgreSQL: %s\n", server.problem().c_str());
    std::printf("recording, %d runs each: ms per run until the record is on the disk (before "
                "the run's result line), its share of one module's run; for the server the ms "
                "per run until it has them all\n",
                recordCount);
    const std::string sqlite = folder.file("runs.sqlite");
    const std::pair<const char*, std::string> stores[] = {{"SQLite", sqlite},
                                                          {"PostgreSQL", server.address()}};
    for (const auto& [name, destination] : stores) {
        const RecordCost cost = serverUp || destination == sqlite
                                    ? recordCost(destination, recordCount)
                                    : RecordCost{};
        if (cost.keeping < 0) {
            std::printf("%-10s  not kept\n", name);
            ++failures;
            continue;
        }
        std::printf("%-10s  %8.3f ms  %.5f %%", name, cost.keeping * 1e3,
                    one > 0 ? cost.keeping / one * 100 : 0);
        if (cost.sending > 0)
            std::printf("  sent: %.3f ms", cost.sending * 1e3);
        std::printf("\n");
    }
    server.stop();

    return failures == 0 ? 0 : 1;
}
