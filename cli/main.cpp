// tavikflash: the command-line front end of the flash engine.
#include "bitstream_report.h"
#include "command_line.h"
#include "device_run.h"
#include "dialog_protocol.h"
#include "flash_text.h"
#include "image_formats.h"
#include "inspect.h"
#include "json_result.h"
#include "json_writer.h"
#include "module_display.h"
#include "module_runs.h"
#include "outcome_text.h"
#include "part_table.h"
#include "platform.h"
#include "progress_display.h"
#include "records_command.h"
#include "run_log.h"
#include "run_records.h"
#include "run_status.h"
#include "start_checks.h"
#include "station.h"
#include "station_events.h"
#include "stop_signal.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

namespace {

// Any value other than D2xx is described as the open-source path. The D2XX name is asked of the
// platform layer and turned into UTF-8, so the text names the library file of the system the tool
// runs on.
std::string usbLibraryText(UsbLibrary library) {
    return library == UsbLibrary::D2xx
               ? "d2xx (FTDI's D2XX library " + platform::utf8Text(platform::d2xxLibraryName()) +
                     ")"
               : std::string("libftdi (the open-source path, libftdi1 and libusb-1.0)");
}

// Keeps the two audiences apart: lines for people go to standard error and the JSON object to
// standard output, so a script can parse the latter whatever is said beside it. It holds the
// request by reference, so the Request must outlive it.
class Output {
  public:
    // usb: the library's name for the results, once it is chosen.
    explicit Output(const Request& request, const char* usb = nullptr)
        : request(request), usb(usb) {}

    // An outcome line on standard error; errors are shown even with --quiet.
    void outcome(RunStatus runStatus, const std::string& message,
                 const std::vector<std::string>& engineLog) const {
        // A command that ends well may have no message, and then nothing is printed, not even the
        // prefix.
        if (runStatus == RunStatus::Done) {
            if (!request.quiet && !message.empty())
                std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
            return;
        }
        // The engine's own lines say what went wrong with a device in detail; --verbose showed
        // them already.
        if (runStatus == RunStatus::Device && !request.verbose)
            for (const std::string& line : engineLog)
                std::fprintf(stderr, "  %s\n", line.c_str());
        std::fprintf(stderr, "tavikflash: %s\n", message.c_str());
    }

    void note(const std::string& line) const {
        if (!request.quiet)
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Callers need not test for --json, since the call does nothing without it. The object is
    // taken by value, so adding the library's name leaves the caller's object as it was.
    void json(nlohmann::json object) const {
        if (!request.json)
            return;
        // The key is left out while no library has been chosen, as for the answer to a wrong
        // command line.
        if (usb != nullptr)
            object["usb"] = usb;
        std::cout << json_writer::text(object) << std::flush;
    }

    // Which library the module is reached through, for list and --verbose.
    void usbLibraryNote(bool always) const {
        // Asking for the note with always does not override --quiet, because the line still goes
        // through note().
        if (always || request.verbose)
            note("usb: " + usbLibraryText(usbLibraryInUse()));
    }

  private:
    const Request& request;
    const char* usb;
};

// How the progress is drawn on standard error. --quiet comes before everything else, and redrawing
// needs both a terminal and working control sequences.
ProgressDisplay::Mode displayMode(const Request& request) {
    if (request.quiet)
        return ProgressDisplay::Mode::Silent;
    // The order matters: the sequences are switched on only once standard error is known to be a
    // terminal, so output redirected to a file gets plain lines and no switching is tried.
    return platform::isTerminal(stderr) && platform::enableTerminalSequences(stderr)
               ? ProgressDisplay::Mode::Redrawn
               : ProgressDisplay::Mode::PlainLines;
}

void printList(const ListResult& list) {
    for (const DeviceRecord& device : list.devices) {
        // A negative entry number means the device has none to choose it by, and it is shown as a
        // dash, like a missing channel letter below.
        const std::string entry = device.entry >= 0 ? std::to_string(device.entry) : "-";
        const std::string channel = device.channel != 0 ? std::string(1, device.channel) : "-";
        std::printf("entry %-2s  channel %s  position %-2u  serial %-10s  %s\n", entry.c_str(),
                    channel.c_str(), device.position, device.serial.c_str(),
                    device.description.c_str());
    }
}

std::string probeText(const ChannelProbe& probe) {
    const std::string head = std::string(1, probe.channel.channel) + " " + probe.channel.serial;
    // The first test also guards the later uses of identity. The problem is shown when there is no
    // identification at all, or when the flash did not answer and a reason is known; a flash that
    // answered is described below even if a problem was noted.
    if (!probe.identity || (!probe.identity->answering && !probe.problem.empty()))
        return head + ": " + probe.problem;
    // No answer and no recorded reason: the raw identification is shown, as it is all there is to
    // go by.
    if (!probe.identity->answering)
        return head + ": no flash (" + flash::identificationText(*probe.identity) + ")";
    return head + ": " + flashText(*probe.identity);
}

void printModules(const ModuleList& list) {
    for (const ModuleRecord& module : list.modules) {
        // One line per module. A flash channel of 0 means that no channel's flash was found, and
        // the probes appended after it say why for each channel.
        std::string line = "module " + module.serial + "  flash on " +
                           (module.flashChannel != 0 ? std::string(1, module.flashChannel)
                                                     : std::string("no channel"));
        for (const ChannelProbe& probe : module.channels)
            line += "  " + probeText(probe);
        std::printf("%s\n", line.c_str());
    }
}

RunStatus moduleListCommand(const Request& request, const Output& output, RunObserver& observer,
                            const std::atomic<bool>& stop) {
    // The list is given out before its status is looked at, so a scan that fails part of the way
    // still shows what it found. The record has no engine lines to pass on, hence the empty list
    // for the outcome.
    const ModuleList list = listModules(observer, stop);
    if (request.json)
        output.json(moduleListJson(list));
    else
        printModules(list);
    output.outcome(list.runStatus, list.message, {});
    return list.runStatus;
}

RunStatus listCommand(const Request& request, const Output& output, RunObserver& observer,
                      const std::atomic<bool>& stop) {
    // Said before the scan, so that the user knows which library was asked even if the scan fails.
    output.usbLibraryNote(true);
    if (request.modules)
        return moduleListCommand(request, output, observer, stop);
    const ListResult list = listDevices(request.all, observer);
    if (request.json)
        output.json(listJson(list));
    else
        printList(list);
    output.outcome(list.runStatus, list.message, list.engineLog);
    return list.runStatus;
}

void printProtection(const RunResult& result) {
    // The same protection bits mean different areas on different parts, so the register alone is
    // not enough to print anything.
    if (!result.statusRegister || !result.identity)
        return;
    const flash::Part part = flash::factsOf(*result.identity);
    const std::string bits = flash::protectionBitsText(result.statusRegister->registers, part);
    // The strings whose c_str() is passed here are temporaries; they live until the whole printf
    // statement ends, so they must not be moved into a const char* variable before it.
    std::printf("protected:       %s%s\n",
                flash::protectionText(*result.statusRegister, *result.identity).c_str(),
                bits.empty() ? "" : (" (" + bits + ")").c_str());
}

// Prints as much as the run found out. Each early return ends the report where the next lines
// would lack their data, so a new line belongs after the check for what it reads.
void printInfo(const RunResult& result) {
    if (result.device)
        std::printf("device:          entry %d, channel %c, serial %s, position %u, %s\n",
                    result.device->entry, result.device->channel, result.device->serial.c_str(),
                    result.device->position, result.device->description.c_str());
    if (!result.identity)
        return;
    const flash::Identity& identity = *result.identity;
    std::printf("identification:  %s\n", flash::identificationText(identity).c_str());
    // A flash that gives no identification but whose status register could be read is reported as
    // busy; without the register it counts as absent.
    if (!identity.answering) {
        std::printf("flash:           %s\n",
                    result.statusRegister ? "busy, answering only its status register until done"
                                          : "none answering");
        return;
    }
    // The most exact name available is used: the part, else the manufacturer alone, else neither.
    const std::string part = !identity.part.empty() ? identity.part
                             : !identity.manufacturer.empty()
                                 ? identity.manufacturer + ", part not known"
                                 : std::string("manufacturer and part not known");
    std::printf("flash:           %s, %s\n", part.c_str(), geometryText(identity).c_str());
    // The address mode is worked out from the part's facts and its registers together, so an
    // unknown part gets no such line; the same holds for quad enable.
    if (identity.facts && result.statusRegister)
        std::printf("addresses:       %s\n",
                    addressModeText(*identity.facts, result.statusRegister->registers).c_str());
    if (identity.facts && result.statusRegister)
        std::printf("quad enable:     %s\n",
                    quadEnableText(*identity.facts, result.statusRegister->registers).c_str());
    if (!result.statusRegister)
        return;
    const flash::StatusRegister& status = *result.statusRegister;
    std::printf("status register: 0x%02X (%s, write %s%s)\n", status.value,
                status.busy ? "busy" : "idle", status.writeEnabled ? "enabled" : "disabled",
                status.statusWriteDisabled ? ", register locked while W# is low" : "");
    // The identity is known at this point and so is the register, so both conditions of
    // printProtection hold.
    printProtection(result);
    // A layout is asked for by jobFor only when the command is Info.
    if (result.layout)
        printLines(layoutLines(*result.layout));
}

// The common end of a run refused before its work: the line, the JSON object and the status to
// return, so that a caller can write it as one return statement. The line appears even with
// --quiet, as the status is not Done.
RunStatus refuseRun(const Request& request, const Output& output, const std::string& error) {
    output.outcome(RunStatus::Usage, error, {});
    output.json(failureJson(commandName(request.command), RunStatus::Usage, error));
    return RunStatus::Usage;
}

// An image goes where --offset says, an .mcs where its records say; the dialog's protocol writes
// from address 0 only.
RunStatus placeImage(const Request& request, const Output& output, image::Image& loaded) {
    std::string error;
    // Checked before placing, since an offset would compete with the addresses the records already
    // give.
    if (request.offsetGiven && loaded.format == image::Format::Mcs)
        return refuseRun(request, output,
                         request.path + ": an .mcs file carries its own addresses; --offset "
                                        "does not go with it");
    // No module has been opened yet, so the fitted part is unknown and the size of the largest
    // known part serves as the limit.
    if (request.offsetGiven &&
        !image::placeAt(loaded, request.offset, flash::largestPartSize(), error))
        return refuseRun(request, output, request.path + ": " + error + "; nothing was changed");
    // Only programming is refused here; verifying with the same options goes on. The test comes
    // after placing, so it judges the addresses the image finally has.
    if (request.dialogProtocol && request.command == Command::Program &&
        !DialogProtocol::takes(placementOf(loaded)))
        return refuseRun(request, output,
                         request.path + ": the dialog's protocol writes an image from address "
                                        "0 only, whole");
    return RunStatus::Done;
}

// A raw image is whatever the file holds, so a text file would go into the flash as it is.
RunStatus checkRawImage(const Request& request, const Output& output, const image::Image& loaded) {
    const std::string text = image::textInsteadOfImage(loaded.bytes);
    // With --force the text is accepted, but the sync word check below still runs and may warn.
    if (!text.empty() && !request.force)
        return refuseRun(request, output,
                         request.path + ": " + text + " (--force programs it as raw bytes)");
    // For a raw image this is a warning and not a refusal, so data that is no bitstream can be
    // written without --force.
    if (!image::hasSyncWord(loaded.bytes))
        output.note("tavikflash: warning: " + request.path +
                    ": no sync word (0xAA995566) in the first " +
                    std::to_string(image::SYNC_WINDOW) +
                    " bytes, so a Kintex-7 does not start from this image");
    return RunStatus::Done;
}

// What keeps a Kintex-7 from starting from the image, or the layout its own segments make:
// refused, or with --force each line a warning.
RunStatus checkStart(const Request& request, const Output& output, const image::Image& loaded) {
    // All the problems are gathered first, so a refusal names them together and the user does not
    // meet them one run at a time.
    const std::vector<std::string> problems =
        image::startProblems(loaded, image::MissingSync::BitAndMcs, flash::largestPartSize());
    if (problems.empty())
        return RunStatus::Done;
    if (!request.force)
        return refuseRun(request, output,
                         request.path + ": " + joinedText(problems) +
                             "; nothing was changed (--force uses it all the same)");
    // These warnings go through note(), so --quiet together with --force hides them.
    for (const std::string& problem : problems)
        output.note("tavikflash: warning: " + request.path + ": " + problem +
                    " (used all the same: --force)");
    return RunStatus::Done;
}

// 0, or the exit status of an image that cannot be used, after its line.
RunStatus loadImage(const Request& request, const Output& output, image::Image& loaded) {
    // The steps run from reading to placing to checking, and the first refusal ends them. Each
    // step has already printed its line and JSON object, so its status is just handed on;
    // reporting it again here would give two answers.
    std::string error;
    if (!image::loadImage(request.path, flash::largestPartSize(), loaded, error))
        return refuseRun(request, output, error);
    // Placing comes before the start check, which therefore gets the image as placed and not as
    // read from the file.
    if (const RunStatus refused = placeImage(request, output, loaded); refused != RunStatus::Done)
        return refused;
    if (loaded.format == image::Format::Raw)
        if (const RunStatus refused = checkRawImage(request, output, loaded);
            refused != RunStatus::Done)
            return refused;
    if (const RunStatus refused = checkStart(request, output, loaded); refused != RunStatus::Done)
        return refused;
    // The design and part are shown for a .bit file alone, the format whose header carries them.
    if (loaded.format == image::Format::Bit)
        output.note("image: design " + loaded.design + ", part " + loaded.part);
    return RunStatus::Done;
}

// Translates the command line into the engine's job. The job keeps a pointer to the image and not
// a copy, so the image must live until the run ends; it is null for commands that use none.
FlashJob jobFor(const Request& request, const image::Image* image) {
    FlashJob job;
    job.command = request.command;
    job.image = image;
    job.offset = request.offset;
    job.length = request.length;
    job.chip = request.chip;
    job.dialogProtocol = request.dialogProtocol;
    job.spiClockMegahertz = request.spiClock;
    // The option is a plain number of milliseconds and gets its unit here.
    job.answerTimeout = std::chrono::milliseconds(request.answerTimeoutMs);
    job.programOptions.full = request.full;
    job.protection = request.protection;
    job.unprotect = request.unprotect;
    job.force = request.force;
    job.readLayout = request.command == Command::Info;
    return job;
}

// A path of "-" stands for standard output and is spelled out in messages.
std::string destinationText(const Request& request) {
    return request.path == "-" ? std::string("standard output") : request.path;
}

// A read's destination is opened before the flash is read, so that one that cannot be written
// is refused before the work.
RunStatus openDestination(const Request& request, const Output& output,
                          platform::OutputFile& destination) {
    if (request.command != Command::Read)
        return RunStatus::Done;
    // open() answers 0 or an error number of the system, which errorText turns into words.
    const int error = destination.open(platform::nativeText(request.path).c_str());
    if (error == 0)
        return RunStatus::Done;
    const std::string message = destinationText(request) + ": " + platform::errorText(error);
    output.outcome(RunStatus::Usage, message, {});
    // Built by hand because it carries the file's path besides what failureJson gives.
    output.json({{"command", "read"},
                 {"status", exitStatusOf(RunStatus::Usage)},
                 {"message", message},
                 {"file", request.path}});
    return RunStatus::Usage;
}

// A completed read goes into its destination; a write error is the run's outcome then.
void writeReadFile(const Request& request, platform::OutputFile& destination, RunResult& result) {
    // A run that failed or was stopped commits nothing to the destination.
    if (request.command != Command::Read || result.runStatus != RunStatus::Done)
        return;
    const int error = destination.commit(result.data.data(), result.data.size());
    // The flash was read, but the data did not arrive, so the result is turned into a failure. The
    // JSON object, the record and the exit status all follow from this, which is why this must run
    // before them.
    if (error != 0) {
        result.runStatus = RunStatus::Usage;
        result.message = destinationText(request) + ": " + platform::errorText(error);
        return;
    }
    // The run's own message is extended, not replaced, so it reads as one sentence ending in the
    // destination.
    result.message += " into " + destinationText(request);
}

// Either every attached module is meant or at least one is named; a single name also takes the
// path for several modules.
bool severalModules(const Request& request) {
    return request.all || !request.moduleSerials.empty();
}

// The modules a run on several goes to: those named, or every module attached. 0, or the exit
// status of a scan that found none.
RunStatus chooseModules(const Request& request, const Output& output,
                        std::vector<std::string>& serials) {
    serials = request.moduleSerials;
    // Named modules are taken as given without a scan, so one that is not attached shows up only
    // when its run starts.
    if (!request.all)
        return RunStatus::Done;
    // The scan is only a preparation here, so its progress is kept off the screen.
    ProgressDisplay silent(stderr, ProgressDisplay::Mode::Silent, false);
    const ListResult list = listDevices(false, silent);
    // Channels become modules: two channels of one module give one serial, so the module is run
    // once.
    serials = moduleSerials(list.devices);
    if (list.runStatus == RunStatus::Done)
        return RunStatus::Done;
    nlohmann::json answer = listJson(list);
    // The object is built for a list, so the command is set to the one the user really gave.
    answer["command"] = commandName(request.command);
    output.json(answer);
    output.outcome(list.runStatus, list.message, list.engineLog);
    return list.runStatus;
}

// Gives nothing for 0, "; 1 record lost" for 1 and "; 3 records lost" for 3, ready to append to a
// message.
std::string lostText(std::size_t lost) {
    return lost == 0 ? std::string()
                     : "; " + std::to_string(lost) + (lost == 1 ? " record" : " records") + " lost";
}

// The summary of runs on several modules, once they all ended: each module once with its last
// run, the runs counted apart; the exit status is that of what the modules hold. The JSON object
// goes where json says.
RunStatus reportModules(const Request& request, const Output& output, const image::Image& image,
                        const std::vector<ModuleOutcome>& runs, std::size_t recordsLost,
                        const std::function<void(const nlohmann::json&)>& json) {
    // Say one module failed and was then run again with success: modules has one entry, the good
    // one, so the exit status is Done, while runs counts 2 and runs_failed 1.
    const std::vector<ModuleOutcome> modules = lastRunOfEach(runs);
    const RunStatus runStatus = worstRunStatus(modules);
    const std::string message = modulesText(runs, runStatus) + lostText(recordsLost);
    nlohmann::json answer = modulesJson(request, image, modules, runStatus, message);
    answer["runs"] = runs.size();
    answer["runs_failed"] = failedRuns(runs);
    // The key is present only when records were asked for, so its absence does not mean that none
    // were lost.
    if (!request.record.empty())
        answer["records_lost"] = recordsLost;
    json(answer);
    // --quiet drops the summary of a good run only; after a failure it is printed, with the flag
    // passed on to it.
    if (!request.quiet || runStatus != RunStatus::Done)
        printSummary(stderr, runs, image.bytes.size(), request.quiet);
    output.outcome(runStatus, message, {});
    return runStatus;
}

// The store the runs' records go to, opened and checked before any module is touched: 0, or the
// exit status of one that cannot take them.
RunStatus openRecording(const Request& request, const Output& output, RunRecording& recording) {
    std::string error;
    return recording.open(error) ? RunStatus::Done
                                 : refuseRun(request, output, error + "; no module was touched");
}

// Unlike Output::note this ignores --quiet, so a record that could not be kept is always reported.
void sayOnError(const std::string& line) {
    std::fprintf(stderr, "tavikflash: %s\n", line.c_str());
}

RunStatus modulesCommand(const Request& request, const Output& output, const image::Image& image,
                         const std::atomic<bool>& stop) {
    std::vector<std::string> serials;
    // Everything that can refuse the run comes before the display and the first module: the scan,
    // then the record store.
    const RunStatus scan = chooseModules(request, output, serials);
    if (scan != RunStatus::Done)
        return scan;
    RunRecording recording(request, image, sayOnError);
    if (const RunStatus refused = openRecording(request, output, recording);
        refused != RunStatus::Done)
        return refused;
    ModuleDisplay display(stderr, displayMode(request), request.verbose, serials);
    // One start time is taken for the whole batch, so the records of all its modules share it.
    const auto started = std::chrono::system_clock::now();
    std::vector<ModuleOutcome> outcomes =
        runOnModules(serials, jobFor(request, &image), display, stop);
    // Records are kept only after runOnModules has returned, in the order of the outcomes.
    for (ModuleOutcome& outcome : outcomes)
        recording.keep(outcome.serial, outcome.result, started);
    // Closed before lost() is asked, so that the count is final when it goes into the report.
    recording.close();
    return reportModules(request, output, image, outcomes, recording.lost(),
                         [&output](const nlohmann::json& answer) { output.json(answer); });
}

// A log that cannot be kept is only reported through the display; the outcome of the module's run
// stays as it is.
void keepLog(const Request& request, ModuleDisplay& display, const ModuleOutcome& outcome) {
    if (request.logDir.empty())
        return;
    const std::string problem = keepRunLog(request.logDir, outcome, request.path);
    if (!problem.empty())
        display.message("log: " + problem);
}

// Without a terminal there is no heading: a first line says what the station waits for.
void sayWhatTheStationWaitsFor(const Request& request) {
    // Silent is left out too, so --quiet suppresses this line.
    if (displayMode(request) != ProgressDisplay::Mode::PlainLines)
        return;
    // A count of 0 means no limit, so the text then names Ctrl-C as the way to end.
    std::fprintf(stderr,
                 "station %s: waiting for modules; each one plugged in is programmed and "
                 "verified (%s)\n",
                 request.path.c_str(),
                 request.count != 0
                     ? ("stops once " + std::to_string(request.count) + " are done").c_str()
                     : "Ctrl-C ends");
}

RunStatus stationCommand(const Request& request, const Output& output, const image::Image& image,
                         const std::atomic<bool>& stop) {
    // Despite its name the variable holds a problem: it is empty when the folder is ready or none
    // was asked for, and otherwise ends the command before any module is waited for.
    const std::string logFolder = request.logDir.empty() ? "" : prepareLogFolder(request.logDir);
    if (!logFolder.empty())
        return refuseRun(request, output, "--log-dir " + logFolder);
    // No serials are given, as the modules are not known until they are plugged in.
    ModuleDisplay display(stderr, displayMode(request), request.verbose, {});
    sayWhatTheStationWaitsFor(request);
    StationEvents events(request, image, stdout);
    // Record problems go through the display, so they do not tear the lines it redraws. The
    // callback refers to the display, which must therefore be declared before the recording and
    // outlive it.
    RunRecording recording(request, image, [&display](const std::string& line) {
        display.message("record: " + line);
    });
    if (const RunStatus refused = openRecording(request, output, recording);
        refused != RunStatus::Done)
        return refused;
    FlashJob job = jobFor(request, &image);
    // jobFor copied the Station command; what is done to each module is an ordinary programming
    // run.
    job.command = Command::Program;
    const StationRules rules{request.again, request.count, request.path};
    const StationResult station =
        runStation(job, rules, display, events, stop, [&](ModuleOutcome& outcome) {
            // Runs for each outcome as it comes, so the records and logs of finished modules exist
            // even if the station is ended later.
            recording.keep(outcome);
            keepLog(request, display, outcome);
        });
    // The display is ended before the closing lines are written to the same standard error.
    display.finish();
    recording.close();
    // This is a failure of the station itself. A module that failed is among the outcomes and is
    // reported below.
    if (station.runStatus != RunStatus::Done) {
        events.summary(failureJson("station", station.runStatus, station.message));
        output.outcome(station.runStatus, station.message, {});
        return station.runStatus;
    }
    // The summary goes out as one more event instead of through Output::json, so it follows the
    // events already on standard output.
    return reportModules(request, output, image, station.outcomes, recording.lost(),
                         [&events](const nlohmann::json& summary) { events.summary(summary); });
}

RunStatus deviceCommand(const Request& request, const Output& output, RunObserver& observer,
                        const std::atomic<bool>& stop) {
    image::Image image;
    const bool needsImage = request.command == Command::Program ||
                            request.command == Command::Verify ||
                            request.command == Command::Station;
    // The image is loaded and checked before any module is opened, so a bad file cannot leave a
    // flash half written.
    if (needsImage) {
        const RunStatus refused = loadImage(request, output, image);
        if (refused != RunStatus::Done)
            return refused;
        // The station is asked about first, so the choice of several modules has no effect on it
        // here.
        if (request.command == Command::Station)
            return stationCommand(request, output, image, stop);
        if (severalModules(request))
            return modulesCommand(request, output, image, stop);
    }
    platform::OutputFile destination;
    const RunStatus refused = openDestination(request, output, destination);
    if (refused != RunStatus::Done)
        return refused;
    // Commands without an image hand over the empty one here, while the job below gets a null
    // pointer.
    RunRecording recording(request, image, sayOnError);
    if (const RunStatus unrecorded = openRecording(request, output, recording);
        unrecorded != RunStatus::Done)
        return unrecorded;
    const auto started = std::chrono::system_clock::now();
    RunResult result =
        runOnDevice(request.device, jobFor(request, needsImage ? &image : nullptr), observer, stop);
    // This may change the status and message, so it comes before the record, the JSON object and
    // the outcome line.
    writeReadFile(request, destination, result);
    // If no device was reached, the record falls back on the serial the user asked for, which may
    // be empty.
    recording.keep(result.device ? moduleSerial(*result.device) : request.device.serial, result,
                   started);
    // The readable report shares standard output with the JSON object, so only one of the two is
    // printed.
    if (request.command == Command::Info && !request.json)
        printInfo(result);
    if (request.command == Command::Protect && !request.json)
        printProtection(result);
    for (const std::string& warning : result.warnings)
        output.note("warning: " + warning + " (written all the same: --force)");
    output.json(runJson(request, needsImage ? &image : nullptr, result));
    output.outcome(result.runStatus, result.message, result.engineLog);
    recording.close();
    return result.runStatus;
}

RunStatus runCommandLine(int argc, const char* const* argv) {
    Request request;
    CommandLineProblem problem;
    // A value means the run is over already, with that exit status; only an empty answer leaves a
    // request to carry out.
    if (const std::optional<RunStatus> ended = parseCommandLine(argc, argv, request, problem)) {
        // An empty message means the command line ended the run without being wrong, so there is
        // no problem to report as JSON.
        if (!problem.message.empty())
            Output(request).json(usageJson(problem));
        return *ended;
    }
    // Before the library is looked for, which loads it: a signal during that is a stop too.
    const std::atomic<bool>& stop = installStopHandlers();
    // The choice must be made before usbLibraryInUse() is asked on the next line and before any
    // command reaches for a module.
    useUsbLibrary(resolveUsbChoice(request.usb));
    const Output output(request, usbLibraryName(usbLibraryInUse()));
    ProgressDisplay display(stderr, displayMode(request), request.verbose);
    if (request.command == Command::List)
        return listCommand(request, output, display, stop);
    // Inspecting concerns the file alone, so it branches off before the note about the library.
    if (request.command == Command::Inspect)
        return inspectFile(request);
    output.usbLibraryNote(false);
    if (request.command == Command::Records)
        return recordsCommand(request, stop);
    return deviceCommand(request, output, display, stop);
}

} // namespace

int main(int argc, char** argv) {
    // Done before anything is printed, because standard output may carry flash contents that a
    // translation of line ends would change.
    platform::writeStandardStreamsAsBytes();
    const std::vector<std::string> arguments = platform::utf8Arguments(argc, argv);
    // The pointers refer into the strings of arguments, so that vector must stay alive and
    // unchanged during the run. Unlike argv, the array has no closing null pointer, and readers
    // must go by the count.
    std::vector<const char*> texts;
    for (const std::string& argument : arguments)
        texts.push_back(argument.c_str());
    return exitStatusOf(runCommandLine(static_cast<int>(texts.size()), texts.data()));
}
