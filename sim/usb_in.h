// The way from the chip's MPSSE to the caller's FT_Read: the chip collects clocked-in bytes and
// sends them in 512-byte packets; the driver collects packets into requests of the IN transfer
// size and hands a request to the library's buffer only when it is full or ends in a short packet.
// The chip sends a short packet on Send Immediate and whenever its latency timer expires, so bytes
// read without Send Immediate wait for the latency timer.
#pragma once

#include "timing.h"
#include "to_host.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace ftsim {

class UsbIn final : public ToHost {
  public:
    UsbIn();

    void setLatency(Nanos latency);
    void setTransferSize(std::uint32_t bytes);
    // Driver defaults of a freshly opened channel; drops everything queued.
    void restoreDefaults();

    void produce(std::uint8_t byte, Nanos t) override;
    void sendImmediate(Nanos t) override;

    // Bytes the library has received by now (FT_GetQueueStatus).
    std::size_t available(Nanos now);
    // The time from which count bytes are available, kNever if the chip never supplies them.
    Nanos availableAt(std::size_t count, Nanos now);
    std::size_t read(std::uint8_t* out, std::size_t count, Nanos now);

    void purge();
    // FT_StopInTask / FT_RestartInTask: while stopped the library takes in nothing new.
    void stopTask(bool stopped) { stopped_ = stopped; }

  private:
    struct Request {
        std::uint64_t end; // position after its last byte
        Nanos visibleAt;
    };

    void advanceTo(Nanos t);
    void sendPacket(Nanos t);
    void sendShortPacket(Nanos t);
    void completeRequest(Nanos t, std::uint32_t lastPacketBytes);
    void updateDeadline();
    void grow();

    std::vector<std::uint8_t> ring_;
    std::uint64_t read_ = 0;      // taken by FT_Read
    std::uint64_t visible_ = 0;   // received by the library
    std::uint64_t completed_ = 0; // in requests the driver finished
    std::uint64_t sent_ = 0;      // sent by the chip in full packets
    std::uint64_t produced_ = 0;  // clocked in
    std::deque<Request> requests_;

    Nanos latency_ = kDefaultLatency;
    std::uint32_t requestPayload_ = 0;
    Nanos lastPacket_ = 0;
    Nanos pendingSince_ = 0;
    Nanos deadline_ = kNever; // next latency-timer packet while the chip or a request holds data
    bool stopped_ = false;
};

} // namespace ftsim
