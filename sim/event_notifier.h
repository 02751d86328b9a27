// FT_SetEventNotification as FTDI's library offers it: the caller hands in an event of its own
// (receive_event.h), and the library signals it when received data comes in. The simulation's data
// comes at modelled times: the notifier signals, from a thread of its own, at the wall-clock moment
// the pace gives that time (at once when unpaced), and keeps each channel's last signal, from which
// the woken caller's clock goes on (caller_time.h).
#pragma once

#include "caller_time.h"
#include "d2xx/d2xx_api.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ftsim {

enum : FT_DWORD { kEventRxChar = 1, kEventModemStatus = 2, kEventLineStatus = 4 };

class EventNotifier {
  public:
    EventNotifier() = default;
    EventNotifier(const EventNotifier&) = delete;
    EventNotifier& operator=(const EventNotifier&) = delete;
    ~EventNotifier();

    // Starts the thread that signals, as FTDI's library has one per open channel: in the call
    // that asks for signals, whose return it would delay otherwise (by milliseconds under wine).
    void start();
    // One signal of key's event at the moment given, for data that comes into view at the
    // modelled time given, replacing any still due for key.
    void arm(const void* key, void* event, WallClock::time_point at, Nanos modelled);
    // The last signal given for key since it was armed first or disarmed last.
    std::optional<Signal> lastSignal(const void* key);
    // Whether a wait took a signal of key's since this was asked last, where the host tells
    // (receive_event.h); looks at the event only while a signal given is not known taken.
    std::optional<bool> signalTaken(const void* key);
    // No signal for key after this returns: waits for one being delivered, as FTDI's library
    // stops its thread on close.
    void disarm(const void* key);
    void disarmAll();
    // Drops what is due for key without waiting (a signal being delivered still arrives).
    void cancel(const void* key);

  private:
    struct Due {
        const void* key;
        void* event;
        WallClock::time_point at;
        Nanos modelled;
    };

    void startLocked();
    void run();
    // False, and nothing signalled, when the caller held its event throughout.
    bool deliver(const Due& due);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const void*, Due> due_;
    // The signals given on one key's event: the last, how many of them were fresh (the event was
    // not still set), and how many of those a wait was seen to take.
    struct Given {
        Signal last;
        void* event = nullptr;
        std::uint64_t fresh = 0;
        std::uint64_t seenTaken = 0;
    };
    // Written while the caller's event is held, so that a caller the signal woke finds it; held
    // while the event is looked at, so that two looks never meet.
    std::mutex signalsMutex_;
    std::map<const void*, Given> signals_;
    std::thread thread_;
    bool stopping_ = false;
    bool delivering_ = false;
    std::set<const void*> cancelledWhileDelivering_;
    // When the thread wakes by itself; min while it is not waiting.
    WallClock::time_point waitingUntil_ = WallClock::time_point::min();
};

} // namespace ftsim
