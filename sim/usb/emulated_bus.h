// The emulated USB bus: a umockdev test bed with one device per module, each device node
// answered by an ioctl handler that turns usbfs's ioctls into requests to the module's UsbModule.
// umockdev runs the handlers on a thread of its own; they hold the simulation while they work.
#pragma once

#include "usb_module.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ftsim {

class EmulatedBus {
  public:
    // Plugs in the simulation's FT2232H modules; empty with a reason on failure.
    static std::unique_ptr<EmulatedBus> start(Simulation& sim, std::string& error);
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    struct Device;
    // The plugged-in device of the module at index, or null.
    Device* deviceOf(int module);
    UsbModule& usb(Device& device);
    const std::string& node(const Device& device) const;
    // With the simulation held.
    void unplug(Device& device);
    int denyAccess(Device& device);

  private:
    EmulatedBus() = default;
    bool plug(Simulation& sim, Module& module, std::string& error);

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace ftsim
