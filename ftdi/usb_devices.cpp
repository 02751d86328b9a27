#include "usb_devices.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace ftdibackend {

namespace {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr int kMaximumPortDepth = 7; // what USB allows below a root hub

struct ContextRelease {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using FtdiContext = std::unique_ptr<ftdi_context, ContextRelease>;

// FT_DEVICE_... by the chip's release number, as FTDI's library tells its chips apart.
FT_DWORD deviceType(std::uint16_t bcdDevice) {
    switch (bcdDevice) {
    case 0x0200:
        return 1; // AM
    case 0x0400:
        return 0; // BM
    case 0x0500:
        return 4; // FT2232C/D
    case 0x0600:
        return 5; // FT232R
    case 0x0700:
        return 6; // FT2232H
    case 0x0800:
        return 7; // FT4232H
    case 0x0900:
        return 8; // FT232H
    case 0x1000:
        return 9; // X series
    default:
        return 3; // unknown
    }
}

bool highSpeed(FT_DWORD type) {
    return type == 6 || type == 7 || type == 8;
}

// FTDI's location scheme: the bus, each port on the way as one hex digit, then the interface
// counted from 1 in the lowest digit.
FT_DWORD locationOf(const UsbPlace& place, int interfaceIndex) {
    FT_DWORD location = place.bus;
    for (std::uint8_t port : place.ports)
        location = location * 16 + (port & 0xF);
    return location * 16 + static_cast<FT_DWORD>(interfaceIndex + 1);
}

// The device's folder in sysfs: by its place, else the one whose bus and device numbers match.
std::string sysfsFolder(libusb_device* device, const UsbPlace& place) {
    const std::string devices = "/sys/bus/usb/devices/";
    std::error_code error;
    if (std::filesystem::exists(devices + place.sysfsName() + "/product", error))
        return devices + place.sysfsName();
    const auto numberIn = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        int number = -1;
        in >> number;
        return number;
    };
    for (const auto& entry : std::filesystem::directory_iterator(devices, error))
        if (numberIn(entry.path() / "busnum") == libusb_get_bus_number(device) &&
            numberIn(entry.path() / "devnum") == libusb_get_device_address(device))
            return entry.path().string();
    return {};
}

// The kernel shows a device's strings in sysfs to every user, also when its node is closed to them.
std::string sysfsAttribute(const std::string& folder, const char* attribute) {
    if (folder.empty())
        return {};
    std::ifstream file(folder + "/" + attribute);
    std::string line;
    std::getline(file, line);
    return line;
}

struct DeviceStrings {
    std::string product;
    std::string serial;
    bool opened = false;
};

// ftdi_usb_get_strings' answer when the device could not be opened at all.
constexpr int kNotOpened = -4;

// The strings as the device gives them now; when it does not give them all (it refuses to be
// opened, a request fails on the wire, it is leaving the bus), the copy the kernel read at
// enumeration, in sysfs. None for a device that was opened and that the kernel no longer has: it
// left the bus meanwhile, and the part of its strings it gave before it went may name no module.
std::optional<DeviceStrings> stringsOf(ftdi_context* context, libusb_device* device,
                                       const UsbPlace& place) {
    char manufacturer[128] = {};
    char product[128] = {};
    char serial[128] = {};
    const int status = ftdi_usb_get_strings(context, device, manufacturer, sizeof manufacturer,
                                            product, sizeof product, serial, sizeof serial);
    if (status == 0)
        return DeviceStrings{product, serial, true};
    const bool opened = status != kNotOpened;
    const std::string folder = sysfsFolder(device, place);
    if (folder.empty() && opened)
        return std::nullopt;
    return DeviceStrings{sysfsAttribute(folder, "product"), sysfsAttribute(folder, "serial"),
                         opened};
}

int interfaceCount(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        return 1;
    const int count = std::max<int>(1, config->bNumInterfaces);
    libusb_free_config_descriptor(config);
    return count;
}

void copyText(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void addInterfaces(ftdi_context* context, libusb_device* device,
                   std::vector<ListedInterface>& list) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return;
    const UsbPlace place = placeOf(device);
    const std::optional<DeviceStrings> read = stringsOf(context, device, place);
    if (!read)
        return;
    const DeviceStrings& strings = *read;
    const FT_DWORD type = deviceType(descriptor.bcdDevice);
    const int count = interfaceCount(device);
    for (int index = 0; index < count; ++index) {
        ListedInterface listed;
        listed.place = place;
        listed.interfaceIndex = index;
        listed.mayOpen = strings.opened;
        // A device this user may not open reads as one in use, as FTDI's library shows it.
        listed.node.Flags = (highSpeed(type) ? FT_DWORD{kFlagHighSpeed} : 0) |
                            (strings.opened ? 0 : FT_DWORD{kFlagOpened});
        listed.node.Type = type;
        listed.node.ID = (FT_DWORD{descriptor.idVendor} << 16) | descriptor.idProduct;
        listed.node.LocId = locationOf(place, index);
        const std::string letter = count > 1 ? std::string(1, static_cast<char>('A' + index)) : "";
        copyText(listed.node.SerialNumber, sizeof listed.node.SerialNumber,
                 strings.serial + letter);
        copyText(listed.node.Description, sizeof listed.node.Description,
                 count > 1 ? strings.product + " " + letter : strings.product);
        list.push_back(listed);
    }
}

} // namespace

UsbPlace placeOf(libusb_device* device) {
    UsbPlace place;
    place.bus = libusb_get_bus_number(device);
    std::uint8_t ports[kMaximumPortDepth];
    const int depth = libusb_get_port_numbers(device, ports, kMaximumPortDepth);
    if (depth > 0)
        place.ports.assign(ports, ports + depth);
    return place;
}

std::string UsbPlace::sysfsName() const {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i)
        name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    return name;
}

std::vector<ListedInterface> listInterfaces() {
    std::vector<ListedInterface> list;
    FtdiContext context(ftdi_new());
    if (!context)
        return list;
    // libusb's own list, so that every FTDI product is found, not only the ones libftdi1 knows.
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context->usb_ctx, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
            descriptor.idVendor == kFtdiVendor)
            addInterfaces(context.get(), devices[i], list);
    }
    if (count >= 0)
        libusb_free_device_list(devices, 1);
    std::stable_sort(
        list.begin(), list.end(),
        [](const ListedInterface& a, const ListedInterface& b) { return a.place < b.place; });
    return list;
}

} // namespace ftdibackend
