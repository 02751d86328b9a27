#include "emulated_bus.h"

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ftsim {

namespace {

constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The client's memory behind a request: the URB and its buffer, released with the request.
struct UrbMemory {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
    UrbMemory(const UrbMemory&) = delete;
    UrbMemory& operator=(const UrbMemory&) = delete;
    ~UrbMemory() {
        g_object_unref(buffer);
        g_object_unref(urb);
    }
};

std::uint64_t pointerArgument(UMockdevIoctlData* argument) {
    std::uint64_t value = 0;
    std::memcpy(&value, argument->data, std::min<std::size_t>(sizeof value, argument->data_len));
    return value;
}

// The structure an ioctl's argument points to, resolved into local memory (synced back when
// the ioctl completes); null when the client's memory could not be read.
template <typename T> struct Resolved {
    UMockdevIoctlData* data = nullptr;
    Resolved(UMockdevIoctlData* argument, std::size_t length = sizeof(T)) {
        data = umockdev_ioctl_data_resolve(argument, 0, length, nullptr);
    }
    ~Resolved() {
        if (data != nullptr) {
            g_object_unref(data);
        }
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    T* operator->() const { return reinterpret_cast<T*>(data->data); }
    explicit operator bool() const { return data != nullptr; }
};

} // namespace

struct EmulatedBus::Device {
    EmulatedBus* bus = nullptr;
    Simulation* sim = nullptr;
    std::unique_ptr<UsbModule> usb;
    std::string syspath;
    std::string node;
    UMockdevIoctlBase* handler = nullptr;
    bool removed = false;
};

namespace {

int submitUrb(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    UMockdevIoctlData* urbData =
        umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr);
    if (urbData == nullptr) {
        return EFAULT;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    UMockdevIoctlData* bufferData =
        umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                    static_cast<std::size_t>(urb->buffer_length), nullptr);
    if (bufferData == nullptr) {
        g_object_unref(urbData);
        return EFAULT;
    }
    std::shared_ptr<UrbMemory> memory(new UrbMemory{urbData, bufferData});
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK) {
        return EINVAL;
    }
    UsbRequest request;
    request.key = urbData->client_addr;
    request.client = client;
    request.kind = urb->type == USBDEVFS_URB_TYPE_CONTROL ? UsbRequest::Control : UsbRequest::Bulk;
    request.endpoint = urb->endpoint;
    request.buffer.assign(bufferData->data, bufferData->data + bufferData->data_len);
    request.handle = memory;
    return usb.submit(std::move(request));
}

// The finished request goes back into the client's URB, whose address the kernel hands back.
int reapUrb(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    std::optional<UsbRequest> request = usb.reap(client);
    if (!request) {
        return usb.unplugged() ? ENODEV : EAGAIN;
    }
    auto* memory = static_cast<UrbMemory*>(request->handle.get());
    auto* urb = reinterpret_cast<usbdevfs_urb*>(memory->urb->data);
    urb->status = request->status;
    urb->actual_length = static_cast<int>(request->actual);
    const bool control = request->kind == UsbRequest::Control;
    if (control || request->in()) {
        const std::size_t length = std::min<std::size_t>(
            static_cast<std::size_t>(memory->buffer->data_len), request->buffer.size());
        std::memcpy(memory->buffer->data, request->buffer.data(), length);
    }
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(argument, 0, sizeof(void*), nullptr);
    if (slot == nullptr) {
        return EFAULT;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, memory->urb);
    g_object_unref(slot);
    return 0;
}

int claimAfterDisconnect(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    Resolved<usbdevfs_disconnect_claim> claim(argument);
    if (!claim) {
        return EFAULT;
    }
    const std::string driver(claim->driver, strnlen(claim->driver, sizeof claim->driver));
    return usb.disconnectAndClaim(client, claim->interface,
                                  claim->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER,
                                  claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, driver);
}

int driverIoctl(UsbModule& usb, UMockdevIoctlData* argument) {
    Resolved<usbdevfs_ioctl> command(argument);
    if (!command) {
        return EFAULT;
    }
    const auto interface = static_cast<unsigned>(command->ifno);
    switch (command->ioctl_code) {
    case USBDEVFS_DISCONNECT:
        return usb.disconnectDriver(interface);
    case USBDEVFS_CONNECT:
        return usb.connectDriver(interface);
    default:
        return ENOTTY;
    }
}

int getDriver(UsbModule& usb, UMockdevIoctlData* argument) {
    Resolved<usbdevfs_getdriver> query(argument);
    if (!query) {
        return EFAULT;
    }
    std::string name;
    const int error = usb.driverOf(query->interface, name);
    if (error == 0) {
        std::snprintf(query->driver, sizeof query->driver, "%s", name.c_str());
    }
    return error;
}

int controlTransfer(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument,
                    long& result) {
    Resolved<usbdevfs_ctrltransfer> transfer(argument);
    if (!transfer) {
        return EFAULT;
    }
    const std::uint8_t setup[8] = {transfer->bRequestType,
                                   transfer->bRequest,
                                   static_cast<std::uint8_t>(transfer->wValue & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wValue >> 8),
                                   static_cast<std::uint8_t>(transfer->wIndex & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wIndex >> 8),
                                   static_cast<std::uint8_t>(transfer->wLength & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wLength >> 8)};
    UMockdevIoctlData* dataBlock = nullptr;
    if (transfer->wLength > 0) {
        dataBlock = umockdev_ioctl_data_resolve(
            transfer.data, offsetof(usbdevfs_ctrltransfer, data), transfer->wLength, nullptr);
        if (dataBlock == nullptr) {
            return EFAULT;
        }
    }
    Bytes data(dataBlock != nullptr ? dataBlock->data : nullptr,
               dataBlock != nullptr ? dataBlock->data + dataBlock->data_len : nullptr);
    std::size_t actual = 0;
    const int error = usb.control(client, setup, data, actual);
    if (dataBlock != nullptr) {
        std::memcpy(dataBlock->data, data.data(), data.size());
        g_object_unref(dataBlock);
    }
    result = static_cast<long>(actual);
    return error;
}

template <typename T>
int withValue(UMockdevIoctlData* argument, int (*use)(UsbModule&, UMockdevIoctlClient*, T),
              UsbModule& usb, UMockdevIoctlClient* client) {
    Resolved<T> value(argument);
    return value ? use(usb, client, *reinterpret_cast<T*>(value.data->data)) : EFAULT;
}

// One ioctl; returns the errno, result receives the return value on success.
int runIoctl(UsbModule& usb, UMockdevIoctlClient* client, unsigned long request,
             UMockdevIoctlData* argument, long& result) {
    result = 0;
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (usb.unplugged() && !reaping) {
        return ENODEV;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        Resolved<std::uint32_t> capabilities(argument);
        if (!capabilities) {
            return EFAULT;
        }
        *reinterpret_cast<std::uint32_t*>(capabilities.data->data) = kCapabilities;
        return 0;
    }
    case USBDEVFS_SUBMITURB:
        return submitUrb(usb, client, argument);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return reapUrb(usb, client, argument);
    case USBDEVFS_DISCARDURB:
        return usb.discard(client, pointerArgument(argument));
    case USBDEVFS_CLAIMINTERFACE:
        return withValue<unsigned>(
            argument,
            [](UsbModule& u, UMockdevIoctlClient* c, unsigned i) { return u.claim(c, i); }, usb,
            client);
    case USBDEVFS_RELEASEINTERFACE:
        return withValue<unsigned>(
            argument,
            [](UsbModule& u, UMockdevIoctlClient* c, unsigned i) { return u.release(c, i); }, usb,
            client);
    case USBDEVFS_SETCONFIGURATION:
        return withValue<int>(
            argument,
            [](UsbModule& u, UMockdevIoctlClient* c, int value) {
                return u.setConfiguration(c, value);
            },
            usb, client);
    case USBDEVFS_SETINTERFACE:
        return withValue<usbdevfs_setinterface>(
            argument,
            [](UsbModule& u, UMockdevIoctlClient* c, usbdevfs_setinterface s) {
                return u.setInterface(c, s.interface, s.altsetting);
            },
            usb, client);
    case USBDEVFS_CLEAR_HALT:
        return 0;
    case USBDEVFS_GETDRIVER:
        return getDriver(usb, argument);
    case USBDEVFS_IOCTL:
        return driverIoctl(usb, argument);
    case USBDEVFS_DISCONNECT_CLAIM:
        return claimAfterDisconnect(usb, client, argument);
    case USBDEVFS_CONTROL:
        return controlTransfer(usb, client, argument, result);
    default:
        return ENOTTY;
    }
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* device = static_cast<EmulatedBus::Device*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(device->sim->mutex);
        UsbModule& usb = *device->usb;
        usb.enter(request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY);
        error = runIoctl(usb, client, request, argument, result);
        usb.leave();
        if (usb.unplugged()) {
            device->bus->unplug(*device); // a vanish fault's moment came
        }
    }
    umockdev_ioctl_client_complete(client, error == 0 ? result : -1, error);
    return TRUE;
}

void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* device = static_cast<EmulatedBus::Device*>(user);
    std::lock_guard<std::mutex> lock(device->sim->mutex);
    device->usb->enter(false);
    device->usb->forget(client);
    device->usb->leave();
}

// Capabilities are 64 bits in two 32-bit words.
bool dropCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[capability / 32].effective &= ~(1u << (capability % 32));
    prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

std::unique_ptr<EmulatedBus> EmulatedBus::start(Simulation& sim, std::string& error) {
    std::unique_ptr<EmulatedBus> bus(new EmulatedBus);
    bus->testbed_ = umockdev_testbed_new();
    if (bus->testbed_ == nullptr) {
        error = "umockdev could not make a test bed";
        return nullptr;
    }
    const auto& modules = sim.modules();
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (modules[i]->channels.size() == kInterfaces && !bus->plug(sim, *modules[i], error)) {
            return nullptr;
        }
    }
    return bus;
}

bool EmulatedBus::plug(Simulation& sim, Module& module, std::string& error) {
    auto device = std::make_unique<Device>();
    device->bus = this;
    device->sim = &sim;
    device->usb = std::make_unique<UsbModule>(sim, module);
    const int number = static_cast<int>(devices_.size()) + 2; // 1 is the root hub
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", number % 1000);
    device->node = std::string("/dev/") + node;
    device->syspath = "/sys/devices/1-" + std::to_string(number - 1);
    std::string hex;
    for (const std::uint8_t byte : device->usb->sysfsDescriptors()) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    // A device as umockdev-record writes one: path, node, udev properties, sysfs attributes
    // (which end in a newline as the kernel's do).
    const std::string n = std::to_string(number);
    const std::string description =
        "P: " + device->syspath.substr(4) + "\nN: " + node + "\nE: DEVNAME=" + device->node +
        "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: PRODUCT=403/6010/700\n" +
        "E: BUSNUM=001\nE: DEVNUM=" + std::string(node + 12) + "\n" +
        "A: busnum=1\\n\nA: devnum=" + n + "\\n\nA: devpath=" + std::to_string(number - 1) +
        "\\n\nA: speed=480\\n\nA: idVendor=0403\\n\nA: idProduct=6010\\n\n" +
        "A: bcdDevice=0700\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" +
        "A: bNumInterfaces= 2\\n\nA: bMaxPacketSize0=64\\n\nA: manufacturer=FTDI\\n\n" +
        "A: product=" + device->usb->product() + "\\n\nA: serial=" + module.serial +
        "\\n\nA: dev=189:" + std::to_string(number - 1) + "\\n\nH: descriptors=" + hex + "\n";
    GError* failure = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &failure)) {
        error = "umockdev could not add " + device->node + ": " + failure->message;
        g_error_free(failure);
        return false;
    }
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(onIoctl), device.get());
    g_signal_connect(device->handler, "client-vanished", G_CALLBACK(onClientVanished),
                     device.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, device->node.c_str(), device->handler, &failure)) {
        error = "umockdev could not attach to " + device->node + ": " + failure->message;
        g_error_free(failure);
        return false;
    }
    device->usb->module().lastReturn.at = WallClock::now();
    devices_.push_back(std::move(device));
    return true;
}

EmulatedBus::~EmulatedBus() {
    for (const auto& device : devices_) {
        if (!device->removed) {
            umockdev_testbed_detach_ioctl(testbed_, device->node.c_str(), nullptr);
        }
        g_object_unref(device->handler);
    }
    g_object_unref(testbed_);
}

EmulatedBus::Device* EmulatedBus::deviceOf(int module) {
    for (const auto& device : devices_) {
        const auto& modules = device->sim->modules();
        if (module >= 0 && module < static_cast<int>(modules.size()) &&
            &device->usb->module() == modules[module].get()) {
            return device.get();
        }
    }
    return nullptr;
}

UsbModule& EmulatedBus::usb(Device& device) {
    return *device.usb;
}

const std::string& EmulatedBus::node(const Device& device) const {
    return device.node;
}

void EmulatedBus::unplug(Device& device) {
    device.usb->module().unplug();
    if (!device.removed) {
        device.removed = true;
        umockdev_testbed_remove_device(testbed_, device.syspath.c_str());
    }
}

int EmulatedBus::denyAccess(Device& device) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string path = std::string(root) + device.node;
    g_free(root);
    if (chmod(path.c_str(), 0) != 0) {
        return errno;
    }
    if (geteuid() == 0 &&
        !(dropCapability(CAP_DAC_OVERRIDE) && dropCapability(CAP_DAC_READ_SEARCH))) {
        return EPERM;
    }
    return 0;
}

} // namespace ftsim
