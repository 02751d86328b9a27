/*
 * Puts simulated modules on a mock USB bus, so that a program using the kernel's usbfs interface
 * finds device nodes, sysfs entries and hot-plug events. Each plugged module gets a device whose
 * node has an ioctl handler; an ioctl arrives there, is decoded from the client's memory, passed
 * to the module's USB side and answered with a result or an errno. Plugging adds a device to the
 * test bed, and unplugging announces its removal but keeps the record. Ioctls, vanished clients
 * and the plug watcher run under the simulation's mutex, since they share the device list and the
 * modules.
 */
#include "emulated_bus.h"

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ftsim {

namespace {

constexpr int kFirstDeviceNumber = 2; // 1 is the root hub's
constexpr int kLastDeviceNumber = 127;

// Sent as they stand for USBDEVFS_GET_CAPABILITIES. The reap-after-disconnect bit is a promise
// that runIoctl keeps by letting reap requests through once the module is unplugged, so change the
// two together.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The client's memory behind a request: the URB and its buffer, released with the request.
struct UrbMemory {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
    // A copy would release both references a second time. The request's handle shares one object
    // instead, and the references go with its last holder.
    UrbMemory(const UrbMemory&) = delete;
    UrbMemory& operator=(const UrbMemory&) = delete;
    ~UrbMemory() {
        g_object_unref(buffer);
        g_object_unref(urb);
    }
};

// For ioctls whose argument is itself the value, not the address of a structure to fetch. At most
// 8 bytes are copied, and a shorter argument leaves the remaining bytes zero.
std::uint64_t pointerArgument(UMockdevIoctlData* argument) {
    std::uint64_t value = 0;
    std::memcpy(&value, argument->data, std::min<std::size_t>(sizeof value, argument->data_len));
    return value;
}

// The structure an ioctl's argument points to, resolved into local memory (synced back when
// the ioctl completes); null when the client's memory could not be read.
template <typename T> struct Resolved {
    // Holds one reference for the lifetime of the object. Test the object before using the arrow,
    // which dereferences data without a check.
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

// One plugging of a module. The record stays in devices_ after removal because the signal handlers
// hold its bare address; a module plugged in again gets a new record.
struct EmulatedBus::Device {
    EmulatedBus* bus = nullptr;
    Simulation* sim = nullptr;
    std::unique_ptr<UsbModule> usb;
    std::string syspath;
    std::string node;
    int port = 0;   // on the root hub, from 1
    int number = 0; // the device number the bus gave it
    UMockdevIoctlBase* handler = nullptr;
    // Independent of removed: after an unplug the handler stays attached, so a program that still
    // has the node open can reap its finished requests and gets ENODEV for other calls. It ends
    // when the number is given again or the bus is destroyed.
    bool attached = false; // the handler answers the node
    bool removed = false;
};

namespace {

// Fetches the URB and then its buffer, copies both into a UsbRequest and queues that with the
// module. The URB's status and length are filled in later, by reapUrb, through the handle stored
// here.
int submitUrb(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    UMockdevIoctlData* urbData =
        umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr);
    if (urbData == nullptr) {
        return EFAULT;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // This follows the pointer stored in the URB's buffer field and takes the length from the URB,
    // so the URB has to be resolved first.
    UMockdevIoctlData* bufferData =
        umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                    static_cast<std::size_t>(urb->buffer_length), nullptr);
    if (bufferData == nullptr) {
        g_object_unref(urbData);
        return EFAULT;
    }
    // From here on the shared object owns both references, which is why the EINVAL return below
    // needs no release of its own, unlike the two EFAULT returns above.
    std::shared_ptr<UrbMemory> memory(new UrbMemory{urbData, bufferData});
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK) {
        return EINVAL;
    }
    UsbRequest request;
    // The URB's address in the client's memory identifies the request; USBDEVFS_DISCARDURB names a
    // URB by the same address.
    request.key = urbData->client_addr;
    request.client = client;
    request.kind = urb->type == USBDEVFS_URB_TYPE_CONTROL ? UsbRequest::Control : UsbRequest::Bulk;
    request.endpoint = urb->endpoint;
    // The module works on its own copy of the bytes. What it puts there reaches the client's
    // buffer only when reapUrb copies it back.
    request.buffer.assign(bufferData->data, bufferData->data + bufferData->data_len);
    request.handle = memory;
    return usb.submit(std::move(request));
}

// The finished request goes back into the client's URB, whose address the kernel hands back.
int reapUrb(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    std::optional<UsbRequest> request = usb.reap(client);
    if (!request) {
        // Finished requests are handed out even after an unplug; ENODEV comes once there is none
        // left to reap. While the module is plugged in, an empty result is EAGAIN.
        return usb.unplugged() ? ENODEV : EAGAIN;
    }
    auto* memory = static_cast<UrbMemory*>(request->handle.get());
    auto* urb = reinterpret_cast<usbdevfs_urb*>(memory->urb->data);
    urb->status = request->status;
    urb->actual_length = static_cast<int>(request->actual);
    const bool control = request->kind == UsbRequest::Control;
    // A bulk OUT request brings no data back. Control requests are copied in either direction, and
    // the length is capped by the smaller of the two buffers.
    if (control || request->in()) {
        const std::size_t length = std::min<std::size_t>(
            static_cast<std::size_t>(memory->buffer->data_len), request->buffer.size());
        std::memcpy(memory->buffer->data, request->buffer.data(), length);
    }
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(argument, 0, sizeof(void*), nullptr);
    if (slot == nullptr) {
        return EFAULT;
    }
    // The caller passed the address of a pointer variable. This makes that variable point at the
    // client's own URB, which is how the program learns which request finished.
    umockdev_ioctl_data_set_ptr(slot, 0, memory->urb);
    g_object_unref(slot);
    return 0;
}

int claimAfterDisconnect(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument) {
    Resolved<usbdevfs_disconnect_claim> claim(argument);
    if (!claim) {
        return EFAULT;
    }
    // The field may be filled to its last byte with no terminator, so the search for the end is
    // bounded by the array's size.
    const std::string driver(claim->driver, strnlen(claim->driver, sizeof claim->driver));
    return usb.disconnectAndClaim(client, claim->interface,
                                  claim->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER,
                                  claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, driver);
}

// The wrapper ioctl carries an interface number and an inner code. Detaching and attaching the
// kernel driver are the two inner codes handled; others get ENOTTY.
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
        // A name longer than the field is cut and still terminated. On an error the client's
        // structure is left as it was.
        std::snprintf(query->driver, sizeof query->driver, "%s", name.c_str());
    }
    return error;
}

// The synchronous control transfer: it is carried out within this one ioctl, with no URB to reap.
// Besides the errno it yields the byte count, which becomes the ioctl's return value.
int controlTransfer(UsbModule& usb, UMockdevIoctlClient* client, UMockdevIoctlData* argument,
                    long& result) {
    Resolved<usbdevfs_ctrltransfer> transfer(argument);
    if (!transfer) {
        return EFAULT;
    }
    // Rebuilds the 8-byte setup packet as it goes over the wire, words low byte first: a wValue of
    // 0x0302 becomes 02 03.
    const std::uint8_t setup[8] = {transfer->bRequestType,
                                   transfer->bRequest,
                                   static_cast<std::uint8_t>(transfer->wValue & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wValue >> 8),
                                   static_cast<std::uint8_t>(transfer->wIndex & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wIndex >> 8),
                                   static_cast<std::uint8_t>(transfer->wLength & 0xFF),
                                   static_cast<std::uint8_t>(transfer->wLength >> 8)};
    UMockdevIoctlData* dataBlock = nullptr;
    // With a wLength of 0 there is no data stage, so the client's data pointer is not followed.
    // The vector below is then built from two null pointers, which is a valid empty range.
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

// Fetches the T the argument points to and passes it by value to use, or returns EFAULT if it
// cannot be read. Callers spell T out because it cannot be deduced from a lambda; the lambdas must
// capture nothing, or they would not convert to a function pointer.
template <typename T>
int withValue(UMockdevIoctlData* argument, int (*use)(UsbModule&, UMockdevIoctlClient*, T),
              UsbModule& usb, UMockdevIoctlClient* client) {
    Resolved<T> value(argument);
    return value ? use(usb, client, *reinterpret_cast<T*>(value.data->data)) : EFAULT;
}

// Reaping is allowed after a disconnect, and the time before it is the host waiting.
bool reaping(unsigned long request) {
    return request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
}

// One ioctl; returns the errno, result receives the return value on success.
int runIoctl(UsbModule& usb, UMockdevIoctlClient* client, unsigned long request,
             UMockdevIoctlData* argument, long& result) {
    result = 0;
    // Checked before the argument is looked at, so after an unplug even an unknown request or a
    // bad pointer gets ENODEV.
    if (usb.unplugged() && !reaping(request)) {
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
        // The argument is the URB's address itself, so it is read as a number and not resolved.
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
        // Reports success without touching the module.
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

// Entry point for each ioctl on a device's node. The lock is held from before enter until after
// answered, so the plug watcher cannot change the device list or the module in between. Returning
// TRUE tells umockdev that the request was handled here.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* device = static_cast<EmulatedBus::Device*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    std::lock_guard<std::mutex> lock(device->sim->mutex);
    UsbModule& usb = *device->usb;
    // The module is told first whether this call reaps, because time spent before a reap counts as
    // the host waiting.
    usb.enter(client, reaping(request));
    const int error = runIoctl(usb, client, request, argument, result);
    usb.leave();
    // Runs before the client gets its answer, so the removal is announced by the time the program
    // sees the call return. Later calls on the unplugged device come through here too, and unplug
    // returns at once for them.
    if (usb.unplugged()) {
        device->bus->unplug(*device); // a vanish fault's moment came
    }
    // A failed call returns -1 with the errno. On success the result is 0, except for a control
    // transfer, which returns its byte count.
    umockdev_ioctl_client_complete(client, error == 0 ? result : -1, error);
    usb.answered();
    return TRUE;
}

// A client that went away has no call to complete, so its requests are only forgotten. The enter,
// leave and answered steps frame this as they do an ioctl.
void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* device = static_cast<EmulatedBus::Device*>(user);
    std::lock_guard<std::mutex> lock(device->sim->mutex);
    device->usb->enter(client, false);
    device->usb->forget(client);
    device->usb->leave();
    device->usb->answered();
}

// Capabilities are 64 bits in two 32-bit words.
bool dropCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // The quotient picks the word and the remainder the bit: capability 2 clears mask 0x4 in word
    // 0, and capability 33 would clear mask 0x2 in word 1.
    data[capability / 32].effective &= ~(1u << (capability % 32));
    // Without this, a program that root executes later would get the capability back from the
    // bounding set. Its result is not checked; success is judged by capset alone.
    prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

EmulatedBus::EmulatedBus(Simulation& sim) : sim_(sim) {}

std::unique_ptr<EmulatedBus> EmulatedBus::start(Simulation& sim, std::string& error) {
    std::unique_ptr<EmulatedBus> bus(new EmulatedBus(sim));
    bus->testbed_ = umockdev_testbed_new();
    if (bus->testbed_ == nullptr) {
        error = "umockdev could not make a test bed";
        return nullptr;
    }
    for (const auto& module : sim.modules()) {
        // Modules with a number of channels other than the chip's two interfaces get no device
        // here, and follow applies the same condition.
        if (module->channels.size() == kInterfaces && module->pluggedIn() &&
            !bus->plug(*module, error)) {
            return nullptr;
        }
    }
    sim.followPlugging = [bus = bus.get()](Module& module, bool plugged) {
        bus->follow(module, plugged);
    };
    // Started last: the plugging above takes no lock, and the thread may change the device list as
    // soon as it runs.
    if (sim.watchingPlugControl()) {
        bus->plugWatcher_ = std::thread([bus = bus.get()] { bus->watchPlugControl(); });
    }
    return bus;
}

// Modules come and go at the moments the test writes, whether or not a program is calling.
void EmulatedBus::watchPlugControl() {
    while (!stopping_.load()) {
        {
            // The inner block releases the mutex before the sleep; holding it through the sleep
            // would keep ioctls waiting almost all the time.
            std::lock_guard<std::mutex> lock(sim_.mutex);
            sim_.applyPlugControl(WallClock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EmulatedBus::follow(Module& module, bool plugged) {
    Device* device = deviceOf(module);
    // A removed record counts as absent, so plugging in again makes a new device. When the bus
    // already matches the wanted state, neither branch runs, and a repeated call does nothing.
    const bool onTheBus = device != nullptr && !device->removed;
    if (!plugged && onTheBus) {
        unplug(*device);
    } else if (plugged && !onTheBus && module.channels.size() == kInterfaces) {
        std::string error;
        if (!plug(module, error)) {
            std::fprintf(stderr, "ftsim: USB: %s\n", error.c_str());
        }
    }
}

// A module plugged back goes into the port it left.
int EmulatedBus::portOf(const Module& module) {
    // A module's place in the list is its port: the first module seen gets port 1, the second port
    // 2. Entries are not erased, because that would shift the ports of later modules.
    const auto found = std::find(ports_.begin(), ports_.end(), &module);
    if (found != ports_.end()) {
        return static_cast<int>(found - ports_.begin()) + 1;
    }
    ports_.push_back(&module);
    return static_cast<int>(ports_.size());
}

// As the kernel numbers a bus's devices: the next free number after the last one given, round
// again after 127; 0 when every number is taken.
int EmulatedBus::nextDeviceNumber() {
    for (int tried = 0; tried < kLastDeviceNumber; ++tried) {
        const int number = nextNumber_;
        // The counter moves on even when the number turns out to be taken. A number just freed is
        // therefore not given again until the count has come round: after 127 comes 2.
        nextNumber_ = number >= kLastDeviceNumber ? kFirstDeviceNumber : number + 1;
        const bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& device) {
            return !device->removed && device->number == number;
        });
        if (!taken) {
            return number;
        }
    }
    return 0;
}

// A device as umockdev-record writes one: path, node, udev properties, sysfs attributes (which
// end in a newline as the kernel's do).
std::string EmulatedBus::describe(const Device& device, const Module& module) const {
    std::string hex;
    for (const std::uint8_t byte : device.usb->sysfsDescriptors()) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    const std::string number = std::to_string(device.number);
    const std::string port = std::to_string(device.port);
    const std::string node = device.node.substr(std::strlen("/dev/"));
    // Number 2 appears as 002 in DEVNUM, taken from the node's last three characters, but as plain
    // 2 in devnum. The minor in dev is the number less one, here 189:1, as the kernel numbers the
    // first bus. The doubled backslashes write a literal \n into the text, the record format's
    // escape for an attribute's newline.
    return "P: " + device.syspath.substr(std::strlen("/sys")) + "\nN: " + node +
           "\nE: DEVNAME=" + device.node +
           "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: PRODUCT=403/6010/700\n" +
           "E: BUSNUM=001\nE: DEVNUM=" + device.node.substr(device.node.size() - 3) + "\n" +
           "A: busnum=1\\n\nA: devnum=" + number + "\\n\nA: devpath=" + port +
           "\\n\nA: speed=480\\n\nA: idVendor=0403\\n\nA: idProduct=6010\\n\n" +
           "A: bcdDevice=0700\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" +
           "A: bNumInterfaces= 2\\n\nA: bMaxPacketSize0=64\\n\nA: manufacturer=FTDI\\n\n" +
           "A: product=" + device.usb->product() + "\\n\nA: serial=" + module.serial +
           "\\n\nA: dev=189:" + std::to_string(device.number - 1) + "\\n\nH: descriptors=" + hex +
           "\n";
}

// A new device for the module, powered up afresh: a chip of its own in front of the module's
// channels. Its ioctl handler is in place before umockdev announces it, so that a program that
// hears of it can open it at once.
bool EmulatedBus::plug(Module& module, std::string& error) {
    auto device = std::make_unique<Device>();
    device->bus = this;
    device->sim = &sim_;
    device->usb = std::make_unique<UsbModule>(sim_, module);
    device->port = portOf(module);
    device->number = nextDeviceNumber();
    // Nothing has been attached yet, so this return has no umockdev state to undo.
    if (device->number == 0) {
        error = "no device number left on the bus";
        return false;
    }
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", device->number);
    device->node = node;
    device->syspath = "/sys/devices/1-" + std::to_string(device->port);
    // Two records share a node only when a removed device's number comes round again, since
    // nextDeviceNumber skips numbers in use. The old handler must let go of the path before the
    // new one takes it.
    for (const auto& earlier : devices_) {
        if (earlier->node == device->node && earlier->attached) {
            umockdev_testbed_detach_ioctl(testbed_, earlier->node.c_str(), nullptr);
            earlier->attached = false; // its number was given again, to this one
        }
    }
    device->handler = umockdev_ioctl_base_new();
    // The handlers get the bare address. It stays valid when the unique_ptr moves into devices_,
    // because the record itself does not move.
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(onIoctl), device.get());
    g_signal_connect(device->handler, "client-vanished", G_CALLBACK(onClientVanished),
                     device.get());
    GError* failure = nullptr;
    device->attached =
        umockdev_testbed_attach_ioctl(testbed_, device->node.c_str(), device->handler, &failure);
    if (!device->attached) {
        error = "umockdev could not attach to " + device->node + ": " + failure->message;
        g_error_free(failure);
        g_object_unref(device->handler);
        return false;
    }
    if (!umockdev_testbed_add_from_string(testbed_, describe(*device, module).c_str(), &failure)) {
        error = "umockdev could not add " + device->node + ": " + failure->message;
        g_error_free(failure);
        // The handler is already attached at this point, so it is taken off the node before its
        // reference is dropped; the record then dies with this function.
        umockdev_testbed_detach_ioctl(testbed_, device->node.c_str(), nullptr);
        g_object_unref(device->handler);
        return false;
    }
    module.lastReturn.at = WallClock::now();
    devices_.push_back(std::move(device));
    return true;
}

EmulatedBus::~EmulatedBus() {
    // The watcher must have ended before anything is released, since it may still be plugging or
    // unplugging devices. The test bed goes last because detaching the handlers needs it.
    stopping_ = true;
    if (plugWatcher_.joinable()) {
        plugWatcher_.join();
    }
    for (const auto& device : devices_) {
        if (device->attached) {
            umockdev_testbed_detach_ioctl(testbed_, device->node.c_str(), nullptr);
        }
        g_object_unref(device->handler);
    }
    g_object_unref(testbed_);
}

EmulatedBus::Device* EmulatedBus::deviceOf(const Module& module) {
    // Searched from the newest record backwards: a module that was plugged in more than once has
    // older, removed records, and the latest one tells its present state.
    for (auto device = devices_.rbegin(); device != devices_.rend(); ++device) {
        if (&(*device)->usb->module() == &module) {
            return device->get();
        }
    }
    return nullptr;
}

// Takes the module's index in the simulation's list. An index out of range gives null, as does a
// module that was never plugged in.
EmulatedBus::Device* EmulatedBus::deviceOf(int module) {
    const auto& modules = sim_.modules();
    return module >= 0 && module < static_cast<int>(modules.size()) ? deviceOf(*modules[module])
                                                                    : nullptr;
}

UsbModule& EmulatedBus::usb(Device& device) {
    return *device.usb;
}

const std::string& EmulatedBus::node(const Device& device) const {
    return device.node;
}

bool EmulatedBus::removed(const Device& device) const {
    return device.removed;
}

// The kernel tells udev's monitors (libusb's hot-plug among them) while the device's folder is
// still there to describe it, then the folder and the node go.
// A device removed already is no longer the module's: the module may be on the bus again.
void EmulatedBus::unplug(Device& device) {
    if (device.removed) {
        return;
    }
    // Set before the calls below, so that a nested call for the same device returns at once
    // instead of announcing the removal twice.
    device.removed = true;
    device.usb->module().unplug();
    device.usb->disconnect();
    umockdev_testbed_uevent(testbed_, device.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, device.syspath.c_str());
}

// Makes later opens of the device's node fail for lack of permission; returns 0 or an errno. A
// root caller gives up two capabilities for this, which affects its access to other files as well.
int EmulatedBus::denyAccess(Device& device) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    // The node lives under the test bed's root directory, so the path is that directory followed
    // by, for example, /dev/bus/usb/001/002.
    const std::string path = std::string(root) + device.node;
    g_free(root);
    if (chmod(path.c_str(), 0) != 0) {
        return errno;
    }
    // Mode 0 is enough against an ordinary user, even the file's owner, but root's capabilities
    // pass over mode bits. Both have to go, since CAP_DAC_READ_SEARCH alone would still allow
    // opening for reading.
    if (geteuid() == 0 &&
        !(dropCapability(CAP_DAC_OVERRIDE) && dropCapability(CAP_DAC_READ_SEARCH))) {
        return EPERM;
    }
    return 0;
}

} // namespace ftsim
