// The emulated USB bus: a umockdev test bed with one device per module, each device node
// answered by an ioctl handler that turns usbfs's ioctls into requests to the module's UsbModule.
// umockdev runs the handlers on a thread of its own; they hold the simulation while they work.
// The bus follows the simulation's plugging (FTSIM_PLUG_CONTROL, ftsim_module_plug): a module
// unplugged leaves the bus, one plugged back comes as a new device, as the kernel announces them
// to udev's monitors.
#pragma once

#include "usb_module.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ftsim {

class EmulatedBus {
  public:
    // Plugs in the simulation's FT2232H modules that are plugged in, and follows their plugging
    // from then on; empty with a reason on failure. With the simulation held.
    static std::unique_ptr<EmulatedBus> start(Simulation& sim, std::string& error);
    // Without the simulation held: the plug control's watcher stops first.
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    struct Device;
    // The module's latest device (plugged in, or removed and not plugged back), or null.
    Device* deviceOf(int module);
    UsbModule& usb(Device& device);
    const std::string& node(const Device& device) const;
    bool removed(const Device& device) const;
    // With the simulation held.
    void unplug(Device& device);
    int denyAccess(Device& device);

  private:
    explicit EmulatedBus(Simulation& sim);
    bool plug(Module& module, std::string& error);
    void follow(Module& module, bool plugged);
    Device* deviceOf(const Module& module);
    int portOf(const Module& module);
    int nextDeviceNumber();
    std::string describe(const Device& device, const Module& module) const;
    void watchPlugControl();

    Simulation& sim_;
    UMockdevTestbed* testbed_ = nullptr;
    // Every device the bus had: a removed one still answers the programs that hold it open.
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<const Module*> ports_; // the module on each port of the root hub, from 1
    int nextNumber_ = 2;               // the next device number to try
    std::thread plugWatcher_;
    std::atomic<bool> stopping_{false};
};

} // namespace ftsim
