/*
 * Keeps received bytes in a ring indexed by growing positions, which stay in the order read,
 * visible, completed, sent, produced. produce() fills packets, full packets fill a request, and a
 * short packet from the latency timer or sendImmediate() closes the request early. Time moves
 * through the calls' arguments, so a timer packet that has fallen due is sent by a later call, and
 * available() then releases the requests whose time has come.
 */
#include "usb_in.h"

#include <algorithm>
#include <cstring>

namespace ftsim {

namespace {
constexpr std::size_t kInitialRing = 1 << 17;
}

UsbIn::UsbIn() : ring_(kInitialRing) {
    restoreDefaults();
}

void UsbIn::setLatency(Nanos latency) {
    latency_ = latency;
    updateDeadline();
}

void UsbIn::setTransferSize(std::uint32_t bytes) {
    // Rounds down to whole packets but not below one: 1000 bytes ask for one 512-byte packet,
    // counted by its payload.
    requestPayload_ = std::max<std::uint32_t>(bytes / kPacketBytes, 1) * kPacketPayload;
}

void UsbIn::restoreDefaults() {
    purge();
    latency_ = kDefaultLatency;
    setTransferSize(kDefaultInTransferSize);
    stopped_ = false;
}

void UsbIn::purge() {
    read_ = visible_ = completed_ = sent_ = produced_;
    requests_.clear();
    deadline_ = kNever;
}

void UsbIn::produce(std::uint8_t byte, Nanos t) {
    // A timer packet already due must leave without this byte.
    if (t >= deadline_) {
        advanceTo(t);
    }
    if (produced_ - read_ == ring_.size()) {
        grow();
    }
    if (produced_ == sent_) {
        pendingSince_ = t;
    }
    // The mask works as a modulo because the ring size is a power of two, which grow() keeps by
    // doubling.
    ring_[produced_ & (ring_.size() - 1)] = byte;
    ++produced_;
    if (produced_ - sent_ == kPacketPayload) {
        sendPacket(t);
    } else if (produced_ - sent_ == 1) {
        updateDeadline();
    }
}

void UsbIn::sendImmediate(Nanos t) {
    advanceTo(t);
    sendShortPacket(t);
}

void UsbIn::advanceTo(Nanos t) {
    if (deadline_ <= t) {
        // Stamped with the expiry, not with t. Once is enough: this completes all data, which
        // clears the deadline.
        sendShortPacket(deadline_);
    }
}

void UsbIn::sendPacket(Nanos t) {
    sent_ = produced_;
    lastPacket_ = t;
    if (sent_ - completed_ >= requestPayload_) {
        completeRequest(t, kPacketBytes);
    }
    updateDeadline();
}

void UsbIn::sendShortPacket(Nanos t) {
    const auto bytes =
        static_cast<std::uint32_t>(produced_ - sent_) + kPacketBytes - kPacketPayload;
    sent_ = produced_;
    lastPacket_ = t;
    completeRequest(t, bytes);
    updateDeadline();
}

void UsbIn::completeRequest(Nanos t, std::uint32_t lastPacketBytes) {
    // A status-only packet with no earlier packets waiting completes nothing.
    if (sent_ == completed_) {
        return;
    }
    completed_ = sent_;
    requests_.push_back({completed_, nextMicroframe(t + bulkTime(lastPacketBytes)) + kMicroframe});
}

// The latency timer restarts with every packet and, with nothing to send, sends a status-only
// packet when it expires; its ticks therefore fall on the last packet plus whole periods.
void UsbIn::updateDeadline() {
    if (produced_ == completed_) {
        deadline_ = kNever;
        return;
    }
    const Nanos from = produced_ > sent_ ? pendingSince_ : lastPacket_;
    // The first tick after from: with the last packet at 0, a latency of 16 and a byte at 35, 35 /
    // 16 + 1 = 3 periods give 48.
    deadline_ = lastPacket_ + ((from - lastPacket_) / latency_ + 1) * latency_;
}

std::size_t UsbIn::available(Nanos now) {
    if (!stopped_) {
        advanceTo(now);
        while (!requests_.empty() && requests_.front().visibleAt <= now) {
            visible_ = requests_.front().end;
            requests_.pop_front();
        }
    }
    return static_cast<std::size_t>(visible_ - read_);
}

Nanos UsbIn::availableAt(std::size_t count, Nanos now) {
    if (available(now) >= count) {
        return now;
    }
    if (stopped_) {
        return kNever;
    }
    const std::uint64_t target = read_ + count;
    for (const Request& request : requests_) {
        if (request.end >= target) {
            return request.visibleAt;
        }
    }
    if (target > produced_) {
        return kNever;
    }
    // The rest leaves with the latency timer's next packet.
    const auto pending = static_cast<std::uint32_t>(produced_ - sent_);
    // deadline_ is set here, since target lies beyond completed_ but within produced_.
    return nextMicroframe(deadline_ + bulkTime(pending + kPacketBytes - kPacketPayload)) +
           kMicroframe;
}

std::size_t UsbIn::read(std::uint8_t* out, std::size_t count, Nanos now) {
    const std::size_t taken = std::min(count, available(now));
    if (taken == 0) {
        return 0;
    }
    const std::size_t start = static_cast<std::size_t>(read_ & (ring_.size() - 1));
    // Bytes past the ring's end continue at its start.
    const std::size_t first = std::min(taken, ring_.size() - start);
    std::memcpy(out, ring_.data() + start, first);
    std::memcpy(out + first, ring_.data(), taken - first);
    read_ += taken;
    return taken;
}

void UsbIn::grow() {
    std::vector<std::uint8_t> larger(ring_.size() * 2);
    // Bytes keep their positions, so the counters stay valid and only the mask widens.
    for (std::uint64_t position = read_; position < produced_; ++position) {
        larger[position & (larger.size() - 1)] = ring_[position & (ring_.size() - 1)];
    }
    ring_.swap(larger);
}

} // namespace ftsim
