// FT_SetEventNotification as FTDI's Linux library offers it: the caller hands in an event
// structure of its own (a condition variable, its mutex and an int), and the library signals the
// condition variable when received data comes in. The simulation's data comes at modelled times;
// a caller blocked on its condition variable makes no calls, so its clock moves only by the wall
// time it spends away. The notifier therefore signals at the wall-clock moment at which that time
// brings the received data into view, from a thread of its own.
#pragma once

#include "caller_time.h"
#include "d2xx/d2xx_api.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace ftsim {

// The structure the caller passes, as FTDI's Linux library documents it.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

enum : FT_DWORD { kEventRxChar = 1, kEventModemStatus = 2, kEventLineStatus = 4 };

class EventNotifier {
  public:
    EventNotifier() = default;
    EventNotifier(const EventNotifier&) = delete;
    EventNotifier& operator=(const EventNotifier&) = delete;
    ~EventNotifier();

    // One signal for key's handle at the moment given, replacing any still due for key.
    void arm(const void* key, EventHandle* handle, WallClock::time_point at);
    // No signal for key after this returns: waits for one being delivered (with the caller's
    // mutex), as FTDI's library stops its thread on close.
    void disarm(const void* key);
    void disarmAll();
    // Drops what is due for key without waiting (a signal being delivered still arrives).
    void cancel(const void* key);

  private:
    struct Due {
        EventHandle* handle;
        WallClock::time_point at;
    };

    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const void*, Due> due_;
    std::thread thread_;
    bool stopping_ = false;
    bool delivering_ = false;
};

} // namespace ftsim
