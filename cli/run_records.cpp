#include "run_records.h"

#include "exit_status.h"
#include "recorder.h"

#include <cstdio>
#include <unistd.h>

namespace {

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}

std::string resultText(int exitStatus) {
    switch (exitStatus) {
    case EXIT_DONE:
        return "done";
    case EXIT_FLASH_DIFFERS:
        return "differs";
    case EXIT_INTERRUPTED:
        return "interrupted";
    default:
        return "failed";
    }
}

// What the record keeps of a run's flash: the part and its identification bytes.
std::string flashOf(const RunResult& result) {
    return result.identity ? flashText(*result.identity) : std::string();
}

} // namespace

RunRecords::RunRecords(const Request& request, const image::Image& image) {
    shared.station = hostName();
    shared.toolVersion = TAVIKFLASH_VERSION;
    shared.command = request.command == Command::Verify ? "verify" : "program";
    shared.imageName = request.path;
    shared.imageSize = static_cast<std::int64_t>(image.bytes.size());
    shared.imageSha256 = records::sha256Hex(image.bytes.data(), image.bytes.size());
    shared.imageOffset = request.offset;
    shared.protocol = request.dialogProtocol ? "dialog" : "batched";
    shared.spiClockMegahertz = request.spiClock;
}

records::RunRecord RunRecords::recordOf(const std::string& serial, const RunResult& result,
                                        std::chrono::system_clock::time_point started) const {
    records::RunRecord record = shared;
    record.runId = records::newRunId();
    record.startedAt = records::utcText(started);
    record.endedAt =
        records::utcText(started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(result.seconds)));
    record.serial = serial;
    record.channel = result.device ? std::string(1, result.device->channel) : std::string();
    record.flash = flashOf(result);
    record.sectorsErased = result.report.sectorsErased;
    record.sectorsProgrammed = result.report.sectorsErased + result.report.sectorsWithoutErase;
    record.sectorsUnchanged = result.report.sectorsUnchanged;
    record.result = resultText(result.exitStatus);
    record.exitStatus = result.exitStatus;
    record.reason = result.exitStatus == EXIT_DONE ? std::string() : result.message;
    return record;
}

void keepRecords(const std::string& destination, const std::vector<records::RunRecord>& runs) {
    records::Recorder recorder(destination);
    for (const records::RunRecord& run : runs) {
        const records::Kept kept = recorder.keep(run);
        if (kept.where != records::Kept::Where::Stored)
            std::fprintf(stderr, "tavikflash: %s\n", kept.message.c_str());
    }
}
