// tavikflash: the command-line front end of the flash engine.
#include "command_line.h"
#include "device_run.h"
#include "exit_status.h"
#include "image_formats.h"
#include "json_result.h"
#include "platform.h"
#include "progress_display.h"
#include "stop_signal.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace {

class Output {
  public:
    explicit Output(const Request& request) : request(request) {}

    // An outcome line on standard error; errors are shown even with --quiet.
    void outcome(int exitStatus, const std::string& message,
                 const std::vector<std::string>& engineLog) const {
        if (exitStatus == EXIT_DONE) {
            if (!request.quiet && !message.empty())
                std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
            return;
        }
        // The engine's own lines say what went wrong with a device in detail; --verbose showed
        // them already.
        if (exitStatus == EXIT_DEVICE && !request.verbose)
            for (const std::string& line : engineLog)
                std::fprintf(stderr, "  %s\n", line.c_str());
        std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
    }

    void note(const std::string& line) const {
        if (!request.quiet)
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    void json(const nlohmann::json& object) const {
        if (request.json)
            std::cout << object.dump(2) << std::endl;
    }

  private:
    const Request& request;
};

ProgressDisplay::Mode displayMode(const Request& request) {
    if (request.quiet)
        return ProgressDisplay::Mode::Silent;
    return isatty(STDERR_FILENO) ? ProgressDisplay::Mode::Redrawn
                                 : ProgressDisplay::Mode::PlainLines;
}

void printList(const ListResult& list) {
    for (const DeviceRecord& device : list.devices) {
        const std::string entry = device.entry >= 0 ? std::to_string(device.entry) : "-";
        const std::string channel = device.channel != 0 ? std::string(1, device.channel) : "-";
        std::printf("entry %-2s  channel %s  position %-2u  serial %-10s  %s\n", entry.c_str(),
                    channel.c_str(), device.position, device.serial.c_str(),
                    device.description.c_str());
    }
}

int listCommand(const Request& request, const Output& output, RunObserver& observer) {
    const ListResult list = listDevices(request.all, observer);
    if (request.json)
        output.json(listJson(list));
    else
        printList(list);
    output.outcome(list.exitStatus, list.message, list.engineLog);
    return list.exitStatus;
}

void printInfo(const RunResult& result) {
    if (result.device)
        std::printf("device:          entry %d, channel %c, serial %s, position %u, %s\n",
                    result.device->entry, result.device->channel, result.device->serial.c_str(),
                    result.device->position, result.device->description.c_str());
    if (!result.identity)
        return;
    const flash::Identity& identity = *result.identity;
    std::printf("identification:  %s\n", flash::identificationText(identity).c_str());
    if (!identity.answering) {
        std::printf("flash:           none answering\n");
        return;
    }
    const std::string part = !identity.part.empty() ? identity.part
                             : !identity.manufacturer.empty()
                                 ? identity.manufacturer + ", part not known"
                                 : std::string("manufacturer and part not known");
    std::printf("flash:           %s, %s, %s\n", part.c_str(),
                identity.size != 0 ? sizeText(identity.size).c_str() : "size not known",
                identity.sectorSize != 0 ? (sizeText(identity.sectorSize) + " sectors").c_str()
                                         : "sector size not known");
    if (!result.statusRegister)
        return;
    const flash::StatusRegister& status = *result.statusRegister;
    std::printf("status register: 0x%02X (%s, write %s%s)\n", status.value,
                status.busy ? "busy" : "idle", status.writeEnabled ? "enabled" : "disabled",
                status.statusWriteDisabled ? ", register locked while W# is low" : "");
    std::printf("protected:       %s\n", flash::protectionText(status, identity).c_str());
}

int refuseImage(const Request& request, const Output& output, const std::string& error) {
    output.outcome(EXIT_USAGE, error, {});
    output.json({{"command", commandName(request.command)},
                 {"status", int{EXIT_USAGE}},
                 {"message", error}});
    return EXIT_USAGE;
}

// 0, or the exit status of an image that cannot be used, after its line.
int loadImage(const Request& request, const Output& output, image::Image& loaded) {
    std::string error;
    if (!image::loadImage(request.path, morvatConfig::FLASH_SIZE, loaded, error))
        return refuseImage(request, output, error);
    if (loaded.format != image::Format::Bit)
        return 0;
    if (!image::isKintex7Part(loaded.part) && !request.force)
        return refuseImage(request, output,
                           request.path + ": made for " + loaded.part +
                               ", not a Kintex-7 (--force uses it all the same)");
    output.note("image: design " + loaded.design + ", part " + loaded.part);
    return 0;
}

FlashJob jobFor(const Request& request, const image::Image* image) {
    FlashJob job;
    job.command = request.command;
    job.image = image != nullptr ? &image->bytes : nullptr;
    job.offset = request.offset;
    job.length = request.length;
    job.chip = request.chip;
    job.dialogProtocol = request.dialogProtocol;
    job.spiClockMegahertz = request.spiClock;
    job.answerTimeout = std::chrono::milliseconds(request.answerTimeoutMs);
    job.programOptions.full = request.full;
    return job;
}

// A completed read goes into its file; a file error is the run's outcome then.
void writeReadFile(const Request& request, RunResult& result) {
    if (request.command != Command::Read || result.exitStatus != EXIT_DONE)
        return;
    const int error =
        platform::replaceFile(request.path.c_str(), result.data.data(), result.data.size());
    if (error != 0) {
        result.exitStatus = EXIT_USAGE;
        result.message = request.path + ": " + std::strerror(error);
        return;
    }
    result.message += " into " + request.path;
}

int deviceCommand(const Request& request, const Output& output, RunObserver& observer,
                  const std::atomic<bool>& stop) {
    image::Image image;
    const bool needsImage =
        request.command == Command::Program || request.command == Command::Verify;
    if (needsImage) {
        const int refused = loadImage(request, output, image);
        if (refused != 0)
            return refused;
    }
    RunResult result =
        runOnDevice(request.device, jobFor(request, needsImage ? &image : nullptr), observer, stop);
    writeReadFile(request, result);
    if (request.command == Command::Info && !request.json)
        printInfo(result);
    output.json(runJson(request, needsImage ? &image : nullptr, result));
    output.outcome(result.exitStatus, result.message, result.engineLog);
    return result.exitStatus;
}

} // namespace

int main(int argc, char** argv) {
    Request request;
    int exitStatus = 0;
    if (!parseCommandLine(argc, argv, request, exitStatus))
        return exitStatus;
    const std::atomic<bool>& stop = installStopHandlers();
    const Output output(request);
    ProgressDisplay display(stderr, displayMode(request), request.verbose);
    if (request.command == Command::List)
        return listCommand(request, output, display);
    return deviceCommand(request, output, display, stop);
}
