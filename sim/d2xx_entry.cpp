// The D2XX entry points, as FTDI's library answers them with an FT2232H attached. Every call
// advances the virtual clock by what it costs on hardware.
#include "ftsim.h"
#include "simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// Declared from the shared list so that every definition below is checked against it.
#pragma GCC visibility push(default)
extern "C" {
// Functions with C linkage cannot be overloaded, so a definition below whose parameters differ
// from the list is a compile error rather than a second function.
#define FTSIM_DECLARE_ENTRY(name, parameters) FTSIM_API FT_STATUS D2XX_CALL name parameters;
D2XX_ENTRY_POINTS(FTSIM_DECLARE_ENTRY)
#undef FTSIM_DECLARE_ENTRY
}
#pragma GCC visibility pop

using namespace ftsim;

namespace {

constexpr FT_DWORD kLibraryVersion = 0x00010418; // 1.4.24
constexpr FT_DWORD kMaximumBaudRate = 12000000;

// Prints the handle's numeric value, so a null handle shows as h0.
std::string handleText(FT_HANDLE handle) {
    return "h" + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// Ends the recursion of the template below. It has to be declared first: argument-dependent lookup
// for a std::string searches only namespace std, so the template would not find a later overload.
std::string joined(const std::string& first) {
    return first;
}

// "h1, 65536, 65535": a handle's text and numbers, as trace lines show arguments.
template <typename Number, typename... Rest>
std::string joined(const std::string& first, Number number, Rest... rest) {
    // Each step moves one number into the text: ("h1", 8, 0) becomes ("h1, 8", 0) and then "h1, 8,
    // 0". An empty first text gives ", 8", which channelRequest appends to the handle. Byte
    // arguments are promoted to int and print as numbers, not characters.
    return joined(first + ", " + std::to_string(number), rest...);
}

// Three bytes give "[80 08 0b]"; a count of 0 gives "[]" and leaves data untouched, so it may then
// be null.
std::string bytesText(const void* data, std::size_t count) {
    std::string text = "[";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        // Room for a space, two digits and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += hex;
    }
    return text + "]";
}

// Takes the simulation, spinning a little before it blocks: a short wait on another thread's call
// is no reason to give up the processor. false when it had to block.
bool acquire(std::unique_lock<std::mutex>& lock) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (lock.try_lock()) {
            return true;
        }
    }
    lock.lock();
    return false;
}

// One entry-point call: holds the simulation for its duration, runs on the calling thread's
// clock (brought forward to the module's once the call reaches one) after moving it on by the
// time the caller spent away, counts the call, applies the faults due, records the trace line
// and, when pacing, lets wall time catch up after releasing the simulation.
class Call {
  public:
    // Members are initialised in the order they are declared, so entryTime_ is read before the
    // lock is attempted and the thread's clock is looked up without holding the simulation. Keep
    // that order when adding members.
    explicit Call(Entry entry)
        : sim_(Simulation::instance()), entry_(entry), entryTime_(WallClock::now()),
          thread_(CallerThread::current(sim_.generation.load())),
          lock_(sim_.mutex, std::defer_lock) {
        // Before waiting for the simulation: a wait for another thread's call is no time away.
        thread_.enter(entryTime_);
        // Remembered because a call that had to block has a less reliable wall time; it is handed
        // to the thread's bookkeeping and to wakeOn.
        contended_ = !acquire(lock_);
        sim_.applyPlugControl(entryTime_);
        // sim_.now is a working clock that belongs to whichever call holds the lock. It is loaded
        // here from the thread's own clock plus the time the caller spent since its last return,
        // and the destructor stores it back.
        sim_.now = thread_.now + thread_.awayFrom(thread_.lastReturn(), entryTime_);
        startedAt_ = sim_.now;
        // Counting and looking up a due fault are one step; FT_OK means that none is due. The
        // status is kept until run() can act on it.
        injected_ = sim_.countCall(entry);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        // Saved before the lock is released, because the next holder overwrites sim_.now.
        thread_.now = sim_.now;
        // The maximum is needed because threads run on separate clocks, so a call that finishes
        // later may end at an earlier virtual time.
        sim_.latest = std::max(sim_.latest, sim_.now);
        // Empty when pacing is off or when paceTarget sees nothing to wait for.
        const auto target = sim_.pacing() ? thread_.paceTarget(sim_.paceSpeed(), sim_.paceEpoch(),
                                                               entryTime_, startedAt_, sim_.now)
                                          : std::nullopt;
        // When pacing, the planned wake-up time is used as the return time. It is known before the
        // sleep, so the module's record can be updated while the lock is still held.
        const auto returned = target ? *target : WallClock::now();
        // Still null for calls that ended before reaching a device, such as those with an injected
        // fault or an unknown handle.
        if (module_ != nullptr) {
            module_->now = sim_.now;
            module_->lastReturn.at = returned;
        }
        // Done after the body, so the event reflects what the call just queued, consumed or
        // registered. Only onChannel sets channel_, so opening and closing do not pass here.
        if (channel_ != nullptr && channel_->open) {
            sim_.scheduleEvent(*channel_, returned);
        }
        // Released before the sleep so that calls on other threads can run while this one waits
        // for wall time to catch up.
        lock_.unlock();
        if (target) {
            std::this_thread::sleep_until(*target);
        }
        // After a sleep the clock is read again, since sleep_until may wake later than asked.
        thread_.leave(entryTime_, target ? WallClock::now() : returned, contended_ || target);
    }

    // The call reached a device: its clock comes forward to the device's, and the call counts
    // among the device's own (which may unplug it).
    void reach(Module& module) {
        module_ = &module;
        // With no time away, a thread at 500 calling a module at 800 goes on at 800, while a
        // thread at 900 stays at 900: a device never sees time run backwards, even when threads
        // take turns on it.
        sim_.now = std::max(sim_.now, module.now + thread_.awayFrom(module.lastReturn, entryTime_));
        const std::uint64_t number = ++module.counters.calls;
        // The unplugging happens inside the call that hits the number, before onChannel looks at
        // the channel's vanished flag. Using >= lets a number that has already been passed still
        // take effect.
        if (module.vanishAtCall != 0 && number >= module.vanishAtCall) {
            module.unplug();
        }
    }

    // A caller that waited for the channel's receive event goes on from the data it announced:
    // the wall time it was away, which holds the host's delay in waking it, counts for nothing.
    void wakeOn(Channel& channel) {
        const auto signal = sim_.notifier.lastSignal(&channel);
        const Nanos woken =
            signal ? thread_.afterSignal(*signal, entryTime_, contended_,
                                         [&] { return sim_.notifier.signalTaken(&channel); })
                   : 0;
        // This replaces sim_.now and can move it back, undoing the time away that reach() added,
        // so reach() has to run first. With the thread at 100, the module at 120, reach() at 400
        // and a signal worth 150, the call goes on at 150. The two clocks are the floor, so
        // neither runs backwards.
        if (woken != 0) {
            sim_.now = std::max({thread_.now, channel.module->now, woken});
        }
    }

    Simulation& sim() { return sim_; }

    // The text is built only when tracing. It has to be set before run() or onChannel(), because
    // finish() assembles the line inside them.
    template <typename Describe> void arguments(Describe describe) {
        if (sim_.tracing) {
            arguments_ = describe();
        }
    }
    // Set from within the body, once the outcome is known; a call that fails early leaves it empty
    // and its trace line ends at the status.
    template <typename Describe> void detail(Describe describe) {
        if (sim_.tracing) {
            detail_ = describe();
        }
    }

    // Runs body unless a fault was injected into this call.
    template <typename Body> FT_STATUS run(Body body) {
        // With a fault injected the body is skipped entirely: no device is reached, no module
        // counter moves, and the caller's output parameters stay unwritten.
        return finish(injected_ != FT_OK ? injected_ : body());
    }
    // The same for calls on an open channel: a closed or unknown handle is FT_INVALID_HANDLE, a
    // channel whose device was unplugged answers FT_IO_ERROR.
    template <typename Body> FT_STATUS onChannel(FT_HANDLE handle, Body body) {
        // An injected fault wins over the handle check, so it is reported even for a bad handle.
        return run([&]() -> FT_STATUS {
            Channel* channel = sim_.byHandle(handle);
            if (channel == nullptr) {
                // A stale handle was valid once, but its module has been unplugged and plugged in
                // again since; it reports the loss of the device rather than a wrong argument.
                return sim_.staleHandle(handle) ? FT_IO_ERROR : FT_INVALID_HANDLE;
            }
            // The order matters: reach() sets the clock that wakeOn() may correct, and it may also
            // unplug the module, which the test on vanished below must see.
            reach(*channel->module);
            channel_ = channel;
            wakeOn(*channel);
            return channel->vanished ? FT_IO_ERROR : body(*channel);
        });
    }

  private:
    // A line reads "FT_Write(h1, 3) = 0 [80 08 0b]": name, arguments, numeric status, then the
    // detail if there is one.
    FT_STATUS finish(FT_STATUS status) {
        if (sim_.tracing) {
            std::string line =
                std::string(entryName(entry_)) + "(" + arguments_ + ") = " + std::to_string(status);
            if (!detail_.empty()) {
                line += " " + detail_;
            }
            sim_.trace.push_back(std::move(line));
        }
        return status;
    }

    Simulation& sim_;
    Entry entry_;
    WallClock::time_point entryTime_;
    // The calling thread's own record, used without the simulation's lock in the constructor and
    // after the unlock in the destructor.
    CallerThread& thread_;
    std::unique_lock<std::mutex> lock_;
    bool contended_ = false;
    Nanos startedAt_ = 0;
    // Set by reach(), and by onChannel() for the channel; null means that the call did not get
    // that far, and the destructor then leaves device clocks and events alone.
    Module* module_ = nullptr;
    Channel* channel_ = nullptr;
    FT_STATUS injected_ = FT_OK;
    std::string arguments_;
    std::string detail_;
};

// A vendor control request (bit mode, latency, purge, modem lines...): set-up and status stages
// go in the next microframes; the chip acts on it when it arrives. Returns that time.
Nanos controlRequest(Simulation& sim) {
    // Two different times come out of this: the chip acts at arrival, which is returned, while the
    // caller gets control back at the next microframe after it, which becomes sim.now.
    const Nanos arrival = controlArrival(sim.now);
    sim.now = nextMicroframe(arrival);
    return arrival;
}

// For requests whose only simulated effect is the time they take. argumentsText follows the handle
// directly, so it has to bring its own leading comma, as joined("", value) does.
FT_STATUS channelRequest(FT_HANDLE handle, Entry entry, const std::string& argumentsText = "") {
    Call call(entry);
    call.arguments([&] { return handleText(handle) + argumentsText; });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        controlRequest(call.sim());
        return FT_OK;
    });
}

// Calls that FTDI's library offers on Windows only; the simulation stands in for the Linux one.
FT_STATUS windowsOnly(FT_HANDLE handle, Entry entry) {
    // The handle is still checked, so a bad one gives FT_INVALID_HANDLE and an unplugged device
    // FT_IO_ERROR before FT_NOT_SUPPORTED is considered.
    Call call(entry);
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [](Channel&) { return FT_NOT_SUPPORTED; });
}

// For calls the host answers without USB traffic. body is a plain function pointer, so only
// lambdas without captures fit.
FT_STATUS hostCall(FT_HANDLE handle, Entry entry, const std::string& argumentsText,
                   FT_STATUS (*body)(Channel&, Simulation&)) {
    Call call(entry);
    call.arguments([&] { return handleText(handle) + argumentsText; });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        call.sim().now += kHostCall;
        return body(channel, call.sim());
    });
}

// Copies the whole fixed-width field, not just the text up to its terminator, so the caller's
// buffer must hold size bytes however short the text is. A null target means that the caller does
// not want it.
void copyText(void* target, const char* source, std::size_t size) {
    if (target != nullptr) {
        std::memcpy(target, source, size);
    }
}

// Makes an output parameter optional. T is deduced from both arguments, so they must agree
// exactly; that is why constants are passed as FT_DWORD{0}.
template <typename T> void store(T* target, T value) {
    if (target != nullptr) {
        *target = value;
    }
}

FT_STATUS openFound(Call& call, Channel* channel, FT_HANDLE* handle) {
    Simulation& sim = call.sim();
    if (channel != nullptr) {
        // Done before the tests below, so an attempt to open counts among the module's calls even
        // when it fails.
        call.reach(*channel->module);
    }
    // Charged to failed attempts as well.
    sim.now += kOpenCall;
    // Tested before the channel, so a null handle pointer is reported as such even when no device
    // matches.
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (channel == nullptr) {
        return FT_DEVICE_NOT_FOUND;
    }
    // What FTDI's library answers for a channel already open, here or in another process.
    const FT_HANDLE opened = channel->open ? nullptr : sim.openChannel(*channel);
    // Reached both when the channel is already open and when openChannel refuses it; the caller's
    // handle is left unwritten.
    if (opened == nullptr) {
        return FT_DEVICE_NOT_OPENED;
    }
    *handle = opened;
    call.detail([&] { return "-> " + handleText(*handle); });
    return FT_OK;
}

} // namespace

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(FT_DWORD* numDevices) {
    Call call(Entry::FT_CreateDeviceInfoList);
    return call.run([&]() -> FT_STATUS {
        Simulation& sim = call.sim();
        // Takes the snapshot that FT_GetDeviceInfoList and FT_GetDeviceInfoDetail read from. It is
        // taken before the pointer test, so even a call with a null pointer refreshes the list.
        sim.buildList();
        // The cost grows with the entries found: two entries cost the base plus twice the
        // per-device time.
        sim.now += kListCallBase + kListCallPerDevice * sim.list.size();
        if (numDevices == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *numDevices = static_cast<FT_DWORD>(sim.list.size());
        call.detail([&] { return "-> " + std::to_string(*numDevices); });
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* numDevices) {
    Call call(Entry::FT_GetDeviceInfoList);
    return call.run([&]() -> FT_STATUS {
        Simulation& sim = call.sim();
        sim.now += kHostCall;
        if (nodes == nullptr || numDevices == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        // The caller has to build the list first; this call does not do it.
        if (!sim.listBuilt) {
            return FT_DEVICE_LIST_NOT_READY;
        }
        // The whole snapshot is copied. numDevices is output only and is not read as a capacity,
        // so nodes must have room for the count that FT_CreateDeviceInfoList gave.
        std::copy(sim.list.begin(), sim.list.end(), nodes);
        *numDevices = static_cast<FT_DWORD>(sim.list.size());
        call.detail([&] { return "-> " + std::to_string(*numDevices); });
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                 FT_DWORD* locId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    Call call(Entry::FT_GetDeviceInfoDetail);
    call.arguments([&] { return std::to_string(index); });
    return call.run([&]() -> FT_STATUS {
        Simulation& sim = call.sim();
        sim.now += kHostCall;
        if (!sim.listBuilt) {
            return FT_DEVICE_LIST_NOT_READY;
        }
        // The index refers to the snapshot and is unsigned, so this one test covers every bad
        // value.
        if (index >= sim.list.size()) {
            return FT_DEVICE_NOT_FOUND;
        }
        const FT_DEVICE_LIST_INFO_NODE& node = sim.list[index];
        // Every output here is optional, since store and copyText skip null pointers; the text
        // buffers must have the full field width.
        store(flags, node.Flags);
        store(type, node.Type);
        store(id, node.ID);
        store(locId, node.LocId);
        copyText(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
        copyText(description, node.Description, sizeof node.Description);
        store(handle, node.ftHandle);
        return FT_OK;
    });
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) {
    Call call(Entry::FT_Open);
    call.arguments([&] { return std::to_string(deviceNumber); });
    // Goes by the devices attached now and does not ask whether a list was built. A number without
    // a device gives a null channel, which openFound turns into FT_DEVICE_NOT_FOUND.
    return call.run(
        [&]() -> FT_STATUS { return openFound(call, call.sim().attached(deviceNumber), handle); });
}

FT_STATUS FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    // The flags are compared as whole values, not as bits, so 3 is not "serial or description" but
    // an invalid parameter.
    enum : FT_DWORD { kBySerial = 1, kByDescription = 2, kByLocation = 4 };
    Call call(Entry::FT_OpenEx);
    call.arguments([&] { return std::to_string(flags); });
    return call.run([&]() -> FT_STATUS {
        Simulation& sim = call.sim();
        Channel* found = nullptr;
        // Ends at the first position where attached() gives null. The first match wins, so of two
        // devices with the same description the earlier one is opened.
        for (int i = 0; Channel* channel = sim.attached(i); ++i) {
            // For a location, arg is itself the number, not a pointer to one. The text comparisons
            // stop at a terminator or at the field's width, so a field filled to its last byte
            // compares correctly.
            const bool matches =
                (flags == kByLocation &&
                 reinterpret_cast<std::uintptr_t>(arg) == channel->locationId) ||
                (flags == kBySerial && arg != nullptr &&
                 std::strncmp(static_cast<const char*>(arg), channel->serial.data(),
                              kSerialBytes) == 0) ||
                (flags == kByDescription && arg != nullptr &&
                 std::strncmp(static_cast<const char*>(arg), channel->description.data(),
                              kDescriptionBytes) == 0);
            if (matches) {
                found = channel;
                break;
            }
        }
        // Bad flags cannot have matched anything above. They are refused here, before openFound
        // would charge the time of an open.
        if (flags != kBySerial && flags != kByDescription && flags != kByLocation) {
            return FT_INVALID_PARAMETER;
        }
        return openFound(call, found, handle);
    });
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    Call call(Entry::FT_Close);
    call.arguments([&] { return handleText(handle); });
    // Uses run() rather than onChannel(), which would turn away an unplugged device before the
    // body and leave its handle unreleased.
    return call.run([&]() -> FT_STATUS {
        Simulation& sim = call.sim();
        Channel* channel = sim.byHandle(handle);
        if (channel == nullptr) {
            // The module went and came back since: the handle is let go, the loss reported.
            const bool stale = sim.staleHandle(handle);
            // Staleness is asked before this line because letting the handle go removes what the
            // question depends on.
            sim.releaseStaleHandle(handle);
            return stale ? FT_IO_ERROR : FT_INVALID_HANDLE;
        }
        call.reach(*channel->module);
        sim.now += kCloseCall;
        sim.closeChannel(*channel);
        // An unplugged device's handle is released all the same, but the call reports the loss.
        return channel->vanished ? FT_IO_ERROR : FT_OK;
    });
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    Call call(Entry::FT_Write);
    Simulation& sim = call.sim();
    call.arguments([&] { return joined(handleText(handle), toWrite); });
    // Counted before the handle and arguments are looked at, so that ftsim_short_write numbers
    // match the order of FT_Write calls, failed ones included.
    const std::uint64_t writeNumber = ++sim.counters.writes;
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // A null buffer is accepted for a write of 0 bytes, but written is always required.
        if ((buffer == nullptr && toWrite > 0) || written == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        // What goes on the bus: toWrite, or less when a short write is planned for this number.
        const std::uint32_t offered = sim.limitFor(sim.shortWrites, writeNumber, toWrite);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        sim.tidyBus();
        // The transfer starts no earlier than the next microframe boundary and takes the time for
        // the offered bytes. The bus is shared by all channels, so its record, and not this
        // channel alone, decides the arrival.
        const Nanos arrival = sim.bus.transfer(microframeAtOrAfter(sim.now), bulkTime(offered));
        const HostBytes taken = channel.fromHost(bytes, offered, arrival);
        const std::size_t accepted = taken.accepted;
        // Compared with offered, not toWrite. If 100 bytes are cut to 40 by a planned fault and
        // the channel takes 40, the call ends at once and reports 40; if it takes only 30, the
        // call also waits out the write time-out.
        if (accepted < offered) {
            sim.now += channel.writeTimeout != 0 ? channel.writeTimeout : kForeverStandIn;
        } else {
            sim.now = taken.done;
        }
        *written = static_cast<FT_DWORD>(accepted);
        // Kept twice, for the whole simulation and for the module, because both are reported
        // separately.
        sim.counters.bytesWritten += accepted;
        ++channel.module->counters.writes;
        channel.module->counters.bytesWritten += accepted;
        call.detail([&] {
            return (accepted != toWrite ? "wrote " + std::to_string(accepted) + " " : "") +
                   bytesText(bytes, accepted);
        });
        // A short write is still FT_OK; the caller has to compare the written count with what it
        // asked for.
        return FT_OK;
    });
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* returned) {
    Call call(Entry::FT_Read);
    Simulation& sim = call.sim();
    call.arguments([&] { return joined(handleText(handle), toRead); });
    // Counted up front for the same reason as in FT_Write, so failed reads take a number too.
    const std::uint64_t readNumber = ++sim.counters.reads;
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        if ((buffer == nullptr && toRead > 0) || returned == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        // A planned short read lowers the amount waited for as well as the amount delivered, so it
        // does not run into the time-out by itself.
        const std::uint32_t wanted = sim.limitFor(sim.shortReads, readNumber, toRead);
        sim.now += kHostCall;
        // FT_Read waits for all it asks for, up to the read time-out.
        const Nanos ready = channel.in.availableAt(wanted, sim.now);
        // With the clock at 0 and the data complete at 3 ms, a 5 ms time-out returns at 3 ms with
        // everything; a 2 ms one returns at 2 ms with what has arrived by then. A time-out of 0
        // sets no deadline.
        const Nanos deadline = channel.readTimeout != 0 ? sim.now + channel.readTimeout : kNever;
        if (ready <= deadline) {
            // The data may have been waiting already, in which case ready lies in the past and the
            // clock must not go back.
            sim.now = std::max(sim.now, ready);
        } else {
            sim.now = deadline != kNever ? deadline : sim.now + kForeverStandIn;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        // Delivers only what has arrived by sim.now, so the clock has to be moved first. Fewer
        // bytes than wanted is still FT_OK.
        const std::size_t got = channel.in.read(bytes, wanted, sim.now);
        *returned = static_cast<FT_DWORD>(got);
        sim.counters.bytesRead += got;
        ++channel.module->counters.reads;
        channel.module->counters.bytesRead += got;
        call.detail([&] { return "got " + std::to_string(got) + " " + bytesText(bytes, got); });
        return FT_OK;
    });
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baudRate) {
    Call call(Entry::FT_SetBaudRate);
    call.arguments([&] { return joined(handleText(handle), baudRate); });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        // Refused before the control request, so a bad rate costs no bus time.
        if (baudRate == 0 || baudRate > kMaximumBaudRate) {
            return FT_INVALID_BAUD_RATE;
        }
        controlRequest(call.sim());
        return FT_OK;
    });
}

FT_STATUS FT_SetDivisor(FT_HANDLE handle, FT_WORD divisor) {
    return channelRequest(handle, Entry::FT_SetDivisor, joined("", divisor));
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, FT_UCHAR wordLength, FT_UCHAR stopBits,
                                    FT_UCHAR parity) {
    Call call(Entry::FT_SetDataCharacteristics);
    call.arguments([&] { return joined(handleText(handle), wordLength, stopBits, parity); });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        // In D2XX numbering, stop bits are 0 for one and 2 for two, and parity runs from 0 to 4:
        // none, odd, even, mark, space.
        const bool valid =
            (wordLength == 7 || wordLength == 8) && (stopBits == 0 || stopBits == 2) && parity <= 4;
        if (!valid) {
            return FT_INVALID_PARAMETER;
        }
        controlRequest(call.sim());
        return FT_OK;
    });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
    Call call(Entry::FT_SetTimeouts);
    call.arguments([&] { return joined(handleText(handle), readTimeout, writeTimeout); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        call.sim().now += kHostCall;
        // Milliseconds become the clock's unit here. A 0 stays 0, which FT_Read and FT_Write take
        // as no time limit.
        channel.readTimeout = readTimeout * kMillisecond;
        channel.writeTimeout = writeTimeout * kMillisecond;
        return FT_OK;
    });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, FT_WORD flowControl, FT_UCHAR xon, FT_UCHAR xoff) {
    Call call(Entry::FT_SetFlowControl);
    call.arguments([&] { return joined(handleText(handle), flowControl, xon, xoff); });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        // None, RTS/CTS, DTR/DSR, XON/XOFF.
        if (flowControl != 0 && flowControl != 0x0100 && flowControl != 0x0200 &&
            flowControl != 0x0400) {
            return FT_INVALID_PARAMETER;
        }
        controlRequest(call.sim());
        return FT_OK;
    });
}

// The modem-line and break calls that follow change nothing in the channel; each costs one control
// request and shows up in the counts and the trace.
FT_STATUS FT_SetDtr(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_SetDtr);
}
FT_STATUS FT_ClrDtr(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_ClrDtr);
}
FT_STATUS FT_SetRts(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_SetRts);
}
FT_STATUS FT_ClrRts(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_ClrRts);
}
FT_STATUS FT_SetBreakOn(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_SetBreakOn);
}
FT_STATUS FT_SetBreakOff(FT_HANDLE handle) {
    return channelRequest(handle, Entry::FT_SetBreakOff);
}

FT_STATUS FT_GetModemStatus(FT_HANDLE handle, FT_DWORD* modemStatus) {
    Call call(Entry::FT_GetModemStatus);
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        call.sim().now += kHostCall;
        // The modem lines' last state as the chip's packets report it: no line asserted.
        store(modemStatus, FT_DWORD{0});
        return modemStatus != nullptr ? FT_OK : FT_INVALID_PARAMETER;
    });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rxBytes) {
    Call call(Entry::FT_GetQueueStatus);
    Simulation& sim = call.sim();
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // Charged before the queue is looked at, so bytes arriving during the query are counted.
        // It also means that a polling loop moves the virtual clock on and reaches the data it
        // waits for.
        sim.now += kQueryCall;
        if (rxBytes == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *rxBytes = static_cast<FT_DWORD>(channel.in.available(sim.now));
        call.detail([&] { return "-> " + std::to_string(*rxBytes); });
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serialNumber,
                           char* description, void* /*reserved*/) {
    Call call(Entry::FT_GetDeviceInfo);
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        call.sim().now += kHostCall;
        // 6 is the D2XX type number of the FT2232H; the identifier below holds the USB vendor
        // 0x0403 in its upper half and the product 0x6010 in its lower.
        store(type, FT_DWORD{6});
        store(id, FT_DWORD{0x04036010});
        copyText(serialNumber, channel.serial.data(), kSerialBytes);
        copyText(description, channel.description.data(), kDescriptionBytes);
        return FT_OK;
    });
}

FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version) {
    Call call(Entry::FT_GetDriverVersion);
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        call.sim().now += kHostCall;
        store(version, kLibraryVersion);
        return version != nullptr ? FT_OK : FT_INVALID_PARAMETER;
    });
}

FT_STATUS FT_GetLibraryVersion(FT_DWORD* version) {
    Call call(Entry::FT_GetLibraryVersion);
    return call.run([&]() -> FT_STATUS {
        call.sim().now += kHostCall;
        store(version, kLibraryVersion);
        return version != nullptr ? FT_OK : FT_INVALID_PARAMETER;
    });
}

FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, std::int32_t* /*comPortNumber*/) {
    return windowsOnly(handle, Entry::FT_GetComPortNumber);
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, FT_DWORD* rxBytes, FT_DWORD* txBytes,
                       FT_DWORD* eventStatus) {
    Call call(Entry::FT_GetStatus);
    Simulation& sim = call.sim();
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // The same cost and receive count as FT_GetQueueStatus, but each output may be null here.
        sim.now += kQueryCall;
        store(rxBytes, static_cast<FT_DWORD>(channel.in.available(sim.now)));
        // What the channel's MPSSE still holds unprocessed.
        store(txBytes, static_cast<FT_DWORD>(channel.mpsse.bufferedBytes()));
        store(eventStatus, FT_DWORD{0});
        return FT_OK;
    });
}

// param is the caller's receive event (receive_event.h); mask 0 ends the notification.
FT_STATUS FT_SetEventNotification(FT_HANDLE handle, FT_DWORD mask, void* param) {
    Call call(Entry::FT_SetEventNotification);
    call.arguments([&] { return joined(handleText(handle), mask); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        call.sim().now += kHostCall;
        // Refused before anything is changed, so an earlier registration stays in force.
        if (mask != 0 && param == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        channel.eventMask = mask;
        // A mask of 0 drops the event even if param is given, so the simulation keeps no pointer
        // that the caller may be about to free.
        channel.event = mask != 0 ? param : nullptr;
        if (channel.event != nullptr) {
            // Starting comes first; the event itself is scheduled when the Call ends, so data
            // already waiting can be announced.
            call.sim().notifier.start();
        } else {
            call.sim().notifier.disarm(&channel);
        }
        return FT_OK;
    });
}

FT_STATUS FT_SetChars(FT_HANDLE handle, FT_UCHAR eventChar, FT_UCHAR eventCharEnabled,
                      FT_UCHAR errorChar, FT_UCHAR errorCharEnabled) {
    Call call(Entry::FT_SetChars);
    call.arguments([&] {
        return joined(handleText(handle), eventChar, eventCharEnabled, errorChar, errorCharEnabled);
    });
    return call.onChannel(handle, [&](Channel&) -> FT_STATUS {
        controlRequest(call.sim());
        return FT_OK;
    });
}

FT_STATUS FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    Call call(Entry::FT_Purge);
    call.arguments([&] { return joined(handleText(handle), mask); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // The request is charged once whatever the mask says. The two bits are independent: a mask
        // with both clears both directions, and 0 clears nothing.
        controlRequest(call.sim());
        if (mask & FT_PURGE_RX) {
            channel.in.purge();
        }
        if (mask & FT_PURGE_TX) {
            channel.mpsse.dropInput();
        }
        return FT_OK;
    });
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    Call call(Entry::FT_ResetDevice);
    call.arguments([&] { return handleText(handle); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        controlRequest(call.sim());
        // Clears both directions like a full purge. Neither enter() nor leave() is called on the
        // MPSSE, so the bit mode is not switched here.
        channel.in.purge();
        channel.mpsse.dropInput();
        return FT_OK;
    });
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    return windowsOnly(handle, Entry::FT_ResetPort);
}
FT_STATUS FT_CyclePort(FT_HANDLE handle) {
    return windowsOnly(handle, Entry::FT_CyclePort);
}

FT_STATUS FT_Rescan() {
    Call call(Entry::FT_Rescan);
    // There is no handle to check, so run() is used and only an injected fault can change the
    // answer.
    return call.run([] { return FT_STATUS{FT_NOT_SUPPORTED}; });
}

FT_STATUS FT_Reload(FT_WORD vid, FT_WORD pid) {
    Call call(Entry::FT_Reload);
    call.arguments([&] { return joined(std::to_string(vid), pid); });
    return call.run([] { return FT_STATUS{FT_NOT_SUPPORTED}; });
}

FT_STATUS FT_SetResetPipeRetryCount(FT_HANDLE handle, FT_DWORD /*count*/) {
    return windowsOnly(handle, Entry::FT_SetResetPipeRetryCount);
}

FT_STATUS FT_StopInTask(FT_HANDLE handle) {
    return hostCall(handle, Entry::FT_StopInTask, "",
                    [](Channel& channel, Simulation&) -> FT_STATUS {
                        // Throws the switch that FT_RestartInTask throws back; both calls cost
                        // host time only.
                        channel.in.stopTask(true);
                        return FT_OK;
                    });
}

FT_STATUS FT_RestartInTask(FT_HANDLE handle) {
    return hostCall(handle, Entry::FT_RestartInTask, "",
                    [](Channel& channel, Simulation&) -> FT_STATUS {
                        channel.in.stopTask(false);
                        return FT_OK;
                    });
}

FT_STATUS FT_SetDeadmanTimeout(FT_HANDLE handle, FT_DWORD timeout) {
    return channelRequest(handle, Entry::FT_SetDeadmanTimeout, joined("", timeout));
}

FT_STATUS FT_SetBitMode(FT_HANDLE handle, FT_UCHAR mask, FT_UCHAR mode) {
    Call call(Entry::FT_SetBitMode);
    call.arguments([&] { return joined(handleText(handle), mask, mode); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // The switch waits for the later of two times: the request reaching the chip and the MPSSE
        // finishing earlier commands. With arrival at 300 and the engine busy until 900, it
        // happens at 900, while the call itself returns without waiting for that.
        const Nanos arrival = std::max(controlRequest(call.sim()), channel.mpsse.freeAt());
        if (mode == FT_BITMODE_MPSSE) {
            channel.mpsse.enter(mask, arrival);
        } else {
            // Every mode other than MPSSE, including reset, is treated as leaving it.
            channel.mpsse.leave(arrival);
        }
        return FT_OK;
    });
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, FT_DWORD inTransferSize, FT_DWORD outTransferSize) {
    Call call(Entry::FT_SetUSBParameters);
    call.arguments([&] { return joined(handleText(handle), inTransferSize, outTransferSize); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        call.sim().now += kHostCall;
        // The IN size is a multiple of 64 from 64 bytes to 64 KiB; the OUT size is unused.
        if (inTransferSize < 64 || inTransferSize > 65536 || inTransferSize % 64 != 0) {
            return FT_INVALID_PARAMETER;
        }
        // Only checked sizes get here: 4096 passes, while 100 was refused because it leaves a
        // remainder of 36.
        channel.in.setTransferSize(inTransferSize);
        return FT_OK;
    });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, FT_UCHAR latency) {
    Call call(Entry::FT_SetLatencyTimer);
    call.arguments([&] { return joined(handleText(handle), latency); });
    return call.onChannel(handle, [&](Channel& channel) -> FT_STATUS {
        // High-speed parts take 1 to 255 ms.
        if (latency == 0) {
            return FT_INVALID_PARAMETER;
        }
        controlRequest(call.sim());
        // The upper limit of 255 needs no test because the parameter is a single byte. The value
        // is converted from milliseconds to the clock's unit.
        channel.in.setLatency(latency * kMillisecond);
        return FT_OK;
    });
}

} // extern "C"
