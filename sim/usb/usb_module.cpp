#include "usb_module.h"

#include "wire_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ftsim {

namespace {

// A host's turn through the emulation: the work of umockdev's preload library, libusb's and the
// handler's on a request's way in and out, which real usbfs does in microseconds, up to several
// hundred microseconds of processor time on a loaded machine (the waits for a processor are
// taken out). Time away shorter than that is taken for the turn; a host that sent a request, or
// was given one back, within a turn may be about to send the next; one that has only reaped for a
// turn waits for the device.
constexpr auto kHostTurn = std::chrono::milliseconds(1);

// What usbfs calls the driver of an interface a program claimed.
constexpr const char* kUsbfs = "usbfs";
constexpr const char* kSerialDriver = "ftdi_sio";

enum : std::uint8_t {
    kDirectionIn = 0x80,
    kTypeMask = 0x60,
    kTypeStandard = 0x00,
    kTypeVendor = 0x40,
};

// Standard requests.
enum : std::uint8_t {
    kGetStatus = 0x00,
    kClearFeature = 0x01,
    kGetDescriptor = 0x06,
    kGetConfiguration = 0x08,
    kSetConfiguration = 0x09,
    kSetInterface = 0x0B,
};

// FTDI's vendor requests.
enum : std::uint8_t {
    kReset = 0x00,
    kModemControl = 0x01,
    kFlowControl = 0x02,
    kBaudRate = 0x03,
    kDataCharacteristics = 0x04,
    kPollModemStatus = 0x05,
    kEventCharacter = 0x06,
    kErrorCharacter = 0x07,
    kSetLatency = 0x09,
    kGetLatency = 0x0A,
    kSetBitMode = 0x0B,
    kReadPins = 0x0C,
    kReadEeprom = 0x90,
};

// Reset's wValue: the whole channel, or one of the chip's buffers (named as the chip sees them:
// it receives what the host sends).
enum : std::uint16_t { kResetChannel = 0, kPurgeReceive = 1, kPurgeTransmit = 2 };

constexpr std::uint8_t kModemStatus[2] = {0x01, 0x60};
constexpr std::size_t kEepromWords = 128; // a 93C56

struct Setup {
    std::uint8_t type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;

    explicit Setup(const std::uint8_t bytes[8])
        : type(bytes[0]), request(bytes[1]),
          value(static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8)),
          index(static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8)),
          length(static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)) {}
    bool in() const { return (type & kDirectionIn) != 0; }
};

// Copies what a request answers, as much as its data stage has room for.
int answer(const Bytes& reply, Bytes& data, std::size_t& actual) {
    actual = std::min(reply.size(), data.size());
    std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(actual), data.begin());
    return 0;
}

// The EEPROM as FTDI's tools program it for the module: identity, power, and the three strings
// as USB string descriptors behind pointers, with FTDI's checksum in the last word.
Bytes eepromImage(const std::string& product, const std::string& serial) {
    std::array<std::uint16_t, kEepromWords> words{};
    words[1] = kFtdiVendor;
    words[2] = kFt2232hProduct;
    words[3] = kFt2232hRelease;
    words[4] = 0x2D80;         // bus powered, 90 mA
    words[5] = 0x0008;         // serial number enabled
    words[12] = 0x0056;        // the EEPROM's type
    std::size_t offset = 0x1A; // bytes, after the configuration words
    for (std::uint8_t index = kManufacturer; index <= kSerial; ++index) {
        const Bytes text = stringDescriptor(index, product, serial);
        words[6 + index] = static_cast<std::uint16_t>((offset | 0x80) | text.size() << 8);
        for (std::size_t i = 0; i < text.size(); ++i, ++offset) {
            const std::size_t word = offset / 2;
            words[word] =
                static_cast<std::uint16_t>(offset % 2 ? (words[word] & 0x00FF) | text[i] << 8
                                                      : (words[word] & 0xFF00) | text[i]);
        }
    }
    std::uint16_t checksum = 0xAAAA;
    for (std::size_t i = 0; i + 1 < kEepromWords; ++i) {
        checksum = static_cast<std::uint16_t>(checksum ^ words[i]);
        checksum = static_cast<std::uint16_t>(checksum << 1 | checksum >> 15);
    }
    words[kEepromWords - 1] = checksum;
    Bytes bytes;
    for (const std::uint16_t word : words) {
        bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

std::string withoutChannelLetter(const char* description) {
    std::string text(description, strnlen(description, kDescriptionBytes));
    if (text.size() >= 2 && text[text.size() - 2] == ' ') {
        text.resize(text.size() - 2);
    }
    return text;
}

} // namespace

UsbModule::UsbModule(Simulation& sim, Module& module)
    : sim_(sim), module_(module),
      product_(withoutChannelLetter(module.channels.front()->description.data())) {
    for (int i = 0; i < kInterfaces; ++i) {
        interfaces_[i].channel = module.channels[i];
        interfaces_[i].driver = kSerialDriver;
    }
}

bool UsbModule::unplugged() const {
    return disconnected_ || module_.channels.front()->vanished;
}

std::uint64_t UsbModule::packetsIn() const {
    std::uint64_t packets = 0;
    for (const Interface& interface : interfaces_) {
        packets += interface.tx.packetsSent();
    }
    return packets;
}

Bytes UsbModule::sysfsDescriptors() const {
    Bytes bytes = deviceDescriptor();
    const Bytes configuration = configurationDescriptor();
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return bytes;
}

void UsbModule::enter(UsbClient client, bool reaping) {
    const WallClock::time_point wall = WallClock::now();
    if (!reaping) {
        hostActed_ = wall;
    }
    const auto requester = hostThreads_.requester(client);
    const Nanos handlerBusy = handlerBusySinceAnswer();
    Host& host = hostOf(client, requester);
    const Nanos away =
        host.known && !reaping ? awayOf(host, requester, wall - host.returned, handlerBusy) : 0;
    host.schedule = requester ? requester->schedule : Schedule{};
    current_ = &host;
    currentSchedule_ = requester ? requester->file : nullptr;
    currentClient_ = client;
    delivered_ = false;
    const Nanos now = std::max(module_.now, host.clock + away);
    keepPace(wall, now, away > 0);
    sim_.now = now;
}

// What the host did in the gap: the time its thread ran, and the time it slept or blocked less
// what the handler spent meanwhile (the answer's way out, the next request's way in, during which
// the thread waits for it); its waits for a processor are no time away. Without the thread, the
// gap less the handler's time.
Nanos UsbModule::awayOf(const Host& host, const std::optional<HostThreads::Requester>& requester,
                        WallClock::duration gap, Nanos handlerBusy) {
    const Nanos wall = static_cast<Nanos>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count(), 0));
    const auto since = [](Nanos now, Nanos before) { return now > before ? now - before : 0; };
    if (!requester) {
        return hostTime(gap, handlerBusy, kHostTurn);
    }
    const Nanos ran = since(requester->schedule.running, host.schedule.running);
    const Nanos waited = since(requester->schedule.waiting, host.schedule.waiting);
    const Nanos blocked = since(wall, ran + waited);
    const Nanos spent = ran + since(blocked, handlerBusy);
    return spent >= static_cast<Nanos>(std::chrono::nanoseconds(kHostTurn).count()) ? spent : 0;
}

UsbModule::Host& UsbModule::hostOf(UsbClient client,
                                   const std::optional<HostThreads::Requester>& requester) {
    return hosts_[client][requester ? requester->tid : 0];
}

// The handler's own time since the module's last answer: its work for the emulation and its
// waits for a processor.
Nanos UsbModule::handlerBusySinceAnswer() {
    const auto schedule = ownSchedule();
    if (!schedule) {
        return 0;
    }
    const Nanos busy = schedule->running + schedule->waiting;
    return busy > handlerBusy_ ? busy - handlerBusy_ : 0;
}

// Time the host spent away is not banked: wall time ahead of the clock after it starts afresh.
void UsbModule::keepPace(WallClock::time_point wall, Nanos now, bool hostAway) {
    if (!sim_.pacing()) {
        return;
    }
    if (paceEpoch_ != sim_.paceEpoch() || (hostAway && wallAhead(now) == 0)) {
        paceEpoch_ = sim_.paceEpoch();
        paceWall_ = wall;
        paceModel_ = now;
    }
}

void UsbModule::leave() {
    module_.now = sim_.now;
    sim_.latest = std::max(sim_.latest, sim_.now);
    // The requester waited for a processor during the request too (answering the handler's
    // reads of its memory): that is no part of its next gap. It is still waiting for the answer.
    if (const auto schedule = currentSchedule_ ? currentSchedule_->read() : std::nullopt) {
        current_->schedule = *schedule;
    }
    currentSchedule_ = nullptr;
}

void UsbModule::answered() {
    const WallClock::time_point wall = WallClock::now();
    module_.lastReturn.at = wall;
    if (const auto schedule = ownSchedule()) {
        handlerBusy_ = schedule->running + schedule->waiting;
    }
    // Whatever else of the client waited for what this request brought goes on from it.
    const auto hosts = hosts_.find(currentClient_);
    if (hosts != hosts_.end()) {
        for (auto& [tid, host] : hosts->second) {
            if (&host == current_ || delivered_) {
                host = {true, wall, module_.now, host.schedule};
            }
        }
    }
    current_ = nullptr;
}

// How far modelled is ahead of where wall time has brought the clock since the pace was set;
// 0 when behind.
Nanos UsbModule::wallAhead(Nanos modelled) const {
    const double wall = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - paceWall_).count());
    const auto followed = paceModel_ + static_cast<Nanos>(wall * sim_.paceSpeed());
    return modelled > followed ? modelled - followed : 0;
}

void UsbModule::bindSerialDriver(bool bound) {
    for (Interface& interface : interfaces_) {
        interface.driver = bound ? kSerialDriver : "";
    }
}

UsbModule::Interface* UsbModule::interfaceOf(unsigned number) {
    return number < interfaces_.size() ? &interfaces_[number] : nullptr;
}

int UsbModule::driverOf(unsigned number, std::string& name) const {
    if (number >= interfaces_.size()) {
        return EINVAL;
    }
    const Interface& interface = interfaces_[number];
    name = interface.claimedBy != nullptr ? kUsbfs : interface.driver;
    return name.empty() ? ENODATA : 0;
}

int UsbModule::disconnectDriver(unsigned number) {
    Interface* interface = interfaceOf(number);
    if (interface == nullptr) {
        return EINVAL;
    }
    if (interface->driver.empty()) {
        return ENODATA;
    }
    interface->driver.clear();
    return 0;
}

int UsbModule::connectDriver(unsigned number) {
    Interface* interface = interfaceOf(number);
    if (interface == nullptr) {
        return EINVAL;
    }
    if (interface->claimedBy == nullptr) {
        interface->driver = kSerialDriver; // the serial driver probes every free FTDI interface
    }
    return 0;
}

int UsbModule::claimFor(UsbClient client, Interface& interface) {
    if (interface.claimedBy == client) {
        return 0;
    }
    if (interface.claimedBy != nullptr || !interface.driver.empty()) {
        return EBUSY;
    }
    // A module whose flash lives in a file is shared with the processes that name it, through
    // either front door; the chip lets one of them have a channel at a time.
    const std::string& file = module_.flash != nullptr ? module_.flash->filePath() : "";
    const int index = static_cast<int>(&interface - interfaces_.data());
    if (!file.empty() && !interface.channel->lock.claim(file, index)) {
        return EBUSY;
    }
    claimed(interface, client);
    return 0;
}

int UsbModule::claim(UsbClient client, unsigned number) {
    Interface* interface = interfaceOf(number);
    return interface == nullptr ? ENOENT : claimFor(client, *interface);
}

int UsbModule::disconnectAndClaim(UsbClient client, unsigned number, bool onlyNamed,
                                  bool exceptNamed, const std::string& driver) {
    Interface* interface = interfaceOf(number);
    if (interface == nullptr) {
        return EINVAL;
    }
    const bool named = interface->driver == driver;
    if (!interface->driver.empty() && !(onlyNamed && !named) && !(exceptNamed && named)) {
        interface->driver.clear();
    }
    return claimFor(client, *interface);
}

int UsbModule::release(UsbClient client, unsigned number) {
    Interface* interface = interfaceOf(number);
    if (interface == nullptr || interface->claimedBy != client) {
        return EINVAL;
    }
    released(*interface);
    return 0;
}

void UsbModule::claimed(Interface& interface, UsbClient client) {
    interface.claimedBy = client;
    interface.leftClaimed = false;
    interface.channel->open = true;
    interface.channel->mpsse.sendTo(interface.tx);
}

// usbfs kills what the interface still had in flight.
void UsbModule::released(Interface& interface) {
    interface.claimedBy = nullptr;
    interface.inRequests.clear();
    interface.outRequests.clear();
    interface.outFreeAt = std::min(interface.outFreeAt, sim_.now);
    letGoOfChannel(interface);
}

void UsbModule::letGoOfChannel(Interface& interface) {
    interface.channel->open = false;
    interface.channel->lock.release();
    interface.channel->mpsse.sendTo(interface.channel->in);
    if (module_.flash != nullptr) {
        module_.flash->syncFile();
    }
}

int UsbModule::setConfiguration(UsbClient client, int value) {
    for (const Interface& interface : interfaces_) {
        if (interface.claimedBy != nullptr && interface.claimedBy != client) {
            return EBUSY;
        }
    }
    return value == kConfigurationValue || value == -1 ? 0 : EINVAL;
}

int UsbModule::setInterface(UsbClient client, unsigned number, unsigned alternate) {
    Interface* interface = interfaceOf(number);
    if (interface == nullptr || alternate != 0) {
        return EINVAL;
    }
    return claimFor(client, *interface);
}

template <typename TraceLine> bool UsbModule::countRequest(TraceLine line) {
    ++sim_.counters.calls;
    const std::uint64_t number = ++module_.counters.calls;
    if (sim_.tracing) {
        sim_.trace.push_back(line());
    }
    if (module_.vanishAtCall != 0 && number >= module_.vanishAtCall) {
        module_.unplug();
    }
    return number == module_.wireErrorAtCall;
}

int UsbModule::submit(UsbRequest request) {
    const bool control = request.kind == UsbRequest::Control && request.buffer.size() >= 8;
    const bool wireFails = countRequest([&] {
        return control ? controlTraceLine(module_.serial, request.buffer.data())
                       : bulkTraceLine(module_.serial, request.endpoint);
    });
    if (unplugged()) {
        return ENODEV;
    }
    request.startAt = sim_.now;
    if (request.kind == UsbRequest::Control) {
        if (!control) {
            return EINVAL;
        }
        Bytes data(request.buffer.begin() + 8, request.buffer.end());
        const Nanos arrival = controlArrival(sim_.now);
        request.status =
            wireFails ? -kStalled : -runControl(request.buffer.data(), data, request.actual);
        std::copy(data.begin(), data.end(), request.buffer.begin() + 8);
        request.doneAt = nextMicroframe(arrival + bulkTime(request.actual));
        controlRequests_.push_back(std::move(request));
        return 0;
    }
    const int number = interfaceOfEndpoint(request.endpoint);
    if (number < 0) {
        return ENOENT;
    }
    Interface& interface = interfaces_[number];
    if (const int error = claimFor(request.client, interface)) {
        return error;
    }
    return submitBulk(request, interface, wireFails);
}

int UsbModule::submitBulk(UsbRequest& request, Interface& interface, bool wireFails) {
    if (wireFails) {
        request.status = -kTransmissionError;
    }
    if (request.in()) {
        interface.inRequests.push_back(std::move(request));
        return 0;
    }
    const std::size_t length = request.buffer.size();
    if (interface.outFreeAt != kNever) {
        sim_.tidyBus();
        const Nanos start = std::max(microframeAtOrAfter(sim_.now), interface.outFreeAt);
        const Nanos arrival = sim_.bus.transfer(start, bulkTime(length));
        const HostBytes taken = interface.channel->fromHost(
            request.buffer.data(), wireFails ? acknowledgedBeforeLastPacket(length) : length,
            arrival);
        request.actual = taken.accepted;
        request.doneAt = taken.done;
        interface.outFreeAt = taken.done;
    }
    ++sim_.counters.writes;
    ++module_.counters.writes;
    sim_.counters.bytesWritten += request.actual;
    module_.counters.bytesWritten += request.actual;
    interface.outRequests.push_back(std::move(request));
    return 0;
}

Nanos UsbModule::finishOf(Interface& interface, std::deque<UsbRequest>& queue, UsbClient client) {
    if (queue.empty() || queue.front().client != client) {
        return kNever;
    }
    UsbRequest& request = queue.front();
    if (!request.in() || request.doneAt != kNever) {
        return request.doneAt;
    }
    return interface.tx.plan(request.buffer.size(), request.startAt).doneAt;
}

// As usbfs does after a disconnect: the requests in flight were given back with -ESHUTDOWN and
// may still be reaped (the kernel says so with USBDEVFS_CAP_REAP_AFTER_DISCONNECT); then there
// is nothing more.
std::optional<UsbRequest> UsbModule::reapAfterDisconnect(UsbClient client) {
    for (auto* queue : requestQueues()) {
        const auto found = std::find_if(queue->begin(), queue->end(),
                                        [&](const UsbRequest& r) { return r.client == client; });
        if (found != queue->end()) {
            UsbRequest request = std::move(*found);
            queue->erase(found);
            request.status = -ESHUTDOWN;
            request.actual = 0;
            return request;
        }
    }
    return std::nullopt;
}

std::vector<std::deque<UsbRequest>*> UsbModule::requestQueues() {
    std::vector<std::deque<UsbRequest>*> queues{&controlRequests_};
    for (Interface& interface : interfaces_) {
        queues.push_back(&interface.outRequests);
        queues.push_back(&interface.inRequests);
    }
    return queues;
}

std::optional<UsbRequest> UsbModule::reap(UsbClient client) {
    if (unplugged()) {
        return reapAfterDisconnect(client);
    }
    // The earliest finishing of the client's requests in flight.
    std::deque<UsbRequest>* from = nullptr;
    Interface* of = nullptr;
    Nanos first = kNever;
    for (auto control = controlRequests_.begin(); control != controlRequests_.end(); ++control) {
        if (control->client == client) {
            std::rotate(controlRequests_.begin(), control, control + 1);
            first = controlRequests_.front().doneAt;
            from = &controlRequests_;
            break;
        }
    }
    for (Interface& interface : interfaces_) {
        for (auto* queue : {&interface.outRequests, &interface.inRequests}) {
            const Nanos finish = finishOf(interface, *queue, client);
            if (finish < first) {
                first = finish;
                from = queue;
                of = &interface;
            }
        }
    }
    if (first == kNever || (first > sim_.now && sim_.pacing() && wallAhead(first) > 0)) {
        return std::nullopt;
    }
    if (first > sim_.now && !sim_.pacing() && of != nullptr && from == &of->inRequests &&
        hostMayAct(client)) {
        return std::nullopt;
    }
    sim_.now = std::max(sim_.now, first);
    UsbRequest request = std::move(from->front());
    from->pop_front();
    bool broughtSomething = !request.in();
    if (request.in() && request.kind == UsbRequest::Bulk && request.doneAt == kNever) {
        ChipTx::Plan plan = of->tx.plan(request.buffer.size(), request.startAt);
        if (request.status == -kTransmissionError) {
            withoutLastPacket(plan);
        }
        request.buffer.resize(plan.length());
        of->tx.deliver(plan, request.buffer.data());
        request.actual = plan.length();
        request.doneAt = plan.doneAt;
        if (!of->inRequests.empty()) {
            of->inRequests.front().startAt =
                std::max(of->inRequests.front().startAt, request.doneAt);
        }
        ++sim_.counters.reads;
        ++module_.counters.reads;
        const std::size_t data = plan.length() - 2 * plan.packets.size();
        sim_.counters.bytesRead += data;
        module_.counters.bytesRead += data;
        broughtSomething = data > 0;
    }
    // A host given back a write, a control request or data goes on with what it waited for.
    if (broughtSomething) {
        hostActed_ = WallClock::now();
        delivered_ = true;
    }
    return request;
}

// A host waiting for a write or a control request of its own sends nothing meanwhile.
bool UsbModule::hostMayAct(UsbClient client) {
    if (WallClock::now() - hostActed_ >= kHostTurn) {
        return false;
    }
    const auto ofClient = [&](const UsbRequest& request) { return request.client == client; };
    if (std::any_of(controlRequests_.begin(), controlRequests_.end(), ofClient)) {
        return false;
    }
    return std::none_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& interface) {
        return std::any_of(interface.outRequests.begin(), interface.outRequests.end(), ofClient);
    });
}

int UsbModule::discard(UsbClient client, std::uint64_t key) {
    for (Interface& interface : interfaces_) {
        for (auto* queue : {&interface.outRequests, &interface.inRequests}) {
            for (UsbRequest& request : *queue) {
                if (request.key != key || request.client != client) {
                    continue;
                }
                if (request.in() && request.doneAt == kNever) {
                    // What already came stays with the request; nothing more does.
                    ChipTx::Plan plan = interface.tx.plan(request.buffer.size(), request.startAt);
                    plan.packets.erase(std::remove_if(plan.packets.begin(), plan.packets.end(),
                                                      [&](const ChipTx::Packet& packet) {
                                                          return packet.at > sim_.now;
                                                      }),
                                       plan.packets.end());
                    request.buffer.resize(std::max<std::size_t>(plan.length(), 1));
                    interface.tx.deliver(plan, request.buffer.data());
                    request.actual = plan.length();
                }
                if (!request.in() && request.doneAt == kNever) {
                    interface.outFreeAt = sim_.now;
                }
                request.status = -ENOENT;
                request.doneAt = std::min(request.doneAt, sim_.now);
                // Finished now: it goes to the front, where reaping finds it.
                std::swap(request, queue->front());
                return 0;
            }
        }
    }
    return EINVAL;
}

int UsbModule::control(UsbClient, const std::uint8_t setup[8], Bytes& data, std::size_t& actual) {
    const bool wireFails = countRequest([&] { return controlTraceLine(module_.serial, setup); });
    if (unplugged()) {
        return ENODEV;
    }
    const Nanos arrival = controlArrival(sim_.now);
    actual = 0;
    const int error = wireFails ? kStalled : runControl(setup, data, actual);
    sim_.now = nextMicroframe(arrival + bulkTime(actual));
    return error;
}

void UsbModule::forget(UsbClient client) {
    if (client == currentClient_) {
        current_ = nullptr;
        currentSchedule_ = nullptr;
    }
    hostThreads_.forget(client);
    hosts_.erase(client);
    auto drop = [&](std::deque<UsbRequest>& queue) {
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [&](const UsbRequest& r) { return r.client == client; }),
                    queue.end());
    };
    drop(controlRequests_);
    for (Interface& interface : interfaces_) {
        if (interface.claimedBy == client) {
            released(interface);
            interface.leftClaimed = !unplugged(); // a device gone has nothing left to release
        }
        drop(interface.inRequests);
        drop(interface.outRequests);
    }
}

// As usbfs at a disconnect: the claims go with the device at once, so that the module plugged
// back is free to be claimed; the requests in flight stay to be reaped (reapAfterDisconnect).
void UsbModule::disconnect() {
    disconnected_ = true;
    for (Interface& interface : interfaces_) {
        if (interface.claimedBy != nullptr) {
            interface.claimedBy = nullptr;
            letGoOfChannel(interface);
        }
    }
}

bool UsbModule::leftClaimed(unsigned number) const {
    const Interface& interface = interfaces_.at(number);
    return interface.claimedBy != nullptr || interface.leftClaimed;
}

int UsbModule::runControl(const std::uint8_t setup[8], Bytes& data, std::size_t& actual) {
    actual = 0;
    switch (setup[0] & kTypeMask) {
    case kTypeStandard:
        return standardRequest(setup, data, actual);
    case kTypeVendor:
        return vendorRequest(setup, data, actual);
    default:
        return EPIPE; // the chip stalls what it does not know
    }
}

int UsbModule::standardRequest(const std::uint8_t bytes[8], Bytes& data, std::size_t& actual) {
    const Setup setup(bytes);
    switch (setup.request) {
    case kGetDescriptor: {
        const std::uint8_t kind = setup.value >> 8;
        const Bytes reply = kind == 1   ? deviceDescriptor()
                            : kind == 2 ? configurationDescriptor()
                            : kind == 3
                                ? stringDescriptor(setup.value & 0xFF, product_, module_.serial)
                                : Bytes{};
        return reply.empty() ? EPIPE : answer(reply, data, actual);
    }
    case kGetStatus:
        return answer({0, 0}, data, actual);
    case kGetConfiguration:
        return answer({kConfigurationValue}, data, actual);
    case kSetConfiguration:
    case kSetInterface:
    case kClearFeature:
        return 0;
    default:
        return EPIPE;
    }
}

int UsbModule::vendorRequest(const std::uint8_t bytes[8], Bytes& data, std::size_t& actual) {
    const Setup setup(bytes);
    if (setup.request == kReadEeprom) {
        const Bytes image = eepromImage(product_, module_.serial);
        const std::size_t word = setup.index % kEepromWords;
        return answer({image[2 * word], image[2 * word + 1]}, data, actual);
    }
    // wIndex names the channel: 1 for A, 2 for B.
    const unsigned number = (setup.index & 0xFF) == 0 ? 0 : (setup.index & 0xFF) - 1u;
    Interface* interface = interfaceOf(number);
    if (interface == nullptr) {
        return EPIPE;
    }
    Channel& channel = *interface->channel;
    const Nanos arrival = controlArrival(sim_.now);
    switch (setup.request) {
    case kReset:
        if (setup.value == kResetChannel || setup.value == kPurgeReceive) {
            channel.mpsse.dropInput();
        }
        if (setup.value == kResetChannel || setup.value == kPurgeTransmit) {
            interface->tx.purge();
        }
        return 0;
    case kModemControl:
    case kFlowControl:
    case kBaudRate:
    case kDataCharacteristics:
    case kEventCharacter:
    case kErrorCharacter:
        return 0;
    case kPollModemStatus:
        return answer({kModemStatus[0], kModemStatus[1]}, data, actual);
    case kSetLatency:
        interface->tx.setLatency(std::max<Nanos>(setup.value & 0xFF, 1) * kMillisecond);
        return 0;
    case kGetLatency:
        return answer({static_cast<std::uint8_t>(interface->tx.latency() / kMillisecond)}, data,
                      actual);
    case kSetBitMode: {
        const auto mask = static_cast<std::uint8_t>(setup.value & 0xFF);
        const Nanos at = std::max(arrival, channel.mpsse.freeAt());
        if (setup.value >> 8 == FT_BITMODE_MPSSE) {
            channel.mpsse.enter(mask, at);
        } else {
            channel.mpsse.leave(at);
        }
        return 0;
    }
    case kReadPins:
        return answer({0xFF}, data, actual);
    default:
        return EPIPE;
    }
}

} // namespace ftsim
