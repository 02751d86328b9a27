/*
 * Turns results of listings, runs and command line errors into JSON objects. The small builders
 * for a device, an identity, registers, phases, a report and an image are put together by runJson,
 * which modulesJson reuses for each module of a station run. Nothing here reads a device or
 * prints: values come from the records handed in, and each top-level object carries a command and
 * the exit status made by exitStatusOf. A value that is missing becomes null under some keys,
 * while other keys are left out altogether.
 */
#include "json_result.h"

#include "bitstream_report.h"
#include "outcome_text.h"
#include "run_status.h"

namespace {

using nlohmann::json;

// The letter is made a string first, since nlohmann::json stores a plain char as a number: 'A'
// would come out as 65. Channel 0, no channel, becomes null.
json channelJson(char channel) {
    return channel != 0 ? json(std::string(1, channel)) : json(nullptr);
}

// The nested braces become an object, not an array, because each inner list is a pair that starts
// with a string. The other builders here depend on the same rule.
json deviceJson(const DeviceRecord& device) {
    return {{"entry", device.entry},
            {"channel", channelJson(device.channel)},
            {"position", device.position},
            {"serial", device.serial},
            {"description", device.description}};
}

// registers: as the run read them, null where it read none (a listing); address mode and quad
// enable are then not known and null, as info leaves their lines out.
json identityJson(const flash::Identity& identity, const flash::RegisterValues* registers) {
    const bool known = identity.facts && registers != nullptr;
    // The identification is written as decimal numbers: 0x20 0xBA 0x18 gives 32, 186, 24.
    // from_sfdp tests the facts before it looks into them, so a part without facts gives false
    // rather than null.
    return {
        {"identification", std::vector<int>(std::begin(identity.bytes), std::end(identity.bytes))},
        {"answering", identity.answering},
        {"manufacturer", identity.manufacturer},
        {"part", identity.part},
        {"size", identity.size},
        {"sector_size", identity.sectorSize},
        {"from_sfdp", identity.facts && identity.facts->fromSfdp},
        {"address_mode",
         known ? json(addressModeText(*identity.facts, *registers)) : json(nullptr)},
        {"quad_enable", known ? json(quadEnableText(*identity.facts, *registers)) : json(nullptr)}};
}

// Status and identity must come from the same flash, since the protected range is worked out from
// both. The range is given as address and length: 0x100000 bytes at 0 end at 0xFFFFF, and a length
// of 0 means that nothing is protected.
json statusJson(const flash::StatusRegister& status, const flash::Identity& identity) {
    return {
        {"value", status.value},
        {"busy", status.busy},
        {"write_enabled", status.writeEnabled},
        {"block_protection", status.blockProtection},
        {"protects_bottom", status.protectsBottom},
        {"status_write_disabled", status.statusWriteDisabled},
        {"protected", flash::protectionText(status, identity)},
        {"protected_address", flash::protectedRange(status, identity).address},
        {"protected_length", flash::protectedRange(status, identity).length},
        {"protection_bits", flash::protectionBitsText(status.registers, flash::factsOf(identity))},
        {"address_mode", addressModeText(flash::factsOf(identity), status.registers)},
        {"quad_enable", quadEnableText(flash::factsOf(identity), status.registers)}};
}

json phasesJson(const std::vector<PhaseRecord>& phases) {
    json list = json::array();
    for (const PhaseRecord& phase : phases)
        list.push_back({{"name", phase.name},
                        {"total_bytes", phase.totalBytes},
                        {"done_bytes", phase.doneBytes},
                        {"seconds", phase.seconds},
                        {"status", phase.status}});
    return list;
}

json reportJson(const flash::RunReport& report) {
    json object = {{"sectors_erased", report.sectorsErased},
                   {"sectors_unchanged", report.sectorsUnchanged},
                   {"sectors_without_erase", report.sectorsWithoutErase},
                   {"subsectors_erased", report.subsectorsErased},
                   {"bytes_preserved", report.bytesPreserved},
                   {"pages_programmed", report.pagesProgrammed},
                   {"bytes_read", report.bytesRead},
                   {"bytes_verified", report.bytesVerified},
                   {"differs", report.differs}};
    // This list is present even when empty, so a reader need not test for the key.
    json lost = json::array();
    for (const flash::Extent& span : report.keptNotRestored)
        lost.push_back({{"address", span.address}, {"length", span.length}});
    object["kept_not_restored"] = lost;
    // The two keys on the difference exist only when differs is true; a first_difference of 0
    // therefore means address 0, not the lack of a difference.
    if (report.differs) {
        object["first_difference"] = report.firstDifference;
        object["differing_bytes"] = report.differingBytes;
    }
    return object;
}

// The order must follow image::Format, and the words must match formatKey in inspect.cpp, so that
// a format has one name in the output of every command.
const char* formatName(image::Format format) {
    constexpr const char* NAMES[] = {"raw", "bit", "mcs"};
    return NAMES[static_cast<int>(format)];
}

json imageJson(const Request& request, const image::Image& image) {
    json segments = json::array();
    for (const image::Segment& segment : image.segments)
        segments.push_back({{"address", segment.address}, {"length", segment.length}});
    return {{"path", request.path},
            {"format", formatName(image.format)},
            {"bytes", image::dataBytes(image)},
            {"address", image.address},
            {"segments", segments},
            {"design", image.design},
            {"part", image.part}};
}

} // namespace

json listJson(const ListResult& list) {
    json devices = json::array();
    // An entry below 0 marks a device that is not a module channel and becomes null here, whereas
    // deviceJson writes the number as it is. The module flag is derived from the channel letter
    // alone.
    for (const DeviceRecord& device : list.devices)
        devices.push_back({{"entry", device.entry >= 0 ? json(device.entry) : json(nullptr)},
                           {"channel", channelJson(device.channel)},
                           {"position", device.position},
                           {"serial", device.serial},
                           {"description", device.description},
                           {"module", device.channel != 0}});
    return {{"command", "list"},
            {"status", exitStatusOf(list.runStatus)},
            {"message", list.message},
            {"devices", devices}};
}

json runJson(const Request& request, const image::Image* image, const RunResult& result) {
    // status is the exit status, engine_status the code of the deciding step, and the two can
    // disagree: a run refused because of write protection has a usage status with engine_status 0.
    json object = {{"command", commandName(request.command)},
                   {"status", exitStatusOf(result.runStatus)},
                   {"engine_status", result.status.code},
                   {"message", result.message},
                   {"seconds", result.seconds},
                   {"protocol", request.dialogProtocol ? "dialog" : "batched"},
                   {"spi_clock_mhz", request.spiClock},
                   {"phases", phasesJson(result.phases)},
                   {"log", result.engineLog}};
    // device and recovery_journal are present in every run's object, null when there is nothing to
    // tell. flash, status_register, image, layout, warnings and notices are left out instead, so a
    // reader has to test for those keys.
    object["device"] = result.device ? deviceJson(*result.device) : json(nullptr);
    // The registers go in by pointer because a run can end with the flash identified but its
    // registers unread; address mode and quad enable are then null.
    if (result.identity)
        object["flash"] = identityJson(
            *result.identity, result.statusRegister ? &result.statusRegister->registers : nullptr);
    if (result.statusRegister && result.identity)
        object["status_register"] = statusJson(*result.statusRegister, *result.identity);
    if (image != nullptr)
        object["image"] = imageJson(request, *image);
    if (request.command == Command::Program || request.command == Command::Verify ||
        request.command == Command::Station)
        object["report"] = reportJson(result.report);
    if (request.command == Command::Read)
        object["file"] = request.path;
    if (result.layout)
        object["layout"] = layoutJson(*result.layout);
    if (!result.warnings.empty())
        object["warnings"] = result.warnings;
    if (!result.notices.empty())
        object["notices"] = result.notices;
    object["recovery_journal"] =
        result.recoveryJournal ? json(*result.recoveryJournal) : json(nullptr);
    return object;
}

json moduleListJson(const ModuleList& list) {
    json modules = json::array();
    for (const ModuleRecord& module : list.modules) {
        json channels = json::array();
        for (const ChannelProbe& probe : module.channels) {
            json channel = deviceJson(probe.channel);
            // A listing reads no registers, hence the nullptr, and address_mode and quad_enable
            // are null in it. A channel whose identification failed keeps its place with flash
            // null and the problem beside it.
            channel["flash"] =
                probe.identity ? identityJson(*probe.identity, nullptr) : json(nullptr);
            if (!probe.problem.empty())
                channel["problem"] = probe.problem;
            channels.push_back(channel);
        }
        modules.push_back({{"serial", module.serial},
                           {"flash_channel", channelJson(module.flashChannel)},
                           {"channels", channels}});
    }
    return {{"command", "list"},
            {"status", exitStatusOf(list.runStatus)},
            {"message", list.message},
            {"modules", modules}};
}

json modulesJson(const Request& request, const image::Image& image,
                 const std::vector<ModuleOutcome>& outcomes, RunStatus runStatus,
                 const std::string& message) {
    json modules = json::array();
    for (const ModuleOutcome& outcome : outcomes) {
        // Command and image are the same for all modules, so they are taken out of each entry and
        // written once at the top. Each entry keeps its own status and message; the outer pair,
        // handed in by the caller, speaks for the run as a whole.
        json module = runJson(request, &image, outcome.result);
        module.erase("command");
        module.erase("image");
        module["module"] = outcome.serial;
        modules.push_back(module);
    }
    return {{"command", commandName(request.command)},
            {"status", exitStatusOf(runStatus)},
            {"message", message},
            {"image", imageJson(request, image)},
            {"modules", modules}};
}

json failureJson(const char* command, RunStatus runStatus, const std::string& message) {
    // A null command is allowed, for a failure that belongs to no command. It needs the test
    // because a string cannot be built from a null pointer.
    return {{"command", command != nullptr ? json(command) : json(nullptr)},
            {"status", exitStatusOf(runStatus)},
            {"message", message}};
}

json usageJson(const CommandLineProblem& problem) {
    return failureJson(problem.command, RunStatus::Usage, problem.message);
}
