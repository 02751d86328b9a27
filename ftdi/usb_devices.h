// The FTDI devices on the USB as D2XX lists them: one entry per interface of each chip, in a
// stable order (bus, then port path), read through libftdi1 and libusb.
#pragma once

#include "d2xx_api.h"

#include <cstdint>
#include <string>
#include <vector>

struct libusb_device;

namespace ftdibackend {

// Where a device sits: the same device has the same place for as long as it stays plugged in,
// whatever libusb's enumeration order.
struct UsbPlace {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;

    bool operator==(const UsbPlace& other) const {
        return bus == other.bus && ports == other.ports;
    }
    bool operator<(const UsbPlace& other) const {
        return bus != other.bus ? bus < other.bus : ports < other.ports;
    }
    // The device's folder name under /sys/bus/usb/devices, "1-2.3".
    std::string sysfsName() const;
};

struct ListedInterface {
    FT_DEVICE_LIST_INFO_NODE node{};
    UsbPlace place;
    int interfaceIndex = 0; // 0 for A, 1 for B...
    bool mayOpen = true;    // false when the user has no access to the device node
};

// The device's bus and ports.
UsbPlace placeOf(libusb_device* device);

// FT_FLAGS_OPENED and FT_FLAGS_HISPEED of the node's Flags.
enum : FT_DWORD { kFlagOpened = 1, kFlagHighSpeed = 2 };

// Every interface of every FTDI chip attached; an empty list when libusb cannot start.
std::vector<ListedInterface> listInterfaces();

} // namespace ftdibackend
