// The IN side of one opened interface, as FTDI's driver keeps it: a thread of its own that always
// has a bulk-in request pending, so that the chip's packets are taken as soon as it sends them
// (a chip whose buffer the host does not empty holds its answers back), the two status bytes of
// each packet stripped, the data kept in a receive buffer that reads and queue queries answer
// from. Data arriving signals the caller's event, as FTDI's Linux library does.
#pragma once

#include "d2xx_api.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct ftdi_context;
struct libusb_transfer;

namespace ftdibackend {

// The structure FT_SetEventNotification takes on Linux, as FTDI's library documents it.
struct EventHandle {
    pthread_cond_t eCondVar;
    pthread_mutex_t eMutex;
    int iVar;
};

class InReader {
  public:
    // Starts reading at once; the context must stay open until stop().
    explicit InReader(ftdi_context* context);
    ~InReader();
    InReader(const InReader&) = delete;
    InReader& operator=(const InReader&) = delete;

    // The pending request cancelled, the thread ended and the request let go, so that the context
    // may close.
    void stop();

    // Waits until count bytes are there, the device has gone or the deadline passed (none: until
    // they came or the device went); then takes what is there, up to count.
    std::size_t take(std::uint8_t* bytes, std::size_t count,
                     const std::chrono::steady_clock::time_point* deadline);
    std::size_t buffered();
    void dropReceived();

    // While held (purge, reset, a new transfer size), no request is pending and none is made.
    class Pause {
      public:
        explicit Pause(InReader& reader) : reader_(reader) { reader_.pause(1); }
        ~Pause() { reader_.pause(-1); }
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

      private:
        InReader& reader_;
    };
    // FT_StopInTask / FT_RestartInTask.
    void stopInTask(bool stopped);
    void setEvent(EventHandle* event);

    // The device was found gone: by the reader, or by a caller that saw a request fail.
    void lose();
    bool lost() const { return lost_; }

  private:
    void run();
    bool mayRead() const { return running_ && !lost_ && pauses_ == 0 && !inTaskStopped_; }
    // One bulk-in request, from its submission until it ended; false when it could not be made.
    bool readOnce();
    void takeIn(const std::uint8_t* data, std::size_t length);
    void ended(int status, std::size_t length);
    void pause(int change);
    void settle(std::unique_lock<std::mutex>& hold);
    void cancelPending();
    void signal();
    static void onDone(libusb_transfer* transfer);

    ftdi_context* context_;
    libusb_transfer* transfer_;
    std::vector<std::uint8_t> packets_;
    int done_ = 0; // libusb takes the flag as a plain int

    std::mutex lock_;
    std::condition_variable changed_;
    bool running_ = true;
    bool pending_ = false;
    int pauses_ = 0;
    bool inTaskStopped_ = false;
    std::atomic<bool> lost_{false};
    std::vector<std::uint8_t> received_;
    std::size_t consumed_ = 0;

    std::atomic<EventHandle*> event_{nullptr};
    std::atomic<bool> signalling_{false};

    std::thread thread_;
};

} // namespace ftdibackend
