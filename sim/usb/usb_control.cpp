// The ftsim_usb_ functions: the emulated bus of this process, started and steered by tests and
// by the usbsim program.
#include "emulated_bus.h"

#pragma GCC visibility push(default)
#include "ftsim_usb.h"
#pragma GCC visibility pop

#include "ftsim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

using namespace ftsim;

namespace {

// Built on first use and empty while no bus runs. Returned by reference so that start and stop can
// replace what it holds.
std::unique_ptr<EmulatedBus>& theBus() {
    static std::unique_ptr<EmulatedBus> bus;
    return bus;
}

// Runs body on the module's device while holding the simulation; fallback without one.
template <typename Body, typename Result> Result onDevice(int module, Result fallback, Body body) {
    Simulation& sim = Simulation::instance();
    std::lock_guard<std::mutex> lock(sim.mutex);
    // A module unplugged and not plugged back still yields its removed device here, so a body that
    // needs a live one must ask removed itself.
    EmulatedBus::Device* device = theBus() ? theBus()->deviceOf(module) : nullptr;
    return device != nullptr ? body(*theBus(), *device) : fallback;
}

} // namespace

extern "C" {

int ftsim_usb_start(void) {
    // A second start replaces the running bus. This comes before the lock below because stop takes
    // the same non-recursive mutex.
    ftsim_usb_stop();
    Simulation& sim = Simulation::instance();
    std::string error;
    std::unique_ptr<EmulatedBus> bus;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        bus = EmulatedBus::start(sim, error);
    }
    if (!bus) {
        std::fprintf(stderr, "ftsim: USB: %s\n", error.c_str());
        return EIO;
    }
    theBus() = std::move(bus);
    return 0;
}

void ftsim_usb_stop(void) {
    {
        Simulation& sim = Simulation::instance();
        std::lock_guard<std::mutex> lock(sim.mutex);
        // Cleared under the mutex, so that a plugging change arriving later no longer calls into a
        // bus being destroyed.
        sim.followPlugging = nullptr;
    }
    // Outside the lock, as the destructor first stops the watcher and must run without the
    // simulation held. With no bus this does nothing, so stop may be called at any time.
    theBus().reset();
}

void ftsim_usb_unplug(int module) {
    onDevice(module, 0, [](EmulatedBus& bus, EmulatedBus::Device& device) {
        bus.unplug(device);
        return 0;
    });
}

void ftsim_usb_bind_serial_driver(int module, int bound) {
    onDevice(module, 0, [&](EmulatedBus& bus, EmulatedBus::Device& device) {
        bus.usb(device).bindSerialDriver(bound != 0);
        return 0;
    });
}

int ftsim_usb_deny_access(int module) {
    return onDevice(module, ENODEV, [](EmulatedBus& bus, EmulatedBus::Device& device) {
        return bus.denyAccess(device);
    });
}

const char* ftsim_usb_device_node(int module) {
    // The null is typed because Result is deduced from the fallback.
    return onDevice(module, static_cast<const char*>(nullptr),
                    [](EmulatedBus& bus, EmulatedBus::Device& device) {
                        // The pointer goes into a string reached through the bus, so a caller must
                        // not keep it past ftsim_usb_stop.
                        return bus.removed(device) ? nullptr : bus.node(device).c_str();
                    });
}

unsigned long long ftsim_usb_request_count(int module) {
    return onDevice(module, 0ULL, [](EmulatedBus& bus, EmulatedBus::Device& device) {
        // UsbModule counts a request before it checks for unplugging, so those refused with ENODEV
        // are included.
        return static_cast<unsigned long long>(bus.usb(device).module().counters.calls);
    });
}

unsigned long long ftsim_usb_packets_in(int module) {
    return onDevice(module, 0ULL, [](EmulatedBus& bus, EmulatedBus::Device& device) {
        return static_cast<unsigned long long>(bus.usb(device).packetsIn());
    });
}

int ftsim_usb_write_record(const char* path) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return errno;
    }
    // Collected under the lock and used after it, so that ftsim_pin_command_at is called with the
    // mutex free.
    std::vector<int> positions;
    {
        Simulation& sim = Simulation::instance();
        std::lock_guard<std::mutex> lock(sim.mutex);
        const auto& channels = sim.channels();
        for (int module = 0; theBus() && module < static_cast<int>(sim.modules().size());
             ++module) {
            EmulatedBus::Device* device = theBus()->deviceOf(module);
            if (device == nullptr) {
                continue;
            }
            UsbModule& usb = theBus()->usb(*device);
            for (int interface = 0; interface < kInterfaces; ++interface) {
                const Channel* channel = usb.module().channels[static_cast<std::size_t>(interface)];
                // Found by identity, not computed from the module index: with a one-channel device
                // listed first, module 0's first channel could be at position 1.
                const auto found = std::find_if(channels.begin(), channels.end(),
                                                [&](const auto& c) { return c.get() == channel; });
                const int position = static_cast<int>(found - channels.begin());
                // Kept before the unplugged test, so a module that left the bus still gets its
                // pins lines.
                positions.push_back(position);
                // A module unplugged is out of the list, as FTDI's library shows it.
                if (!usb.unplugged()) {
                    std::fprintf(file, "open %d %d\n", position,
                                 usb.leftClaimed(static_cast<unsigned>(interface)) ? 1 : 0);
                }
            }
        }
    }
    for (const int position : positions) {
        ftsim_pin_command pin{};
        // Runs until an index is refused: with two commands, 0 and 1 are written and 2 ends the
        // loop.
        for (std::size_t i = 0; ftsim_pin_command_at(position, i, &pin) == 0; ++i) {
            std::fprintf(file, "pins %d %u %u %u\n", position, pin.opcode, pin.value,
                         pin.direction);
        }
    }
    // Closing flushes the buffered lines, so a full disk may show only here.
    return std::fclose(file) == 0 ? 0 : errno;
}

} // extern "C"
