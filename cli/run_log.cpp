/*
 * Each log is put together from a finished ModuleOutcome and written in one go, so nothing here
 * keeps state between runs. keepRunLog takes the file's name from runLogName, opens it and lets
 * writeLog fill it. It does not make the folder on the way, so prepareLogFolder has to have
 * succeeded before. Failures come back as text that starts with the folder or path.
 */
#include "run_log.h"

#include "platform.h"
#include "progress_display.h"
#include "run_record.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is signed
// and be replaced too.
bool fitsFileName(char c) {
    return c != '/' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
}

// The fprintf results are not looked at: a failure stays in the stream's error flag, which
// keepRunLog reads afterwards.
void writeLog(std::FILE* file, const ModuleOutcome& outcome, const std::string& imageName) {
    const RunResult& result = outcome.result;
    std::fprintf(file, "module %s\nrun %s\nstarted %s\nimage %s\n", outcome.serial.c_str(),
                 outcome.runId.c_str(), records::utcText(outcome.started).c_str(),
                 imageName.c_str());
    if (result.device)
        std::fprintf(file, "channel %c, position %u, serial %s\n", result.device->channel,
                     result.device->position, result.device->serial.c_str());
    for (const PhaseRecord& phase : result.phases)
        std::fprintf(file, "phase %s: %s, %" PRIu64 " of %" PRIu64 " bytes in %.2f s\n",
                     phase.name.c_str(), phase.ended ? phaseOutcomeText(phase.status) : "cut off",
                     phase.doneBytes, phase.totalBytes, phase.seconds);
    for (const std::string& line : result.engineLog)
        std::fprintf(file, "  %s\n", line.c_str());
    std::fprintf(file, "exit status %d after %.2f s: %s\n", exitStatusOf(result.runStatus), result.seconds,
                 result.message.c_str());
}

} // namespace

std::string prepareLogFolder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path name = std::filesystem::u8path(folder);
    std::filesystem::create_directories(name, error);
    if (!error && std::filesystem::is_directory(name, error))
        return {};
    return folder + ": " + (error ? error.message() : std::string("not a folder"));
}

// Serial "AB/1" and run id "7" give "AB_1-7.log".
std::string runLogName(const ModuleOutcome& outcome) {
    std::string name = outcome.serial;
    for (char& c : name)
        if (!fitsFileName(c))
            c = '_';
    return name + "-" + outcome.runId + ".log";
}

std::string keepRunLog(const std::string& folder, const ModuleOutcome& outcome,
                       const std::string& imageName) {
    const std::string path = folder + "/" + runLogName(outcome);
    int error = 0;
    std::FILE* file = platform::openForWriting(path, error);
    if (file == nullptr)
        return path + ": " + platform::errorText(error);
    writeLog(file, outcome, imageName);
    // ferror has to be asked before fclose ends the stream; fclose writes out what is still
    // buffered, so a full disk may show only there.
    const bool written = std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed ? std::string() : path + ": could not be written";
}
