// One interface of an FTDI chip opened through libftdi1, behaving as a D2XX handle: its own
// receive buffer, which a reader thread keeps filling (libftdi1 has no queue query), D2XX's
// time-outs, and the loss of the device noticed once and reported by every later call.
#pragma once

#include "in_reader.h"
#include "usb_devices.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct ftdi_context;

namespace ftdibackend {

// FT_DEVICE_NOT_OPENED_FOR_WRITE: the device node is closed to this user (no udev rule grants it),
// told apart from FT_DEVICE_NOT_OPENED, a channel held by someone else.
constexpr FT_STATUS kNoAccess = FT_DEVICE_NOT_OPENED_FOR_WRITE;

enum : FT_DWORD { kEventRxChar = 1 };

class OpenedChannel {
  public:
    // FT_OK with channel set, or why the interface could not be opened.
    static FT_STATUS open(const ListedInterface& listed, std::shared_ptr<OpenedChannel>& channel);
    ~OpenedChannel();
    OpenedChannel(const OpenedChannel&) = delete;
    OpenedChannel& operator=(const OpenedChannel&) = delete;

    const ListedInterface& listed() const { return listed_; }

    // Releases the interface (the kernel's serial driver gets it back). FT_IO_ERROR when the
    // device had gone.
    FT_STATUS close();

    FT_STATUS write(const std::uint8_t* bytes, FT_DWORD count, FT_DWORD& written);
    // Waits for count bytes until the read time-out, then gives what came; with no time-out set,
    // until all came.
    FT_STATUS read(std::uint8_t* bytes, FT_DWORD count, FT_DWORD& got);
    // What the receive buffer holds.
    FT_STATUS queued(FT_DWORD& count);
    void setTimeouts(FT_DWORD readMs, FT_DWORD writeMs);
    FT_STATUS purge(bool receive, bool transmit);
    FT_STATUS reset();
    FT_STATUS setTransferSizes(FT_DWORD in, FT_DWORD out);
    FT_STATUS setEventNotification(FT_DWORD mask, EventHandle* event);
    void stopInTask(bool stopped);
    // A vendor request through libftdi1: the call's negative result is a failure.
    FT_STATUS request(const std::function<int(ftdi_context*)>& call);

  private:
    OpenedChannel(const ListedInterface& listed, ftdi_context* context);

    FT_STATUS failed(int libusbStatus);
    bool deviceGone();
    bool lost() const { return reader_->lost(); }

    const ListedInterface listed_;
    ftdi_context* context_;
    std::unique_ptr<InReader> reader_;

    // Writes and vendor requests go one at a time, beside the reader: a write the chip holds
    // back until its answers are taken would otherwise never end.
    std::mutex writeLock_;
    std::mutex timeoutLock_;
    FT_DWORD readTimeoutMs_ = 0;
};

} // namespace ftdibackend
