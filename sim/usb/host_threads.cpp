#include "host_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ftsim {

namespace {

constexpr long kNotReceiving = -1;
constexpr auto kRetryAfter = std::chrono::milliseconds(5);
constexpr long kGone = -2;
constexpr long kBetweenCalls = -3;

std::string taskFolder(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
}

// The calls the preload library makes on the socket around a request: the thread may still be
// sending it, or be on its way to the receive, when the handler begins.
bool onSocket(long number) {
    return number == SYS_read || number == SYS_recvfrom || number == SYS_recvmsg ||
           number == SYS_write || number == SYS_sendto || number == SYS_sendmsg;
}

// The descriptor the thread is in a call on ("NUMBER 0xFD ..."), kBetweenCalls while it runs or
// waits for a processor outside any call, kNotReceiving while it is in another call, kGone once it
// has ended.
long receivingOn(int syscallFile) {
    char text[256];
    const ssize_t length = ::pread(syscallFile, text, sizeof text - 1, 0);
    if (length <= 0) {
        return kGone;
    }
    text[length] = '\0';
    long number = -1;
    unsigned long long descriptor = 0;
    if (std::strncmp(text, "running", 7) == 0 ||
        (std::sscanf(text, "%ld", &number) == 1 && number == -1)) {
        return kBetweenCalls;
    }
    if (std::sscanf(text, "%ld %llx", &number, &descriptor) != 2 || !onSocket(number)) {
        return kNotReceiving;
    }
    return static_cast<long>(descriptor);
}

bool isSocket(pid_t pid, long descriptor) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
    char target[64];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 && std::strncmp(target, "socket:", 7) == 0;
}

// The numbered entries of a /proc folder.
std::vector<long> numbersIn(const std::string& folder) {
    std::vector<long> numbers;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0') {
                numbers.push_back(number);
            }
        }
        ::closedir(dir);
    }
    return numbers;
}

// This process and those at the other end of its sockets: the programs that may hold the bus's
// nodes open (umockdev's sockets among them).
std::vector<pid_t> possibleClients() {
    std::vector<pid_t> pids{::getpid()};
    for (const long descriptor : numbersIn("/proc/self/fd")) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) ==
                0 &&
            peer.pid > 0 && std::find(pids.begin(), pids.end(), peer.pid) == pids.end()) {
            pids.push_back(peer.pid);
        }
    }
    return pids;
}

pid_t ownThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

} // namespace

HostThreads::Thread::~Thread() {
    if (syscall >= 0) {
        ::close(syscall);
    }
}

std::unique_ptr<HostThreads::Thread> HostThreads::openThread(pid_t pid, pid_t tid) {
    auto thread = std::make_unique<HostThreads::Thread>();
    thread->tid = tid;
    thread->syscall = ::open((taskFolder(pid, tid) + "syscall").c_str(), O_RDONLY | O_CLOEXEC);
    thread->schedule = std::make_unique<ScheduleFile>(taskFolder(pid, tid) + "schedstat");
    return thread;
}

// The client's process and descriptor, told when exactly one thread of the possible clients waits
// in a receive on a socket (a program whose threads make requests on several nodes at once is
// told at a request where only one does).
bool HostThreads::learn(Client& client) {
    const pid_t self = ::getpid();
    const pid_t handler = ownThread();
    struct Waiting {
        pid_t pid;
        long socket;
        std::unique_ptr<Thread> thread;
    };
    std::vector<Waiting> waiting;
    for (const pid_t pid : possibleClients()) {
        for (const long tid : numbersIn("/proc/" + std::to_string(pid) + "/task")) {
            if (pid == self && tid == handler) {
                continue;
            }
            auto thread = openThread(pid, static_cast<pid_t>(tid));
            const long descriptor = thread->syscall >= 0 ? receivingOn(thread->syscall) : kGone;
            if (descriptor >= 0 && isSocket(pid, descriptor)) {
                waiting.push_back({pid, descriptor, std::move(thread)});
            }
        }
    }
    if (waiting.size() != 1) {
        return false;
    }
    client.pid = waiting.front().pid;
    client.socket = waiting.front().socket;
    client.threads.push_back(std::move(waiting.front().thread));
    return true;
}

// The last thread to make a request that is between calls is taken to be on its way to the
// receive, when no known thread is at the socket.
HostThreads::Thread* HostThreads::waitingThread(Client& client) {
    auto& threads = client.threads;
    Thread* onItsWay = nullptr;
    for (auto thread = threads.begin(); thread != threads.end();) {
        const long descriptor = receivingOn((*thread)->syscall);
        if (descriptor == client.socket) {
            std::rotate(threads.begin(), thread, thread + 1);
            return threads.front().get();
        }
        if (descriptor == kBetweenCalls && onItsWay == nullptr) {
            onItsWay = thread->get();
        }
        thread = descriptor == kGone ? threads.erase(thread) : thread + 1;
    }
    if (onItsWay != nullptr) {
        return onItsWay;
    }
    for (const long tid : numbersIn("/proc/" + std::to_string(client.pid) + "/task")) {
        const bool known = std::any_of(threads.begin(), threads.end(),
                                       [&](const auto& thread) { return thread->tid == tid; });
        if (known) {
            continue;
        }
        auto thread = openThread(client.pid, static_cast<pid_t>(tid));
        if (thread->syscall >= 0 && receivingOn(thread->syscall) == client.socket) {
            threads.push_back(std::move(thread));
            return threads.back().get();
        }
    }
    return nullptr;
}

std::optional<HostThreads::Requester> HostThreads::requester(UsbClient key) {
    Client& client = clients_[key];
    if (client.pid == 0) {
        // Looking costs a walk through /proc: after a miss, not again for a while.
        const auto now = WallClock::now();
        if (now < client.retryAt) {
            return std::nullopt;
        }
        if (!learn(client)) {
            client.retryAt = now + kRetryAfter;
            return std::nullopt;
        }
    }
    const Thread* thread = waitingThread(client);
    const auto schedule = thread != nullptr ? thread->schedule->read() : std::nullopt;
    if (!schedule) {
        return std::nullopt;
    }
    return Requester{thread->tid, *schedule, thread->schedule.get()};
}

void HostThreads::forget(UsbClient client) {
    clients_.erase(client);
}

} // namespace ftsim
