// The FT2232H's transmit buffer as the USB sees it: bytes the MPSSE engine clocked in wait in the
// chip until the host asks for them with an IN request. The chip answers an IN token with a full
// packet (two modem-status bytes and 510 data bytes) as soon as it holds 510 bytes, and with a
// short packet when its latency timer runs out or after Send Immediate; otherwise it NAKs. With
// nothing to send, the timer's packet carries the two status bytes alone, so a pending request
// completes within one latency period whatever the engine does.
//
// The buffer holds 4 KiB: a byte the engine clocks in while 4 KiB are still unsent reaches the
// host no earlier than the packet that makes room for it. (The engine itself runs on: the chip
// would stall its clock instead, which only the timing of later commands would show.)
#pragma once

#include "to_host.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace ftsim {

class ChipTx final : public ToHost {
  public:
    void produce(std::uint8_t byte, Nanos t) override;
    void sendImmediate(Nanos t) override;

    void setLatency(Nanos latency) { latency_ = latency; }
    Nanos latency() const { return latency_; }
    // Power-on state: nothing held, the default latency timer.
    void restoreDefaults();
    // The purge request: what the chip holds and has not sent is dropped.
    void purge();

    struct Packet {
        Nanos at;
        std::uint32_t dataBytes;
    };
    // The packets an IN request of capacity bytes, pending from `from`, collects from what the
    // engine produced so far, and when it completes (the host controller reports it at the
    // microframe after its last packet).
    struct Plan {
        std::vector<Packet> packets;
        Nanos doneAt = kNever;
        std::size_t length() const;
    };
    Plan plan(std::size_t capacity, Nanos from) const;
    // The plan carried out: its packets leave the chip into out, each behind its status bytes.
    void deliver(const Plan& plan, std::uint8_t* out);

    std::uint64_t packetsSent() const { return packetsSent_; }

  private:
    struct Flush {
        std::uint64_t upTo; // position after the last byte it sends
        Nanos at;
    };
    struct Departure {
        std::uint64_t end; // position after the packet's last byte
        Nanos at;
    };

    std::uint64_t produced() const { return base_ + times_.size(); }
    Nanos producedAt(std::uint64_t position) const { return times_[position - base_]; }
    // When the byte at position may be in the buffer: once produced and once 4 KiB before it left.
    Nanos heldFrom(std::uint64_t position, const std::vector<Packet>& planned,
                   std::uint64_t plannedFrom) const;
    std::uint64_t heldBy(Nanos t, std::uint64_t from, const std::vector<Packet>& planned) const;
    void forgetSent();

    std::vector<std::uint8_t> bytes_;
    std::vector<Nanos> times_;
    std::uint64_t base_ = 0; // position of bytes_[0]
    std::uint64_t sent_ = 0;
    std::deque<Flush> flushes_;
    std::deque<Departure> departures_; // recent packets, for the buffer's room
    Nanos lastPacket_ = 0;
    Nanos latency_ = kDefaultLatency;
    std::uint64_t packetsSent_ = 0;
};

} // namespace ftsim
