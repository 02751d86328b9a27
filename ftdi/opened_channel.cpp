#include "opened_channel.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ftdibackend {

namespace {

constexpr int kLibftdiTimeoutMs = 5000; // libftdi1's own default, used where D2XX waits for ever
constexpr std::size_t kScratchBytes = 65536;
// A watcher whose read brought nothing waits this long before the next, so that a device that
// answers at once does not keep a processor busy.
constexpr auto kWatchPause = std::chrono::microseconds(200);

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
    : listed_(listed), context_(context), scratch_(kScratchBytes) {
    setTimeouts(0, 0);
}

OpenedChannel::~OpenedChannel() {
    close();
}

FT_STATUS OpenedChannel::close() {
    stopWatching();
    if (context_ == nullptr)
        return FT_INVALID_HANDLE;
    ftdi_usb_close(context_);
    ftdi_free(context_);
    context_ = nullptr;
    return lost_ ? FT_IO_ERROR : FT_OK;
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
        lost_ = true;
    return FT_IO_ERROR;
}

FT_STATUS OpenedChannel::request(const std::function<int(ftdi_context*)>& call) {
    if (lost_)
        return FT_IO_ERROR;
    const std::lock_guard<std::mutex> hold(writeLock_);
    const int result = call(context_);
    return result < 0 ? failed(result) : FT_OK;
}

FT_STATUS OpenedChannel::write(const std::uint8_t* bytes, FT_DWORD count, FT_DWORD& written) {
    written = 0;
    if (lost_)
        return FT_IO_ERROR;
    const std::lock_guard<std::mutex> hold(writeLock_);
    const FT_DWORD chunk = std::max<FT_DWORD>(1, context_->writebuffer_chunksize);
    while (written < count) {
        const FT_DWORD piece = std::min(chunk, count - written);
        // ftdi_write_data sends a chunk as one bulk transfer: it went whole or the call failed.
        const int sent = ftdi_write_data(context_, bytes + written, static_cast<int>(piece));
        if (sent < 0) {
            // A chip that held back its buffer past the write time-out took part of the data, as
            // FTDI's library reports it; a device that went fails the call.
            failed(sent);
            return lost_ ? FT_IO_ERROR : FT_OK;
        }
        written += static_cast<FT_DWORD>(sent);
    }
    return FT_OK;
}

FT_STATUS OpenedChannel::fillOnce() {
    if (lost_)
        return FT_IO_ERROR;
    if (inTaskStopped_)
        return FT_OK;
    // ftdi_read_data goes on with further transfers until it has the count asked for or a
    // transfer brought only status bytes, which the chip sends when its latency timer runs out:
    // asked for one byte it makes exactly one transfer and keeps the rest of it, taken from
    // there without another.
    const int got = ftdi_read_data(context_, scratch_.data(), 1);
    if (got < 0)
        return failed(got);
    takeIn(static_cast<std::size_t>(got));
    while (context_->readbuffer_remaining > 0) {
        const int kept = ftdi_read_data(context_, scratch_.data(),
                                        static_cast<int>(std::min<std::size_t>(
                                            context_->readbuffer_remaining, scratch_.size())));
        if (kept <= 0)
            break;
        takeIn(static_cast<std::size_t>(kept));
    }
    return FT_OK;
}

void OpenedChannel::takeIn(std::size_t count) {
    if (consumed_ > 0 && consumed_ == received_.size()) {
        received_.clear();
        consumed_ = 0;
    }
    received_.insert(received_.end(), scratch_.begin(),
                     scratch_.begin() + static_cast<std::ptrdiff_t>(count));
}

FT_STATUS OpenedChannel::read(std::uint8_t* bytes, FT_DWORD count, FT_DWORD& got) {
    got = 0;
    const std::lock_guard<std::mutex> hold(readLock_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs_);
    while (buffered() < count && !inTaskStopped_) {
        if (readTimeoutMs_ != 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        const FT_STATUS status = fillOnce();
        if (status != FT_OK)
            return status;
    }
    got = static_cast<FT_DWORD>(std::min<std::size_t>(count, buffered()));
    std::memcpy(bytes, received_.data() + consumed_, got);
    consumed_ += got;
    return FT_OK;
}

FT_STATUS OpenedChannel::queued(FT_DWORD& count) {
    const std::lock_guard<std::mutex> hold(readLock_);
    const FT_STATUS status = fillOnce();
    count = static_cast<FT_DWORD>(buffered());
    return status;
}

void OpenedChannel::setTimeouts(FT_DWORD readMs, FT_DWORD writeMs) {
    const std::lock_guard<std::mutex> holdWrites(writeLock_);
    const std::lock_guard<std::mutex> holdReads(readLock_);
    readTimeoutMs_ = readMs;
    // One transfer never waits longer than the whole call may.
    context_->usb_read_timeout = libftdiTimeout(readMs);
    context_->usb_write_timeout = libftdiTimeout(writeMs);
}

void OpenedChannel::dropReceived() {
    received_.clear();
    consumed_ = 0;
}

FT_STATUS OpenedChannel::purge(bool receive, bool transmit) {
    if (lost_)
        return FT_IO_ERROR;
    const std::lock_guard<std::mutex> holdWrites(writeLock_);
    const std::lock_guard<std::mutex> holdReads(readLock_);
    // ftdi_tciflush empties the chip's buffer towards the host and libftdi1's own; ours too.
    if (receive) {
        const int result = ftdi_tciflush(context_);
        if (result < 0)
            return failed(result);
        dropReceived();
    }
    if (transmit) {
        const int result = ftdi_tcoflush(context_);
        if (result < 0)
            return failed(result);
    }
    return FT_OK;
}

FT_STATUS OpenedChannel::reset() {
    if (lost_)
        return FT_IO_ERROR;
    const std::lock_guard<std::mutex> holdWrites(writeLock_);
    const std::lock_guard<std::mutex> holdReads(readLock_);
    const int result = ftdi_usb_reset(context_);
    if (result < 0)
        return failed(result);
    dropReceived();
    return FT_OK;
}

FT_STATUS OpenedChannel::setTransferSizes(FT_DWORD in, FT_DWORD out) {
    if (in < 64 || in > 65536 || in % 64 != 0)
        return FT_INVALID_PARAMETER;
    if (lost_)
        return FT_IO_ERROR;
    const std::lock_guard<std::mutex> holdWrites(writeLock_);
    const std::lock_guard<std::mutex> holdReads(readLock_);
    // A new read chunk size throws away what libftdi1 still holds, which is nothing: every read
    // takes all of it into the receive buffer. libftdi1 limits the read chunk to 16 KiB on Linux by
    // itself.
    if (ftdi_read_data_set_chunksize(context_, in) < 0 ||
        (out != 0 && ftdi_write_data_set_chunksize(context_, out) < 0))
        return FT_IO_ERROR;
    return FT_OK;
}

void OpenedChannel::stopInTask(bool stopped) {
    inTaskStopped_ = stopped;
}

// As FTDI's Linux library does: received data signals the caller's condition variable, from a
// thread of the library's own, which keeps reading the device meanwhile.
FT_STATUS OpenedChannel::setEventNotification(FT_DWORD mask, EventHandle* event) {
    if (mask != 0 && event == nullptr)
        return FT_INVALID_PARAMETER;
    stopWatching();
    if ((mask & kEventRxChar) == 0)
        return FT_OK;
    const std::lock_guard<std::mutex> hold(eventLock_);
    event_ = event;
    watching_ = true;
    watcher_ = std::thread([this] { watchForEvents(); });
    return FT_OK;
}

void OpenedChannel::watchForEvents() {
    std::unique_lock<std::mutex> events(eventLock_);
    while (watching_ && !lost_) {
        events.unlock();
        std::size_t before = 0;
        std::size_t after = 0;
        {
            const std::lock_guard<std::mutex> hold(readLock_);
            before = buffered();
            fillOnce();
            after = buffered();
        }
        if (after > before)
            signal();
        events.lock();
        if (after == before)
            eventChanged_.wait_for(events, kWatchPause, [this] { return !watching_; });
    }
}

// The caller holds its mutex around its own calls, a call that ends the watching among them: the
// mutex is only tried, so that such a call never waits for a watcher that waits for the mutex.
void OpenedChannel::signal() {
    while (watching_) {
        if (pthread_mutex_trylock(&event_->eMutex) == 0) {
            pthread_cond_signal(&event_->eCondVar);
            pthread_mutex_unlock(&event_->eMutex);
            return;
        }
        std::this_thread::yield();
    }
}

void OpenedChannel::stopWatching() {
    {
        const std::lock_guard<std::mutex> hold(eventLock_);
        watching_ = false;
    }
    eventChanged_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
    event_ = nullptr;
}

} // namespace ftdibackend
