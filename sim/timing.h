// The figures of the simulation's virtual clock. Everything is in nanoseconds of modeled hardware
// time; nothing here ever reads a wall clock.
#pragma once

#include <cstdint>

namespace ftsim {

using Nanos = std::uint64_t;
constexpr Nanos kNever = UINT64_MAX;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

// USB 2.0 high speed runs in 125 us microframes. A bulk transfer the host queues starts at the
// next microframe boundary and the host controller reports its completion at the boundary after
// the last packet went, so a small FT_Write costs one microframe when issued right after the
// previous one returned and up to two otherwise. Received data is reported the same way, plus one
// microframe for the driver to hand the finished request to the library's buffer: together about
// 0.3 ms per small write-and-read round trip, as measured on Linux.
constexpr Nanos kMicroframe = 125 * kMicrosecond;

// Bulk payload rate: about 40 MB/s, what an FT2232H sustains in practice (the bus's own ceiling
// is about 53 MB/s).
constexpr double kBulkNanosPerByte = 25.0;

// Calls that stay inside the library and the driver (queue status, time-outs, versions) cost a
// few microseconds; a caller that spins on FT_GetQueueStatus therefore spins about 25 times per
// microframe. FT_Read of bytes already received is a copy out of the driver's buffer.
constexpr Nanos kQueryCall = 5 * kMicrosecond;
constexpr Nanos kHostCall = 2 * kMicrosecond;

// Opening a channel claims the interface and sets the chip's defaults through a handful of
// control requests; building the device list reads each device's descriptors.
constexpr Nanos kOpenCall = 5 * kMillisecond;
constexpr Nanos kCloseCall = 1 * kMillisecond;
constexpr Nanos kListCallBase = 500 * kMicrosecond;
constexpr Nanos kListCallPerDevice = 200 * kMicrosecond;

// FT_Read and FT_Write with a time-out of 0 wait for ever on hardware. When the bytes cannot come
// (nothing the chip holds or will clock can supply them) the simulation waits this long instead
// and returns what it has, so that a faulty caller fails instead of hanging its test.
constexpr Nanos kForeverStandIn = 1 * kSecond;

// The chip's latency timer starts at 16 ms; FT_SetLatencyTimer changes it.
constexpr Nanos kDefaultLatency = 16 * kMillisecond;

// The FT2232H holds 4 KiB per channel and direction; USB packets are 512 bytes, of which the chip
// spends 2 on its modem status, leaving 510 for data.
constexpr std::uint32_t kChipBufferBytes = 4096;
constexpr std::uint32_t kPacketBytes = 512;
constexpr std::uint32_t kPacketPayload = 510;
constexpr std::uint32_t kDefaultInTransferSize = 4096;

// The first microframe boundary strictly after t.
inline Nanos nextMicroframe(Nanos t) {
    return (t / kMicroframe + 1) * kMicroframe;
}
// The first microframe boundary at or after t.
inline Nanos microframeAtOrAfter(Nanos t) {
    return (t + kMicroframe - 1) / kMicroframe * kMicroframe;
}

inline Nanos bulkTime(std::uint64_t bytes) {
    return static_cast<Nanos>(static_cast<double>(bytes) * kBulkNanosPerByte + 0.5);
}

// A control request's set-up stage goes in the next microframe; the chip acts on it when it
// arrives, and the status stage ends at the microframe after.
inline Nanos controlArrival(Nanos now) {
    return microframeAtOrAfter(now) + bulkTime(8);
}

} // namespace ftsim
