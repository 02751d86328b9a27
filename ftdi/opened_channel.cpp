#include "opened_channel.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ftdibackend {

namespace {

constexpr int kLibftdiTimeoutMs = 5000; // libftdi1's own default, used where D2XX waits for ever

int libftdiTimeout(FT_DWORD milliseconds) {
    return milliseconds != 0 ? static_cast<int>(std::min<FT_DWORD>(milliseconds, 0x7FFFFFFF))
                             : kLibftdiTimeoutMs;
}

libusb_device* findDevice(const ListedInterface& listed, libusb_device** devices, ssize_t count) {
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (placeOf(devices[i]) == listed.place &&
            libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
            ((FT_DWORD{descriptor.idVendor} << 16) | descriptor.idProduct) == listed.node.ID)
            return devices[i];
    }
    return nullptr;
}

// libftdi1 folds every failure of libusb_open into one code: the node's access is asked first.
FT_STATUS openAccess(libusb_device* device) {
    libusb_device_handle* probe = nullptr;
    const int status = libusb_open(device, &probe);
    if (status == LIBUSB_ERROR_ACCESS)
        return kNoAccess;
    if (status != 0)
        return status == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    libusb_close(probe);
    return FT_OK;
}

// libftdi1's -3 and -5: the configuration or the interface is held by another program (or
// driver). Anything else failed on the way to the device, its reset for one.
FT_STATUS openedOrWhyNot(int result) {
    if (result == 0)
        return FT_OK;
    return result == -3 || result == -5 ? FT_DEVICE_NOT_OPENED : FT_IO_ERROR;
}

FT_STATUS openOn(ftdi_context* context, const ListedInterface& listed) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context->usb_ctx, &devices);
    if (count < 0)
        return FT_DEVICE_NOT_FOUND;
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    if (libusb_device* device = findDevice(listed, devices, count)) {
        status = openAccess(device);
        if (status == FT_OK)
            status = openedOrWhyNot(ftdi_usb_open_dev(context, device));
    }
    libusb_free_device_list(devices, 1);
    return status;
}

} // namespace

FT_STATUS OpenedChannel::open(const ListedInterface& listed,
                              std::shared_ptr<OpenedChannel>& channel) {
    ftdi_context* context = ftdi_new();
    if (context == nullptr)
        return FT_INSUFFICIENT_RESOURCES;
    // The kernel's serial driver lets go of the interface while it is open and gets it back at
    // the close.
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    FT_STATUS status =
        ftdi_set_interface(context,
                           static_cast<ftdi_interface>(INTERFACE_A + listed.interfaceIndex)) == 0
            ? openOn(context, listed)
            : FT_DEVICE_NOT_FOUND;
    if (status != FT_OK) {
        ftdi_free(context);
        return status;
    }
    channel.reset(new OpenedChannel(listed, context));
    return FT_OK;
}

OpenedChannel::OpenedChannel(const ListedInterface& listed, ftdi_context* context)
    : listed_(listed), context_(context), reader_(std::make_unique<InReader>(context)) {
    setTimeouts(0, 0);
}

OpenedChannel::~OpenedChannel() {
    close();
}

FT_STATUS OpenedChannel::close() {
    reader_->stop();
    const std::lock_guard<std::mutex> hold(writeLock_);
    if (context_ == nullptr)
        return FT_INVALID_HANDLE;
    ftdi_usb_close(context_);
    ftdi_free(context_);
    context_ = nullptr;
    return lost() ? FT_IO_ERROR : FT_OK;
}

bool OpenedChannel::deviceGone() {
    unsigned char status[2];
    const int result = libusb_control_transfer(
        context_->usb_dev,
        LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE,
        LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status, 1000);
    return result == LIBUSB_ERROR_NO_DEVICE;
}

// A failure of a device that is still there is the call's own; once the device has gone every
// later call fails at once, without waiting on the USB.
FT_STATUS OpenedChannel::failed(int libusbStatus) {
    if (libusbStatus == LIBUSB_ERROR_NO_DEVICE || deviceGone())
        reader_->lose();
    return FT_IO_ERROR;
}

FT_STATUS OpenedChannel::request(const std::function<int(ftdi_context*)>& call) {
    const std::lock_guard<std::mutex> hold(writeLock_);
    if (context_ == nullptr)
        return FT_INVALID_HANDLE;
    if (lost())
        return FT_IO_ERROR;
    const int result = call(context_);
    return result < 0 ? failed(result) : FT_OK;
}

FT_STATUS OpenedChannel::write(const std::uint8_t* bytes, FT_DWORD count, FT_DWORD& written) {
    written = 0;
    const std::lock_guard<std::mutex> hold(writeLock_);
    if (context_ == nullptr)
        return FT_INVALID_HANDLE;
    if (lost())
        return FT_IO_ERROR;
    const FT_DWORD chunk = std::max<FT_DWORD>(1, context_->writebuffer_chunksize);
    while (written < count) {
        const FT_DWORD piece = std::min(chunk, count - written);
        // ftdi_write_data sends a chunk as one bulk transfer: it went whole or the call failed.
        const int sent = ftdi_write_data(context_, bytes + written, static_cast<int>(piece));
        if (sent < 0) {
            // A chip that held back its buffer past the write time-out took part of the data, as
            // FTDI's library reports it; a device that went fails the call.
            failed(sent);
            return lost() ? FT_IO_ERROR : FT_OK;
        }
        written += static_cast<FT_DWORD>(sent);
    }
    return FT_OK;
}

FT_STATUS OpenedChannel::read(std::uint8_t* bytes, FT_DWORD count, FT_DWORD& got) {
    FT_DWORD timeoutMs = 0;
    {
        const std::lock_guard<std::mutex> hold(timeoutLock_);
        timeoutMs = readTimeoutMs_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    got = static_cast<FT_DWORD>(reader_->take(bytes, count, timeoutMs != 0 ? &deadline : nullptr));
    return got < count && lost() ? FT_IO_ERROR : FT_OK;
}

FT_STATUS OpenedChannel::queued(FT_DWORD& count) {
    count = static_cast<FT_DWORD>(reader_->buffered());
    return lost() ? FT_IO_ERROR : FT_OK;
}

void OpenedChannel::setTimeouts(FT_DWORD readMs, FT_DWORD writeMs) {
    {
        const std::lock_guard<std::mutex> hold(timeoutLock_);
        readTimeoutMs_ = readMs;
    }
    const std::lock_guard<std::mutex> hold(writeLock_);
    // One transfer never waits longer than the whole call may.
    if (context_ != nullptr)
        context_->usb_write_timeout = libftdiTimeout(writeMs);
}

FT_STATUS OpenedChannel::purge(bool receive, bool transmit) {
    // ftdi_tciflush empties the chip's buffer towards the host; what the reader took before, and
    // what a request pending meanwhile would bring, go with it.
    return request([&](ftdi_context* context) {
        if (receive) {
            const InReader::Pause held(*reader_);
            const int result = ftdi_tciflush(context);
            reader_->dropReceived();
            if (result < 0)
                return result;
        }
        return transmit ? ftdi_tcoflush(context) : 0;
    });
}

FT_STATUS OpenedChannel::reset() {
    return request([&](ftdi_context* context) {
        const InReader::Pause held(*reader_);
        const int result = ftdi_usb_reset(context);
        reader_->dropReceived();
        return result;
    });
}

FT_STATUS OpenedChannel::setTransferSizes(FT_DWORD in, FT_DWORD out) {
    if (in < 64 || in > 65536 || in % 64 != 0)
        return FT_INVALID_PARAMETER;
    // The reader's next request has the new size. libftdi1 limits the read chunk to 16 KiB on
    // Linux by itself.
    return request([&](ftdi_context* context) {
        const InReader::Pause held(*reader_);
        const int result = ftdi_read_data_set_chunksize(context, in);
        return result < 0 || out == 0 ? result : ftdi_write_data_set_chunksize(context, out);
    });
}

void OpenedChannel::stopInTask(bool stopped) {
    reader_->stopInTask(stopped);
}

// As FTDI's Linux library does: received data signals the caller's condition variable, from the
// reader's thread.
FT_STATUS OpenedChannel::setEventNotification(FT_DWORD mask, EventHandle* event) {
    if (mask != 0 && event == nullptr)
        return FT_INVALID_PARAMETER;
    reader_->setEvent((mask & kEventRxChar) != 0 ? event : nullptr);
    return FT_OK;
}

} // namespace ftdibackend
