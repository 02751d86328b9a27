/*
 * Turns finished runs into records and hands them to a recorder, which exists only once a
 * destination was given and opened. The constructor fills in what the records share, recordOf
 * copies that and adds what one run brought, and store passes it on. open comes before the runs
 * and close after them. The count of lost records has no lock, so keep must be called from one
 * thread at a time.
 */
#include "run_records.h"

#include "recorder.h"
#include "run_status.h"

#include "platform.h"

#include <filesystem>

namespace {

// A stop waits this long at most for a server to take what waits for it.
constexpr auto SENDING_AT_THE_END = std::chrono::milliseconds(1500);

// Usage, NoModule, Device and Library all become "failed"; the record's exit status and reason
// still tell them apart.
std::string resultText(RunStatus runStatus) {
    switch (runStatus) {
    case RunStatus::Done:
        return "done";
    case RunStatus::FlashDiffers:
        return "differs";
    case RunStatus::Interrupted:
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

// The request is kept by reference and must outlive this object, while the image is only read
// here, for its size and hash.
RunRecording::RunRecording(const Request& request, const image::Image& image,
                           std::function<void(const std::string&)> say)
    : request(request), say(std::move(say)) {
    std::error_code ignored;
    const std::filesystem::path path =
        std::filesystem::weakly_canonical(std::filesystem::u8path(request.path), ignored);
    shared.station = platform::hostName();
    shared.toolVersion = TAVIKFLASH_VERSION;
    shared.command = request.command == Command::Verify ? "verify" : "program";
    // weakly_canonical gives an empty path on an error; the path is then kept as it was typed.
    shared.imageName = path.empty() ? request.path : path.u8string();
    shared.imageBaseName = std::filesystem::u8path(request.path).filename().u8string();
    shared.imageSize = static_cast<std::int64_t>(image.bytes.size());
    shared.imageSha256 = records::sha256Hex(image.bytes.data(), image.bytes.size());
    shared.imageOffset = request.offset;
    shared.protocol = request.dialogProtocol ? "dialog" : "batched";
    shared.spiClockMegahertz = request.spiClock;
}

bool RunRecording::open(std::string& error) {
    if (request.record.empty())
        return true;
    records::Destination destination;
    // The command line read the destination already.
    records::parseDestination(request.record, destination, error);
    recorder = std::make_unique<records::Recorder>(destination, say);
    if (recorder->open(error))
        return true;
    // With the recorder gone, later calls of keep and close do nothing, just as without a
    // destination.
    recorder.reset();
    return false;
}

void RunRecording::keep(const std::string& serial, RunResult& result,
                        std::chrono::system_clock::time_point started) {
    store(recordOf(serial, result, started), result);
}

// recordOf fills in a fresh id and the command the request named. Both are replaced, because the
// outcome already has its id and may have ended as a comparison alone.
void RunRecording::keep(ModuleOutcome& run) {
    records::RunRecord record = recordOf(run.serial, run.result, run.started);
    record.runId = run.runId;
    record.command = commandName(run.command);
    store(record, run.result);
}

void RunRecording::store(const records::RunRecord& record, RunResult& result) {
    std::string error;
    // Having no recorder counts as kept, so nothing is said or counted lost without a destination.
    if (recorder == nullptr || recorder->keep(record, error))
        return;
    ++lostRecords;
    say(error);
    if (!request.recordRequired)
        return;
    // Even a run that was Done then ends with exit status 2; its own message stays readable behind
    // the record's error.
    result.runStatus = RunStatus::Usage;
    result.message = error + " (--record-required); the run: " + result.message;
}

void RunRecording::close() {
    if (recorder == nullptr)
        return;
    const std::string waiting = recorder->close(SENDING_AT_THE_END);
    if (!waiting.empty())
        say(waiting);
}

records::RunRecord RunRecording::recordOf(const std::string& serial, const RunResult& result,
                                          std::chrono::system_clock::time_point started) const {
    records::RunRecord record = shared;
    record.runId = records::newRunId();
    record.startedAt = records::utcText(started);
    // The end is the start plus the measured seconds, not the moment of recording, so a late call
    // does not lengthen the run. The cast cuts off what is finer than the clock's tick.
    record.endedAt =
        records::utcText(started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(result.seconds)));
    record.serial = serial;
    record.channel = result.device ? std::string(1, result.device->channel) : std::string();
    record.flash = flashOf(result);
    record.sectorsErased = result.report.sectorsErased;
    record.sectorsProgrammed = result.report.sectorsProgrammed;
    record.sectorsUnchanged = result.report.sectorsUnchanged;
    record.result = resultText(result.runStatus);
    record.exitStatus = exitStatusOf(result.runStatus);
    record.reason = result.runStatus == RunStatus::Done ? std::string() : result.message;
    return record;
}
