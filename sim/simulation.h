// The simulated bench: the FTDI devices attached, their channels and flashes, the modelled clocks
// and everything a test can inject or read back. One instance per process, guarded by one mutex.
// Each physical device (a module) keeps a clock of its own, and so does each calling thread: a
// call runs on its thread's clock brought forward to its module's, so that one thread going from
// device to device sees one timeline, while threads working on different modules at once each
// see their own hardware's time.
#pragma once

#include "caller_time.h"
#include "channel_lock.h"
#include "d2xx/d2xx_api.h"
#include "event_notifier.h"
#include "flash.h"
#include "mpsse.h"
#include "timing.h"
#include "usb_bus.h"
#include "usb_in.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ftsim {

enum class Entry {
#define FTSIM_ENTRY_ENUM(name, parameters) name,
    D2XX_ENTRY_POINTS(FTSIM_ENTRY_ENUM)
#undef FTSIM_ENTRY_ENUM
};
constexpr int kEntryCount = D2XX_ENTRY_POINT_COUNT;
const char* entryName(Entry entry);
int entryByName(const char* name); // -1 when no entry point has that name

constexpr std::size_t kDescriptionBytes = 64;
constexpr std::size_t kSerialBytes = 16;

struct Counters {
    std::uint64_t calls = 0;
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
};

struct Channel;

// One physical device: an FT2232H module with its two channels, or a device of another kind with
// one; its flash, clock, counters and faults.
struct Module {
    std::string serial; // the device's own; FTDI's library adds the channel letter
    std::vector<Channel*> channels;
    Flash* flash = nullptr; // on channels[flashChannel]
    int flashChannel = -1;
    std::unique_ptr<Flash> ownFlash; // when it is not the simulation's first flash

    Nanos now = 0;
    ClockReturn lastReturn;
    Counters counters;
    std::uint64_t vanishAtCall = 0;    // counted over its own calls, from 1
    std::uint64_t wireErrorAtCall = 0; // the USB door's: this request fails on the wire

    void unplug();
    bool pluggedIn() const;
};

// Bytes from the host at the chip: how many it took, and when the transfer that brought them
// completes.
struct HostBytes {
    std::size_t accepted;
    Nanos done; // kNever while the chip NAKs the rest
};

// One channel as the D2XX list shows it, with the chip's state behind it.
struct Channel {
    Channel() : mpsse(in) {}

    std::array<char, kDescriptionBytes> description{};
    std::array<char, kSerialBytes> serial{};
    FT_DWORD locationId = 0;
    Module* module = nullptr;

    bool open = false;
    bool vanished = false;
    std::uintptr_t handle = 0;
    Nanos readTimeout = 0;
    Nanos writeTimeout = 0;
    void* event = nullptr; // FT_SetEventNotification's (receive_event.h), for eventMask's kinds
    FT_DWORD eventMask = 0;
    ChannelLock lock; // held while open, against other processes sharing the module's file

    UsbIn in;
    Mpsse mpsse;

    // A bulk-out transfer of count bytes whose data reached the chip by arrival. The chip
    // buffers 4 KiB: the transfer ends only once the engine has taken in all but the last 4 KiB
    // of it, and never while a stalled engine leaves the buffer full.
    HostBytes fromHost(const std::uint8_t* bytes, std::size_t count, Nanos arrival);
};

// What a device, or the whole simulation, counted.
struct Figures {
    Nanos modeledNanos = 0;
    Counters counters;
    std::uint64_t flashCommands = 0;
    std::uint64_t flashBusyNanos = 0;
    std::uint64_t serialClockNanos = 0;
    std::uint64_t badCommands = 0;

    void addFlash(const Flash& flash);
    void addChannel(const Channel& channel);
};

struct CallFault {
    int entry; // -1: counted over all entry points
    std::uint64_t nth;
    bool everyLater;
    FT_STATUS status;
};

struct CountedLimit {
    std::uint64_t nth;
    std::uint32_t limit;
};

class Simulation {
  public:
    static Simulation& instance();
    // Writes the counters to FTSIM_STATS's file, if it was set.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    std::mutex mutex;

    void reset();
    void applyEnvironment();
    void writeStatsAtEnd(const std::string& path) { statsPath_ = path; }
    // Writes the counters to that file, if one was set; the caller holds the simulation, or is
    // the only thread left.
    void writeStatsAtEnd();

    // Devices. A list of descriptions groups channels into devices by their names, with the
    // first flash at the flash position; modules added after it carry flashes of their own.
    void setDevices(const std::vector<std::string>& descriptions);
    // flashChannel: 0 for A, 1 for B, -1 for none.
    Module& addModule(const std::string& serial, int flashChannel);
    void addDevice(const std::string& description); // one channel of another kind
    void setDescriptionBytes(int position, const char* bytes, std::size_t length);
    void setFlashPosition(int position);
    std::vector<std::unique_ptr<Channel>>& channels() { return channels_; }
    std::vector<std::unique_ptr<Module>>& modules() { return modules_; }
    int moduleIndex(const std::string& serial) const; // -1 when no device has that serial
    Module* moduleBySerial(const std::string& serial);
    // The flash the ftsim_flash_ functions reach: the first one listed.
    Flash& firstFlash() { return flash; }
    // The first flash's part, and that of every flash made after.
    void useFlashPart(const FlashPart& part);
    void useMaximumTimings(bool on);
    template <typename Visit> void forEachFlash(Visit visit) {
        for (const auto& module : modules_) {
            if (module->flash != nullptr) {
                visit(*module, *module->flash);
            }
        }
    }
    Channel* byHandle(FT_HANDLE handle);
    Channel* attached(int index);   // index-th channel still plugged in
    Channel* configured(int index); // index-th channel of the list as configured, or null
    // Null when another process holds the channel.
    FT_HANDLE openChannel(Channel& channel);
    void closeChannel(Channel& channel);
    // Plugging a module back powers it up afresh: the handles opened before it went stay dead
    // (calls on them answer FT_IO_ERROR until closed), its flash keeps its contents, and a
    // vanish fault that unplugged it is spent (one not yet reached still waits).
    void plugIn(Module& module);
    // Unplugged or plugged back (plugIn) by the plug control or a test, and the front door that
    // shows devices of its own (the USB bus) told of it.
    void setPlugged(Module& module, bool plugged);
    // With the simulation held, after a module's plugging changed; empty for none.
    std::function<void(Module&, bool plugged)> followPlugging;
    // A handle of a channel unplugged and plugged back since it was opened.
    bool staleHandle(FT_HANDLE handle) const;
    void releaseStaleHandle(FT_HANDLE handle);

    // FTSIM_PLUG_CONTROL: a file of "plug SERIAL" and "unplug SERIAL" lines that a test appends
    // to while the program runs; lines are applied at the next call after they appear.
    void watchPlugControl(const std::string& path);
    bool watchingPlugControl() const { return !plugControlPath_.empty(); }
    void applyPlugControl(WallClock::time_point at);

    // The device list as FT_CreateDeviceInfoList last built it.
    bool listBuilt = false;
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    void buildList();

    // The clock of the call in progress: its thread's, brought forward to its module's.
    Nanos now = 0;
    // The latest any clock has reached: the modelled time of the whole.
    Nanos latest = 0;
    UsbBus bus;
    EventNotifier notifier;
    // After a call on the channel that returned at returned: when the caller waits for its
    // event, the signal comes as the next received bytes come into view.
    void scheduleEvent(Channel& channel, WallClock::time_point returned);

    // Counts the resets, so that each thread's record starts afresh after one. Read before the
    // simulation is held.
    std::atomic<std::uint64_t> generation{0};
    // Before a transfer: lets the bus forget what no module can reach any more.
    void tidyBus();

    // Faults.
    std::vector<CallFault> callFaults;
    std::vector<CountedLimit> shortWrites;
    std::vector<CountedLimit> shortReads;
    std::uint64_t vanishFrom = 0;
    // The calling process gets the signal at that call, as from a user or a kill in its midst.
    struct {
        std::uint64_t nth = 0;
        int signal = 0;
    } signalAtCall;
    int dataInHeld = -1;
    void holdDataIn(int level);
    // Counts the call and applies the faults due; FT_OK or the injected status.
    FT_STATUS countCall(Entry entry);
    std::uint32_t limitFor(std::vector<CountedLimit>& limits, std::uint64_t count,
                           std::uint32_t asked) const;

    // Read back.
    Counters counters;
    std::array<std::uint64_t, kEntryCount> callsPerEntry{};
    Figures totals() const;
    Figures figuresOf(const Module& module) const;

    bool tracing = false;
    std::vector<std::string> trace;

    // Pacing: each thread's wall time follows its clock.
    void setPace(double speed);
    bool pacing() const { return paceSpeed_ > 0; }
    double paceSpeed() const { return paceSpeed_; }
    std::uint64_t paceEpoch() const { return paceEpoch_; }

  private:
    Simulation();
    Flash flash;
    Module& newModule(const std::string& serial);
    Channel& newChannel(Module& module, const std::string& description, int letter);
    std::string nextSerial() const;
    void wireFlashes();
    void retireChannels();

    std::vector<std::unique_ptr<Channel>> channels_;
    // handle value - 1 -> channel position, kClosedHandle or kStaleHandle
    std::vector<int> channelOfHandle_;
    static constexpr int kClosedHandle = -1;
    static constexpr int kStaleHandle = -2;
    std::string plugControlPath_;
    long plugControlRead_ = 0; // bytes of it applied
    std::string plugControlPartial_;
    WallClock::time_point plugControlChecked_;
    int flashPosition_ = 0;
    // What channels counted before the device list was replaced.
    std::uint64_t retiredSerialClock_ = 0;
    std::uint64_t retiredBadCommands_ = 0;

    std::vector<std::unique_ptr<Module>> modules_;
    const FlashPart* flashPart_ = &defaultFlashPart();
    bool maximumTimings_ = false;
    std::string statsPath_;

    double paceSpeed_ = 0;
    std::uint64_t paceEpoch_ = 0;
};

} // namespace ftsim
