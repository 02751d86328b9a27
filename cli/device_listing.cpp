/*
 * Lists the attached USB devices and works out which channel of a module its flash answers on.
 * listModules starts from listDevices, so a listing that fails ends the work before a probe; it
 * then groups the channels by module serial and sends them one after another through runOnDevice
 * as identification jobs.
 */
#include "device_run.h"

#include "channel_opening.h"
#include "run_status.h"
#include "module_choice.h"
#include "outcome_text.h"

namespace {

ChannelProbe probeChannel(const std::string& module, const DeviceRecord& channel,
                          RunObserver& observer, const std::atomic<bool>& stop) {
    DeviceSelection selection;
    selection.serial = module;
    selection.channel = channel.channel;
    FlashJob identification;
    identification.command = Command::Info;
    identification.dialogProtocol = true;
    RunResult result = runOnDevice(selection, identification, observer, stop);
    ChannelProbe probe{channel, result.identity, {}};
    // A flash that answers no identification is no problem of the channel, unless it is busy.
    if (result.runStatus != RunStatus::Done &&
        (!probe.identity || probe.identity->answering || result.statusRegister))
        probe.problem = result.message;
    return probe;
}

} // namespace

ListResult listDevices(bool all, RunObserver& observer) {
    ListResult list;
    // The engine needs a stop flag, and this one stays false: listing is not interruptible, and
    // listModules looks at its caller's flag only afterwards.
    const std::atomic<bool> neverStop{false};
    TerminalEngine engine(observer, neverStop);
    RunResult outcome;
    std::vector<AttachedDevice> attached;
    if (loadLibrary(engine, outcome)) {
        const std::lock_guard<std::mutex> hold(deviceListLock());
        const int status = engine.listAttachedDevices(attached);
        if (status != 0)
            conclude(outcome, RunStatus::Device, status,
                     "the list of USB devices could not be read: " + statusText(status));
    }
    // The module channels with their entries, the other devices between them in the list's order.
    const std::vector<DeviceRecord> channels = moduleChannels(attached);
    // Moves on one record for each device with a nonzero moduleChannel, so moduleChannels must
    // give exactly one record per such device, in the same order. With a module channel, another
    // device and a second module channel attached, the loop takes channels[0], makes a -1 record
    // if all is set, then takes channels[1].
    auto nextChannel = channels.begin();
    for (const AttachedDevice& device : attached)
        if (device.moduleChannel != 0)
            list.devices.push_back(*nextChannel++);
        else if (all)
            list.devices.push_back({-1, 0, device.position, device.serialNumber.utf8_string(),
                                    device.description.utf8_string()});
    // Only a listing that worked may conclude that there is no module; a failed load or
    // enumeration keeps its own message.
    if (outcome.runStatus == RunStatus::Done && channels.empty())
        conclude(outcome, RunStatus::NoModule, 0, "no module found");
    list.runStatus = outcome.runStatus;
    list.message = outcome.message;
    list.engineLog = engine.log;
    return list;
}

ModuleList listModules(RunObserver& observer, const std::atomic<bool>& stop) {
    ModuleList list;
    const ListResult channels = listDevices(false, observer);
    list.runStatus = channels.runStatus;
    list.message = channels.message;
    if (channels.runStatus != RunStatus::Done)
        return list;
    const std::vector<std::string> serials = moduleSerials(channels.devices);
    for (const std::string& serial : serials) {
        ModuleRecord module{serial, {}, 0};
        for (const DeviceRecord& channel : channels.devices) {
            if (moduleSerial(channel) != serial)
                continue;
            // Returning here drops the module in progress, so the message counts only modules
            // already added to the list.
            if (stop.load()) {
                list.runStatus = RunStatus::Interrupted;
                list.message = "interrupted after " + std::to_string(list.modules.size()) + " of " +
                               std::to_string(serials.size()) + " modules";
                return list;
            }
            module.channels.push_back(probeChannel(serial, channel, observer, stop));
            // The first answering channel in list order wins: if channel 1 is silent and 2
            // answers, flashChannel becomes 2 and stays so.
            const ChannelProbe& probe = module.channels.back();
            if (module.flashChannel == 0 && probe.identity && probe.identity->answering)
                module.flashChannel = channel.channel;
        }
        list.modules.push_back(module);
    }
    return list;
}
