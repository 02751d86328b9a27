// The program's threads behind the requests through the emulated bus. umockdev's preload library
// carries each ioctl over a socket of the device node's open and waits for the answer in a
// receive on it, so that while a request is being answered, the thread that made it is the one of
// the client's process blocked in a receive on that socket. It is found by the kernel's account
// of its threads (/proc/PID/task/TID/syscall), and its scheduler's figures (schedstat) then tell
// how the time between its requests went: running, sleeping, or waiting for a processor that the
// host gave to others.
#pragma once

#include "caller_time.h"
#include "schedule_file.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ftsim {

using UsbClient = const void*;

class HostThreads {
  public:
    // The requesting thread of the client's request being answered now: its identity (for a
    // record of its own), its figures and where to read them again until the next request;
    // empty while it cannot be told.
    struct Requester {
        pid_t tid = 0;
        Schedule schedule;
        const ScheduleFile* file = nullptr;
    };
    std::optional<Requester> requester(UsbClient client);
    // The client closed the node.
    void forget(UsbClient client);

  private:
    struct Thread {
        pid_t tid = 0;
        std::unique_ptr<ScheduleFile> schedule;
        int syscall = -1; // the open /proc/PID/task/TID/syscall
        ~Thread();
    };
    struct Client {
        pid_t pid = 0;    // 0 until told
        long socket = -1; // the descriptor the client's process has for the node
        std::vector<std::unique_ptr<Thread>> threads;
        WallClock::time_point retryAt{};
    };

    static std::unique_ptr<Thread> openThread(pid_t pid, pid_t tid);

    bool learn(Client& client);
    Thread* waitingThread(Client& client);

    std::map<UsbClient, Client> clients_;
};

} // namespace ftsim
