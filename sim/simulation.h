// The simulated bench: the FTDI devices attached, their channels, the one flash, the virtual clock
// and everything a test can inject or read back. One instance per process, guarded by one mutex.
#pragma once

#include "caller_time.h"
#include "d2xx/d2xx_api.h"
#include "flash.h"
#include "mpsse.h"
#include "timing.h"
#include "usb_in.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ftsim {

enum class Entry {
#define FTSIM_ENTRY_ENUM(name, parameters) name,
    D2XX_ENTRY_POINTS(FTSIM_ENTRY_ENUM)
#undef FTSIM_ENTRY_ENUM
};
constexpr int kEntryCount = D2XX_ENTRY_POINT_COUNT;
const char* entryName(Entry entry);
int entryByName(const char* name); // -1 when no entry point has that name

constexpr std::size_t kDescriptionBytes = 64;
constexpr std::size_t kSerialBytes = 16;

// One channel as the D2XX list shows it, with the chip's state behind it.
struct Channel {
    Channel() : mpsse(in) {}

    std::array<char, kDescriptionBytes> description{};
    std::array<char, kSerialBytes> serial{};
    FT_DWORD locationId = 0;
    int unit = 0; // channels of one physical device share a unit

    bool open = false;
    bool vanished = false;
    std::uintptr_t handle = 0;
    Nanos readTimeout = 0;
    Nanos writeTimeout = 0;

    UsbIn in;
    Mpsse mpsse;
};

struct CallFault {
    int entry; // -1: counted over all entry points
    std::uint64_t nth;
    bool everyLater;
    FT_STATUS status;
};

struct CountedLimit {
    std::uint64_t nth;
    std::uint32_t limit;
};

class Simulation {
  public:
    static Simulation& instance();

    std::mutex mutex;

    void reset();
    void applyEnvironment();

    // Devices.
    void setDevices(const std::vector<std::string>& descriptions);
    void setDescriptionBytes(int position, const char* bytes, std::size_t length);
    void setFlashPosition(int position);
    std::vector<std::unique_ptr<Channel>>& channels() { return channels_; }
    Channel* byHandle(FT_HANDLE handle);
    Channel* attached(int index);   // index-th channel still plugged in
    Channel* configured(int index); // index-th channel of the list as configured, or null
    FT_HANDLE openChannel(Channel& channel);
    void closeChannel(Channel& channel);

    // The device list as FT_CreateDeviceInfoList last built it.
    bool listBuilt = false;
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    void buildList();

    Flash flash;
    Nanos now = 0;

    // Counts the resets, so that each thread's record starts afresh after one.
    std::uint64_t generation = 0;
    ClockReturn lastReturn;
    // Moves the clock on by the time the calling thread spent away since the last return, at the
    // pace's speed when pacing.
    void catchUp(const CallerThread& thread, WallClock::time_point entry);

    // Faults.
    std::vector<CallFault> callFaults;
    std::vector<CountedLimit> shortWrites;
    std::vector<CountedLimit> shortReads;
    std::uint64_t vanishFrom = 0;
    int dataInHeld = -1;
    void holdDataIn(int level);
    // Counts the call and applies the faults due; FT_OK or the injected status.
    FT_STATUS countCall(Entry entry);
    std::uint32_t limitFor(std::vector<CountedLimit>& limits, std::uint64_t count,
                           std::uint32_t asked) const;

    // Read back.
    struct Counters {
        std::uint64_t calls = 0;
        std::uint64_t writes = 0;
        std::uint64_t reads = 0;
        std::uint64_t bytesWritten = 0;
        std::uint64_t bytesRead = 0;
    } counters;
    std::array<std::uint64_t, kEntryCount> callsPerEntry{};
    std::uint64_t serialClockNanos() const;
    std::uint64_t badCommands() const;

    bool tracing = false;
    std::vector<std::string> trace;

    // Pacing: the wall-clock moment the caller should return at, if any.
    void setPace(double speed);
    bool pacing() const { return paceSpeed_ > 0; }
    std::optional<std::chrono::steady_clock::time_point> paceTarget();

  private:
    Simulation();
    void attachFlash();
    void retireChannels();

    std::vector<std::unique_ptr<Channel>> channels_;
    std::vector<int> channelOfHandle_; // handle value - 1 -> channel position, -1 once closed
    int flashPosition_ = 0;
    // What channels counted before the device list was replaced.
    std::uint64_t retiredSerialClock_ = 0;
    std::uint64_t retiredBadCommands_ = 0;
    std::uint64_t total(std::uint64_t (Mpsse::*counter)() const, std::uint64_t retired) const;

    double paceSpeed_ = 0;
    std::chrono::steady_clock::time_point paceWallStart_{};
    Nanos paceModelStart_ = 0;
};

} // namespace ftsim
