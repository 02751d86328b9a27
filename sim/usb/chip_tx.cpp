#include "chip_tx.h"

#include <algorithm>
#include <cstring>

namespace ftsim {

namespace {

// Modem status (no line asserted; FTDI parts send 1 in the low nibble) and line status
// (transmitter holding and shift registers empty), as an idle channel reports them.
constexpr std::uint8_t kStatusBytes[2] = {0x01, 0x60};
constexpr std::uint32_t kStatusSize = sizeof kStatusBytes;
// Sent bytes are let go in batches.
constexpr std::size_t kForgetBatch = 1 << 16;

} // namespace

std::size_t ChipTx::Plan::length() const {
    std::size_t bytes = 0;
    for (const Packet& packet : packets) {
        bytes += kStatusSize + packet.dataBytes;
    }
    return bytes;
}

void ChipTx::produce(std::uint8_t byte, Nanos t) {
    bytes_.push_back(byte);
    times_.push_back(t);
}

void ChipTx::sendImmediate(Nanos t) {
    if (produced() > sent_) {
        flushes_.push_back({produced(), t});
    }
}

void ChipTx::restoreDefaults() {
    purge();
    latency_ = kDefaultLatency;
}

void ChipTx::purge() {
    sent_ = produced();
    flushes_.clear();
    forgetSent();
}

// The byte 4 KiB before position must have left, in a packet sent before or in the plan.
Nanos ChipTx::heldFrom(std::uint64_t position, const std::vector<Packet>& planned,
                       std::uint64_t plannedFrom) const {
    const Nanos produced = producedAt(position);
    if (position < kChipBufferBytes) {
        return produced;
    }
    const std::uint64_t making = position - kChipBufferBytes;
    if (making < plannedFrom) {
        const auto departure =
            std::upper_bound(departures_.begin(), departures_.end(), making,
                             [](std::uint64_t p, const Departure& d) { return p < d.end; });
        return departure == departures_.end() ? produced : std::max(produced, departure->at);
    }
    std::uint64_t end = plannedFrom;
    for (const Packet& packet : planned) {
        end += packet.dataBytes;
        if (making < end) {
            return std::max(produced, packet.at);
        }
    }
    return kNever;
}

// How many bytes from position from on the chip holds at t, at most one packet's worth.
std::uint64_t ChipTx::heldBy(Nanos t, std::uint64_t from,
                             const std::vector<Packet>& planned) const {
    std::uint64_t low = 0;
    std::uint64_t high = std::min<std::uint64_t>(produced() - from, kPacketPayload);
    while (low < high) { // the first byte not yet held; holding times never fall
        const std::uint64_t middle = (low + high) / 2;
        if (heldFrom(from + middle, planned, sent_) <= t) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

ChipTx::Plan ChipTx::plan(std::size_t capacity, Nanos from) const {
    Plan plan;
    std::uint64_t position = sent_;
    Nanos last = lastPacket_;
    Nanos t = from;
    std::size_t room = std::max<std::size_t>(capacity, kStatusSize);
    auto flushAfter = [&](std::uint64_t at) -> const Flush* {
        for (const Flush& flush : flushes_) {
            if (flush.upTo > at) {
                return &flush;
            }
        }
        return nullptr;
    };
    for (;;) {
        const auto most =
            static_cast<std::uint32_t>(std::min<std::size_t>(kPacketPayload, room - kStatusSize));
        const std::uint64_t held = heldBy(t, position, plan.packets);
        const Flush* flush = flushAfter(position);
        const bool flushDue = flush != nullptr && flush->at <= t;
        const bool timerDue = t >= last + latency_;
        if (held >= most || flushDue || timerDue) {
            const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(held, most));
            plan.packets.push_back({t, data});
            position += data;
            last = t;
            t += bulkTime(kStatusSize + data);
            room -= kStatusSize + data;
            // A short packet ends the request, and so does a full buffer.
            if (kStatusSize + data < kPacketBytes || room < kPacketBytes) {
                plan.doneAt = nextMicroframe(t);
                return plan;
            }
            continue;
        }
        Nanos next = last + latency_;
        if (flush != nullptr) {
            next = std::min(next, flush->at);
        }
        if (position + most <= produced()) {
            next = std::min(next, heldFrom(position + most - 1, plan.packets, sent_));
        }
        t = std::max(t + 1, next);
    }
}

void ChipTx::deliver(const Plan& plan, std::uint8_t* out) {
    for (const Packet& packet : plan.packets) {
        std::memcpy(out, kStatusBytes, kStatusSize);
        // A status-only packet has no payload, and an empty buffer's data() may be null.
        if (packet.dataBytes != 0) {
            std::memcpy(out + kStatusSize, bytes_.data() + (sent_ - base_), packet.dataBytes);
        }
        out += kStatusSize + packet.dataBytes;
        sent_ += packet.dataBytes;
        departures_.push_back({sent_, packet.at});
        lastPacket_ = packet.at;
        ++packetsSent_;
    }
    while (!flushes_.empty() && flushes_.front().upTo <= sent_) {
        flushes_.pop_front();
    }
    while (departures_.size() > 1 && departures_[1].end + kChipBufferBytes <= sent_) {
        departures_.pop_front();
    }
    forgetSent();
}

void ChipTx::forgetSent() {
    const std::uint64_t sent = sent_ - base_;
    if (sent < kForgetBatch && sent < times_.size()) {
        return;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent));
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(sent));
    base_ = sent_;
}

} // namespace ftsim
