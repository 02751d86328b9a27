// FTDI's D2XX entry points, answered through libftdi1: the same names, prototypes and statuses as
// FTDI's library, so that the binding loads this one in its place.
#include "opened_channel.h"

#include <ftdi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// Declared from the binding's own list, so that every definition below is checked against it.
#pragma GCC visibility push(default)
extern "C" {
// C linkage gives the check its force: a definition with other parameters would otherwise be just
// another overload, but here it conflicts with the declaration and fails to compile. Default
// visibility keeps the names exported even when the build hides symbols.
#define FTDI_BACKEND_DECLARE_ENTRY(name, parameters) FT_STATUS D2XX_CALL name parameters;
D2XX_ENTRY_POINTS(FTDI_BACKEND_DECLARE_ENTRY)
#undef FTDI_BACKEND_DECLARE_ENTRY
}
#pragma GCC visibility pop

using namespace ftdibackend;

namespace {

// The device list of the last FT_CreateDeviceInfoList and the open handles: one per process,
// as in FTDI's library, shared by every thread.
struct Library {
    // Guards the three members below. It stays held while a channel is opened, so opening one
    // device makes other threads wait for their handle lookups.
    std::mutex lock;
    // FT_Open and FT_GetDeviceInfoDetail take indexes into this list, so an index is good only
    // until the next FT_CreateDeviceInfoList.
    std::vector<ListedInterface> list;
    // Tells a scan that found nothing from no scan at all; an empty list alone could mean either.
    bool listBuilt = false;
    // The key is the channel object's own address. Handles from callers are looked up here and not
    // dereferenced, so a stale or invented one is simply not found.
    std::map<FT_HANDLE, std::shared_ptr<OpenedChannel>> open;
};

// Built on the first call, which the language makes safe when several threads arrive at once.
Library& library() {
    static Library instance;
    return instance;
}

// The handle's channel, kept alive for the call even should another thread close it meanwhile.
std::shared_ptr<OpenedChannel> channelOf(FT_HANDLE handle) {
    // The lock covers only the lookup and the copy of the shared pointer. It is free again before
    // the channel is used, so a long read on one handle doesn't block calls on others.
    Library& state = library();
    const std::lock_guard<std::mutex> hold(state.lock);
    const auto found = state.open.find(handle);
    return found != state.open.end() ? found->second : nullptr;
}

// Nearly every entry point that takes a handle goes through here. The local pointer keeps the
// channel alive until body returns, and an unknown handle gives FT_INVALID_HANDLE without running
// body.
template <typename Body> FT_STATUS onChannel(FT_HANDLE handle, Body body) {
    const std::shared_ptr<OpenedChannel> channel = channelOf(handle);
    return channel ? body(*channel) : FT_STATUS{FT_INVALID_HANDLE};
}

// For entry points that are a plain libftdi1 call: the channel's request runs it and turns its int
// result into a D2XX status.
FT_STATUS onOpenChannel(FT_HANDLE handle, const std::function<int(ftdi_context*)>& call) {
    return onChannel(handle, [&](OpenedChannel& channel) { return channel.request(call); });
}

// The handle is checked first, so a bad one is reported as such and not as a missing feature.
FT_STATUS notSupported(FT_HANDLE handle) {
    return onChannel(handle, [](OpenedChannel&) { return FT_STATUS{FT_NOT_SUPPORTED}; });
}

// Both parts are needed: the interfaces of a multi-channel chip share one place and differ only in
// their index.
bool sameInterface(const ListedInterface& a, const ListedInterface& b) {
    return a.place == b.place && a.interfaceIndex == b.interfaceIndex;
}

// With state.lock held: the node as the list shows it now, with this process's open handles.
FT_DEVICE_LIST_INFO_NODE currentNode(Library& state, const ListedInterface& listed) {
    // Works on a copy, so the open flag and the handle don't end up in the stored list, where they
    // would outlast the close.
    FT_DEVICE_LIST_INFO_NODE node = listed.node;
    // Open channels are matched by place and interface, not by index, so the flags stay right
    // after the list was rebuilt.
    for (const auto& [handle, channel] : state.open)
        if (sameInterface(channel->listed(), listed)) {
            node.Flags |= kFlagOpened;
            node.ftHandle = handle;
        }
    return node;
}

// With state.lock held. Lets FT_Open and FT_OpenEx work without a list made first; the two info
// calls answer FT_DEVICE_LIST_NOT_READY instead.
void ensureList(Library& state) {
    if (!state.listBuilt) {
        state.list = listInterfaces();
        state.listBuilt = true;
    }
}

// With state.lock held. FTDI's library refuses a channel that is open already.
FT_STATUS openListed(Library& state, const ListedInterface& listed, FT_HANDLE* handle) {
    // This check and the insertion below happen under one hold of the lock; otherwise two threads
    // could both find the channel free and open it twice.
    for (const auto& entry : state.open)
        if (sameInterface(entry.second->listed(), listed))
            return FT_DEVICE_NOT_OPENED;
    std::shared_ptr<OpenedChannel> channel;
    // On failure the caller's handle is left as it was and nothing is registered.
    const FT_STATUS status = OpenedChannel::open(listed, channel);
    if (status != FT_OK)
        return status;
    *handle = channel.get();
    // The address was taken before the move, which empties the local pointer. From here on the map
    // owns the channel.
    state.open[*handle] = std::move(channel);
    return FT_OK;
}

// FT_OpenEx lets only flags 1, 2 and 4 through, so the default case means location.
bool matchesOpenArgument(const ListedInterface& listed, void* arg, FT_DWORD flags) {
    enum : FT_DWORD { kBySerial = 1, kByDescription = 2, kByLocation = 4 };
    switch (flags) {
    case kBySerial:
        // Compares through the terminator, so a mere prefix of the serial number does not match;
        // the field's size bounds the comparison.
        return std::strncmp(static_cast<const char*>(arg), listed.node.SerialNumber,
                            sizeof listed.node.SerialNumber) == 0;
    case kByDescription:
        return std::strncmp(static_cast<const char*>(arg), listed.node.Description,
                            sizeof listed.node.Description) == 0;
    default:
        // For a location, arg is not a pointer but the number itself, cast to one.
        return reinterpret_cast<std::uintptr_t>(arg) == listed.node.LocId;
    }
}

// For results the caller may decline by passing null. T is deduced from both arguments, so the
// value must have exactly the target's type; hence the FT_DWORD{...} at the calls.
template <typename T> void store(T* target, T value) {
    if (target != nullptr)
        *target = value;
}

// Copies the whole fixed field, however short the text, so the caller's buffer must be as large as
// the node's field.
void copyField(void* target, const char* field, std::size_t size) {
    if (target != nullptr)
        std::memcpy(target, field, size);
}

// Modem and line status as D2XX packs them: the modem byte low, the line byte above it.
FT_STATUS modemStatus(OpenedChannel& channel, FT_DWORD* status) {
    // Starts at zero because the value is stored even when the request fails.
    unsigned short lines = 0;
    const FT_STATUS result = channel.request(
        [&](ftdi_context* context) { return ftdi_poll_modem_status(context, &lines); });
    store(status, FT_DWORD{lines});
    return result;
}

FT_DWORD libraryVersion() {
    // One byte each for minor and micro, with major above them: 2, 3 and 4 would pack to 0x020304.
    const ftdi_version_info version = ftdi_get_library_version();
    return static_cast<FT_DWORD>((version.major << 16) | (version.minor << 8) | version.micro);
}

// The line settings that FT_SetDataCharacteristics chose, which a break must repeat.
struct LineSettings {
    // These defaults, 8 data bits, one stop bit and no parity, hold for a handle until
    // FT_SetDataCharacteristics succeeds on it.
    ftdi_bits_type bits = BITS_8;
    ftdi_stopbits_type stop = STOP_BIT_1;
    ftdi_parity_type parity = NONE;
};
// A lock of its own, not taken while the library's lock is held or the other way round, so there
// is no locking order to keep.
std::mutex lineLock;
std::map<FT_HANDLE, LineSettings> lineSettings;

LineSettings linesOf(FT_HANDLE handle) {
    const std::lock_guard<std::mutex> hold(lineLock);
    // A handle without an entry gets the defaults. The result is a copy, usable after the lock is
    // gone.
    return lineSettings[handle];
}

FT_STATUS setBreak(FT_HANDLE handle, ftdi_break_type state) {
    // Copied out first, so that lineLock is not held during the USB request. The break state
    // travels in the same request as the line format, so sending other values here would change
    // the format.
    const LineSettings lines = linesOf(handle);
    return onOpenChannel(handle, [&](ftdi_context* context) {
        return ftdi_set_line_property2(context, lines.bits, lines.stop, lines.parity, state);
    });
}

} // namespace

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(FT_DWORD* numDevices) {
    if (numDevices == nullptr)
        return FT_INVALID_PARAMETER;
    Library& state = library();
    // The bus is scanned before the lock is taken, so handle lookups go on meanwhile, and the
    // finished list is swapped in at once. Open channels are kept apart and stay open.
    std::vector<ListedInterface> found = listInterfaces();
    const std::lock_guard<std::mutex> hold(state.lock);
    state.list = std::move(found);
    state.listBuilt = true;
    *numDevices = static_cast<FT_DWORD>(state.list.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* numDevices) {
    if (nodes == nullptr || numDevices == nullptr)
        return FT_INVALID_PARAMETER;
    Library& state = library();
    const std::lock_guard<std::mutex> hold(state.lock);
    // Unlike the open calls, this one doesn't scan by itself.
    if (!state.listBuilt)
        return FT_DEVICE_LIST_NOT_READY;
    // numDevices is only written, not read as a capacity: nodes must have room for the count that
    // FT_CreateDeviceInfoList gave.
    for (std::size_t i = 0; i < state.list.size(); ++i)
        nodes[i] = currentNode(state, state.list[i]);
    *numDevices = static_cast<FT_DWORD>(state.list.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                 FT_DWORD* locId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    Library& state = library();
    const std::lock_guard<std::mutex> hold(state.lock);
    if (!state.listBuilt)
        return FT_DEVICE_LIST_NOT_READY;
    if (index >= state.list.size())
        return FT_DEVICE_NOT_FOUND;
    // A fresh copy that includes the open flag and handle of the moment. Each output below may be
    // null.
    const FT_DEVICE_LIST_INFO_NODE node = currentNode(state, state.list[index]);
    store(flags, node.Flags);
    store(type, node.Type);
    store(id, node.ID);
    store(locId, node.LocId);
    copyField(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
    copyField(description, node.Description, sizeof node.Description);
    store(handle, node.ftHandle);
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) {
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    Library& state = library();
    const std::lock_guard<std::mutex> hold(state.lock);
    ensureList(state);
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= state.list.size())
        return FT_DEVICE_NOT_FOUND;
    return openListed(state, state.list[static_cast<std::size_t>(deviceNumber)], handle);
}

FT_STATUS FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    // Exactly one kind of search must be chosen; combined flags such as 3 are refused. A null arg
    // is allowed for a location, where it stands for the number 0.
    if (handle == nullptr || (flags != 1 && flags != 2 && flags != 4) ||
        (flags != 4 && arg == nullptr))
        return FT_INVALID_PARAMETER;
    Library& state = library();
    const std::lock_guard<std::mutex> hold(state.lock);
    ensureList(state);
    // The first match in list order is taken. If that one is already open, the call fails with
    // FT_DEVICE_NOT_OPENED, and later devices with the same description are not tried.
    const auto found = std::find_if(state.list.begin(), state.list.end(), [&](const auto& listed) {
        return matchesOpenArgument(listed, arg, flags);
    });
    return found != state.list.end() ? openListed(state, *found, handle)
                                     : FT_STATUS{FT_DEVICE_NOT_FOUND};
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    std::shared_ptr<OpenedChannel> channel;
    {
        Library& state = library();
        const std::lock_guard<std::mutex> hold(state.lock);
        const auto found = state.open.find(handle);
        if (found == state.open.end())
            return FT_INVALID_HANDLE;
        // Moved out before the erase, so the channel outlives its map entry. New calls no longer
        // find the handle, while calls already running hold their own pointer.
        channel = std::move(found->second);
        state.open.erase(found);
    }
    {
        // A later channel may get the same address as its handle and must not inherit these
        // settings. The local pointer still occupies the address here, so no new channel can have
        // it yet.
        const std::lock_guard<std::mutex> hold(lineLock);
        lineSettings.erase(handle);
    }
    // Done with both locks released, so other handles stay usable meanwhile. The object itself
    // goes when the last running call lets go of it.
    return channel->close();
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* returned) {
    // A null buffer is accepted only for a length of zero. The count is required, since the
    // channel writes it by reference.
    if ((buffer == nullptr && toRead > 0) || returned == nullptr)
        return FT_INVALID_PARAMETER;
    return onChannel(handle, [&](OpenedChannel& channel) {
        return channel.read(static_cast<std::uint8_t*>(buffer), toRead, *returned);
    });
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    if ((buffer == nullptr && toWrite > 0) || written == nullptr)
        return FT_INVALID_PARAMETER;
    return onChannel(handle, [&](OpenedChannel& channel) {
        return channel.write(static_cast<const std::uint8_t*>(buffer), toWrite, *written);
    });
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baudRate) {
    // Checked before the handle, so a bad rate is reported even for an unknown handle. The upper
    // limit also keeps the cast to int in range.
    if (baudRate == 0 || baudRate > 12000000)
        return FT_INVALID_BAUD_RATE;
    return onOpenChannel(handle, [&](ftdi_context* context) {
        return ftdi_set_baudrate(context, static_cast<int>(baudRate));
    });
}

FT_STATUS FT_SetDivisor(FT_HANDLE handle, FT_WORD) {
    return notSupported(handle);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, FT_UCHAR wordLength, FT_UCHAR stopBits,
                                    FT_UCHAR parity) {
    // D2XX's values are libftdi1's: 7 or 8 bits, stop bits 0 (one) or 2 (two), parity 0 to 4.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
        return FT_INVALID_PARAMETER;
    // The casts are sound only because the check above admits just the values that the enums have.
    const LineSettings lines{static_cast<ftdi_bits_type>(wordLength),
                             static_cast<ftdi_stopbits_type>(stopBits),
                             static_cast<ftdi_parity_type>(parity)};
    const FT_STATUS status = onOpenChannel(handle, [&](ftdi_context* context) {
        return ftdi_set_line_property(context, lines.bits, lines.stop, lines.parity);
    });
    // Remembered only once the device took them, so that a later break repeats the format really
    // in force and not a refused one.
    if (status == FT_OK) {
        const std::lock_guard<std::mutex> hold(lineLock);
        lineSettings[handle] = lines;
    }
    return status;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readTimeout, FT_DWORD writeTimeout) {
    return onChannel(handle, [&](OpenedChannel& channel) {
        channel.setTimeouts(readTimeout, writeTimeout);
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, FT_WORD flowControl, FT_UCHAR xon, FT_UCHAR xoff) {
    // D2XX's values are the chip's: none, RTS/CTS, DTR/DSR, XON/XOFF.
    if (flowControl == SIO_XON_XOFF_HS)
        return onOpenChannel(handle, [&](ftdi_context* context) {
            return ftdi_setflowctrl_xonxoff(context, xon, xoff);
        });
    // XON/XOFF went its own way above because only it uses the two characters. Here they are
    // ignored, and any value but the three named is refused.
    if (flowControl != SIO_DISABLE_FLOW_CTRL && flowControl != SIO_RTS_CTS_HS &&
        flowControl != SIO_DTR_DSR_HS)
        return FT_INVALID_PARAMETER;
    return onOpenChannel(
        handle, [&](ftdi_context* context) { return ftdi_setflowctrl(context, flowControl); });
}

FT_STATUS FT_SetDtr(FT_HANDLE handle) {
    return onOpenChannel(handle, [](ftdi_context* context) { return ftdi_setdtr(context, 1); });
}

FT_STATUS FT_ClrDtr(FT_HANDLE handle) {
    return onOpenChannel(handle, [](ftdi_context* context) { return ftdi_setdtr(context, 0); });
}

FT_STATUS FT_SetRts(FT_HANDLE handle) {
    return onOpenChannel(handle, [](ftdi_context* context) { return ftdi_setrts(context, 1); });
}

FT_STATUS FT_ClrRts(FT_HANDLE handle) {
    return onOpenChannel(handle, [](ftdi_context* context) { return ftdi_setrts(context, 0); });
}

FT_STATUS FT_GetModemStatus(FT_HANDLE handle, FT_DWORD* status) {
    if (status == nullptr)
        return FT_INVALID_PARAMETER;
    return onChannel(handle, [&](OpenedChannel& channel) { return modemStatus(channel, status); });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rxBytes) {
    if (rxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    return onChannel(handle, [&](OpenedChannel& channel) { return channel.queued(*rxBytes); });
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serialNumber,
                           char* description, void*) {
    return onChannel(handle, [&](OpenedChannel& channel) {
        // Answered from what the listing recorded, without asking the device. The last parameter
        // is ignored.
        const FT_DEVICE_LIST_INFO_NODE& node = channel.listed().node;
        store(type, node.Type);
        store(id, node.ID);
        copyField(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
        copyField(description, node.Description, sizeof node.Description);
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version) {
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    // There is no separate driver version to give, so this answers with libftdi1's own. Unlike
    // FT_GetLibraryVersion it needs an open handle.
    return onChannel(handle, [&](OpenedChannel&) {
        *version = libraryVersion();
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_GetLibraryVersion(FT_DWORD* version) {
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    *version = libraryVersion();
    return FT_OK;
}

FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, std::int32_t*) {
    return notSupported(handle);
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, FT_DWORD* rxBytes, FT_DWORD* txBytes,
                       FT_DWORD* eventStatus) {
    return onChannel(handle, [&](OpenedChannel& channel) {
        // Zero until the channel fills it in, and stored whatever the status; each of the three
        // outputs may be null.
        FT_DWORD queued = 0;
        const FT_STATUS status = channel.queued(queued);
        store(rxBytes, queued);
        // libftdi1 writes synchronously: nothing waits to go out once FT_Write returned.
        store(txBytes, FT_DWORD{0});
        store(eventStatus, FT_DWORD{0});
        return status;
    });
}

FT_STATUS FT_SetEventNotification(FT_HANDLE handle, FT_DWORD mask, void* param) {
    // param reaches the channel as an EventHandle without any check of its type, so the caller
    // must pass exactly that.
    return onChannel(handle, [&](OpenedChannel& channel) {
        return channel.setEventNotification(mask, static_cast<EventHandle*>(param));
    });
}

FT_STATUS FT_SetChars(FT_HANDLE handle, FT_UCHAR eventChar, FT_UCHAR eventCharEnabled,
                      FT_UCHAR errorChar, FT_UCHAR errorCharEnabled) {
    return onOpenChannel(handle, [&](ftdi_context* context) {
        // Two requests make up one call. A negative result is libftdi1's error and ends it before
        // the error character is sent; if the second fails, the event character is already set.
        const int status = ftdi_set_event_char(context, eventChar, eventCharEnabled);
        return status < 0 ? status : ftdi_set_error_char(context, errorChar, errorCharEnabled);
    });
}

FT_STATUS FT_SetBreakOn(FT_HANDLE handle) {
    return setBreak(handle, BREAK_ON);
}

FT_STATUS FT_SetBreakOff(FT_HANDLE handle) {
    return setBreak(handle, BREAK_OFF);
}

FT_STATUS FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    return onChannel(handle, [&](OpenedChannel& channel) {
        // The two bits are independent, so one call can purge either direction or both.
        return channel.purge((mask & FT_PURGE_RX) != 0, (mask & FT_PURGE_TX) != 0);
    });
}

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return onChannel(handle, [](OpenedChannel& channel) { return channel.reset(); });
}

// FTDI's Linux library has no port reset, cycle, rescan, reload, pipe retry count or dead-man
// time-out either.
FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    return notSupported(handle);
}

FT_STATUS FT_CyclePort(FT_HANDLE handle) {
    return notSupported(handle);
}

// This and FT_Reload take no handle, so there is none to check first.
FT_STATUS FT_Rescan() {
    return FT_NOT_SUPPORTED;
}

FT_STATUS FT_Reload(FT_WORD, FT_WORD) {
    return FT_NOT_SUPPORTED;
}

FT_STATUS FT_SetResetPipeRetryCount(FT_HANDLE handle, FT_DWORD) {
    return notSupported(handle);
}

FT_STATUS FT_StopInTask(FT_HANDLE handle) {
    return onChannel(handle, [](OpenedChannel& channel) {
        // FT_RestartInTask clears the same switch with false; both answer FT_OK for any open
        // handle.
        channel.stopInTask(true);
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_RestartInTask(FT_HANDLE handle) {
    return onChannel(handle, [](OpenedChannel& channel) {
        channel.stopInTask(false);
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_SetDeadmanTimeout(FT_HANDLE handle, FT_DWORD) {
    return notSupported(handle);
}

FT_STATUS FT_SetBitMode(FT_HANDLE handle, FT_UCHAR mask, FT_UCHAR mode) {
    // Mask and mode pass unchanged, since D2XX and libftdi1 both use the chip's own mode numbers,
    // such as 2 for MPSSE.
    return onOpenChannel(
        handle, [&](ftdi_context* context) { return ftdi_set_bitmode(context, mask, mode); });
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, FT_DWORD inTransferSize, FT_DWORD outTransferSize) {
    return onChannel(handle, [&](OpenedChannel& channel) {
        return channel.setTransferSizes(inTransferSize, outTransferSize);
    });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, FT_UCHAR latency) {
    // The type caps the value at 255, so refusing zero leaves 1 to 255 ms.
    if (latency == 0)
        return FT_INVALID_PARAMETER;
    return onOpenChannel(
        handle, [&](ftdi_context* context) { return ftdi_set_latency_timer(context, latency); });
}

} // extern "C"
