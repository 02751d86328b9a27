// One simulated module as a USB device: the FT2232H's control requests (standard and FTDI's
// vendor requests), its two interfaces with their bulk endpoints, the kernel's serial driver
// bound to them until a program detaches it, and the requests (URBs) programs submit through
// usbfs, each finishing at its modelled time. Behind it stand the simulation's own channels,
// MPSSE engines and flash; the caller holds the simulation while it calls in (UsbVisit).
#pragma once

#include "chip_tx.h"
#include "descriptors.h"
#include "host_threads.h"
#include "simulation.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ftsim {

// A request as usbfs carries it.
struct UsbRequest {
    enum Kind : std::uint8_t { Control, Bulk };

    std::uint64_t key = 0; // the client's address of it
    UsbClient client = nullptr;
    Kind kind = Bulk;
    std::uint8_t endpoint = 0;
    Bytes buffer;                 // what goes out; room for what comes in
    std::shared_ptr<void> handle; // the emulation's own, released with the request

    Nanos startAt = 0;
    Nanos doneAt = kNever; // kNever while not known or never
    int status = 0;        // 0 or a negative errno, as usbfs reports it
    std::size_t actual = 0;

    bool in() const { return (endpoint & 0x80) != 0; }
};

class UsbModule {
  public:
    UsbModule(Simulation& sim, Module& module);
    UsbModule(const UsbModule&) = delete;
    UsbModule& operator=(const UsbModule&) = delete;

    // Around every ioctl, with the simulation held: the module's clock brought forward by the
    // time the requesting thread spent away since its last request, or since the client was last
    // given something it waited for (data, a write done), counted by what the thread did as
    // caller_time.h tells (its waits for a processor, and the handler's, are no time away), at
    // every pace alike; and left there. When pacing, the clock is not ahead of wall time then.
    // A request's time away is that of the client as a whole where its thread cannot be told.
    // Time before a reap is the host waiting for the device, not working: it moves the clock
    // only through what the host waits for (see reap).
    void enter(UsbClient client, bool reaping);
    void leave();
    // Once the answer has gone to the client: its time away starts.
    void answered();

    Module& module() { return module_; }
    const std::string& product() const { return product_; }
    bool unplugged() const;
    std::uint64_t packetsIn() const;
    // The device and configuration descriptors, as sysfs shows them.
    Bytes sysfsDescriptors() const;

    // The kernel's serial driver, bound to both interfaces when the module is plugged in.
    void bindSerialDriver(bool bound);
    // usbfs ioctls; each returns 0 or an errno.
    int driverOf(unsigned interface, std::string& name) const;
    int disconnectDriver(unsigned interface);
    int connectDriver(unsigned interface);
    int claim(UsbClient client, unsigned interface);
    // USBDEVFS_DISCONNECT_CLAIM: the driver let go unless it is the one named (except) or not
    // the one named (only), then the interface claimed.
    int disconnectAndClaim(UsbClient client, unsigned interface, bool onlyNamed, bool exceptNamed,
                           const std::string& driver);
    int release(UsbClient client, unsigned interface);
    int setConfiguration(UsbClient client, int value);
    int setInterface(UsbClient client, unsigned interface, unsigned alternate);
    int submit(UsbRequest request);
    // The client's first request finished by now. With none finished, the clock moves on to the
    // first that finishes (within wall time when pacing), unless that is a bulk-in request and
    // the host sent or was given something within its turn and waits on no other request: a host
    // may reap on one thread while another prepares the commands whose answers that request
    // would bring sooner.
    std::optional<UsbRequest> reap(UsbClient client);
    int discard(UsbClient client, std::uint64_t key);
    // A synchronous control transfer (USBDEVFS_CONTROL): setup and data, data filled for IN.
    int control(UsbClient client, const std::uint8_t setup[8], Bytes& data, std::size_t& actual);
    // The client closed the node: its claims go, its requests are dropped.
    void forget(UsbClient client);
    // The device left the bus, for good: the module may come back, but as another device.
    void disconnect();
    // The interface's last claim still held, or held until its client closed the node.
    bool leftClaimed(unsigned interface) const;

  private:
    struct Interface {
        Channel* channel = nullptr;
        ChipTx tx;
        std::string driver;
        UsbClient claimedBy = nullptr;
        bool leftClaimed = false;
        Nanos outFreeAt = 0; // the bulk-out endpoint's last transfer
        std::deque<UsbRequest> inRequests;
        std::deque<UsbRequest> outRequests;
    };

    Interface* interfaceOf(unsigned number);
    int claimFor(UsbClient client, Interface& interface);
    void claimed(Interface& interface, UsbClient client);
    void released(Interface& interface);
    void letGoOfChannel(Interface& interface);
    int submitBulk(UsbRequest& request, Interface& interface, bool wireFails);
    int runControl(const std::uint8_t setup[8], Bytes& data, std::size_t& actual);
    int standardRequest(const std::uint8_t setup[8], Bytes& data, std::size_t& actual);
    int vendorRequest(const std::uint8_t setup[8], Bytes& data, std::size_t& actual);
    // Counts the request, traces it and applies the module's faults: true when the wire fails it.
    template <typename TraceLine> bool countRequest(TraceLine line);
    std::optional<UsbRequest> reapAfterDisconnect(UsbClient client);
    bool hostMayAct(UsbClient client);
    std::vector<std::deque<UsbRequest>*> requestQueues();
    // The first pending request of the client on one endpoint and when it finishes.
    Nanos finishOf(Interface& interface, std::deque<UsbRequest>& queue, UsbClient client);

    // Pacing: wall time follows the modelled clock from the moment they were last in step.
    Nanos wallAhead(Nanos modelled) const;
    void keepPace(WallClock::time_point wall, Nanos now, bool hostAway);

    // One thread of a client (tid 0: the client, when its thread cannot be told), as its last
    // request left it.
    struct Host {
        bool known = false;
        WallClock::time_point returned{};
        Nanos clock = 0;
        Schedule schedule; // its scheduler's counts at its last request
    };
    Host& hostOf(UsbClient client, const std::optional<HostThreads::Requester>& requester);
    static Nanos awayOf(const Host& host, const std::optional<HostThreads::Requester>& requester,
                        WallClock::duration gap, Nanos handlerBusy);
    Nanos handlerBusySinceAnswer();

    Simulation& sim_;
    HostThreads hostThreads_;
    std::map<UsbClient, std::map<pid_t, Host>> hosts_;
    Host* current_ = nullptr; // the request's host, from enter to leave
    const ScheduleFile* currentSchedule_ = nullptr;
    UsbClient currentClient_ = nullptr;
    bool delivered_ = false; // the request gave the client something it waited for
    Nanos handlerBusy_ = 0;  // the handler's running and waiting at the module's last return
    WallClock::time_point hostActed_{};
    std::uint64_t paceEpoch_ = 0;
    WallClock::time_point paceWall_{};
    Nanos paceModel_ = 0;
    Module& module_;
    std::string product_;
    std::array<Interface, kInterfaces> interfaces_;
    std::deque<UsbRequest> controlRequests_;
    bool disconnected_ = false;
};

} // namespace ftsim
