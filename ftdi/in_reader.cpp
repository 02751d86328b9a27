#include "in_reader.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace ftdibackend {

namespace {

constexpr std::size_t kStatusBytes = 2;
// The chip sends a packet at least once a latency period (255 ms at most), so a request ends well
// within this; the bound only keeps the wait finite should it not.
constexpr unsigned kRequestTimeoutMs = 2000;
// How long the reader's event handling waits before it looks again whether it was asked to stop.
constexpr timeval kEventSlice{0, 100000};
// After a request the device refused, before the next: a stalled endpoint is not asked again at
// once in a loop.
constexpr auto kRetryPause = std::chrono::milliseconds(1);

std::size_t requestBytes(const ftdi_context* context) {
    return std::max<std::size_t>(context->readbuffer_chunksize, context->max_packet_size);
}

} // namespace

InReader::InReader(ftdi_context* context)
    : context_(context), transfer_(libusb_alloc_transfer(0)), packets_(requestBytes(context)) {
    thread_ = std::thread([this] { run(); });
}

InReader::~InReader() {
    stop();
}

void InReader::stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        cancelPending();
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    setEvent(nullptr);
    // A request once submitted holds its device, which the channel's libusb context must outlive:
    // a device gone from the bus is already out of the context's list, and freed with the request.
    libusb_free_transfer(transfer_);
    transfer_ = nullptr;
}

void InReader::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return !running_ || mayRead(); });
            if (!running_)
                return;
        }
        if (!readOnce())
            std::this_thread::sleep_for(kRetryPause);
    }
}

bool InReader::readOnce() {
    if (transfer_ == nullptr)
        return false;
    __atomic_store_n(&done_, 0, __ATOMIC_SEQ_CST);
    {
        // Submitted under the lock, so that a pause either finds it pending or keeps it from
        // being made.
        const std::lock_guard<std::mutex> hold(lock_);
        if (!mayRead())
            return true;
        const std::size_t size = requestBytes(context_);
        packets_.resize(size);
        libusb_fill_bulk_transfer(transfer_, context_->usb_dev,
                                  static_cast<unsigned char>(context_->out_ep), packets_.data(),
                                  static_cast<int>(size), onDone, &done_, kRequestTimeoutMs);
        const int submitted = libusb_submit_transfer(transfer_);
        if (submitted != 0) {
            if (submitted == LIBUSB_ERROR_NO_DEVICE)
                lost_ = true;
            changed_.notify_all();
            return false;
        }
        pending_ = true;
    }
    // The request may end in another thread's event handling (a write's), which sets done_.
    while (__atomic_load_n(&done_, __ATOMIC_SEQ_CST) == 0) {
        timeval slice = kEventSlice;
        libusb_handle_events_timeout_completed(context_->usb_ctx, &slice, &done_);
    }
    ended(transfer_->status, static_cast<std::size_t>(transfer_->actual_length));
    return transfer_->status == LIBUSB_TRANSFER_COMPLETED ||
           transfer_->status == LIBUSB_TRANSFER_CANCELLED ||
           transfer_->status == LIBUSB_TRANSFER_TIMED_OUT;
}

void InReader::onDone(libusb_transfer* transfer) {
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_SEQ_CST);
}

// Every packet starts with the chip's two status bytes; a request holds whole packets but the
// last.
void InReader::ended(int status, std::size_t length) {
    std::size_t data = 0;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        pending_ = false;
        const std::size_t packet =
            std::max<std::size_t>(context_->max_packet_size, kStatusBytes + 1);
        for (std::size_t offset = 0; offset < length; offset += packet) {
            const std::size_t end = std::min(length, offset + packet);
            if (end > offset + kStatusBytes) {
                takeIn(packets_.data() + offset + kStatusBytes, end - offset - kStatusBytes);
                data += end - offset - kStatusBytes;
            }
        }
        if (status == LIBUSB_TRANSFER_NO_DEVICE)
            lost_ = true;
    }
    changed_.notify_all();
    if (data > 0)
        signal();
}

void InReader::takeIn(const std::uint8_t* data, std::size_t length) {
    if (consumed_ > 0 && consumed_ == received_.size()) {
        received_.clear();
        consumed_ = 0;
    }
    received_.insert(received_.end(), data, data + length);
}

std::size_t InReader::take(std::uint8_t* bytes, std::size_t count,
                           const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    const auto enough = [&] {
        return received_.size() - consumed_ >= count || lost_ || inTaskStopped_;
    };
    if (deadline != nullptr)
        changed_.wait_until(hold, *deadline, enough);
    else
        changed_.wait(hold, enough);
    const std::size_t got = std::min(count, received_.size() - consumed_);
    if (got == 0)
        return 0; // an empty buffer's data() may be null
    std::memcpy(bytes, received_.data() + consumed_, got);
    consumed_ += got;
    return got;
}

std::size_t InReader::buffered() {
    const std::lock_guard<std::mutex> hold(lock_);
    return received_.size() - consumed_;
}

void InReader::dropReceived() {
    const std::lock_guard<std::mutex> hold(lock_);
    received_.clear();
    consumed_ = 0;
}

// With lock_ held. The request ends (cancelled) by the reader's own event handling.
void InReader::cancelPending() {
    if (pending_)
        libusb_cancel_transfer(transfer_);
}

void InReader::pause(int change) {
    std::unique_lock<std::mutex> hold(lock_);
    pauses_ += change;
    settle(hold);
}

void InReader::stopInTask(bool stopped) {
    std::unique_lock<std::mutex> hold(lock_);
    inTaskStopped_ = stopped;
    settle(hold);
}

// With lock_ held, after a change of what the reader may do: one that may not read has no request
// pending once this returns, one that may is woken.
void InReader::settle(std::unique_lock<std::mutex>& hold) {
    if (!mayRead()) {
        cancelPending();
        changed_.wait(hold, [this] { return !pending_; });
    }
    changed_.notify_all();
}

void InReader::lose() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        lost_ = true;
    }
    changed_.notify_all();
}

// The caller holds its event's mutex around its own calls, FT_SetEventNotification among them:
// the mutex is only tried, and given up when the event is changed meanwhile, so that such a call
// never waits for a signal that waits for the mutex.
void InReader::signal() {
    signalling_ = true;
    for (EventHandle* event = event_; event != nullptr && event == event_;
         std::this_thread::yield()) {
        if (pthread_mutex_trylock(&event->eMutex) == 0) {
            pthread_cond_signal(&event->eCondVar);
            pthread_mutex_unlock(&event->eMutex);
            break;
        }
    }
    signalling_ = false;
}

// Returns once no signal uses the event it replaced, which the caller may then destroy.
void InReader::setEvent(EventHandle* event) {
    event_ = event;
    while (signalling_)
        std::this_thread::yield();
}

} // namespace ftdibackend
