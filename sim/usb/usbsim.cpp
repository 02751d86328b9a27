// usbsim: runs a command against the simulated modules plugged into an emulated USB bus.
//
//   usbsim [--deny SERIAL]... [--unbound SERIAL]... [--] COMMAND [ARGUMENT...]
//
// The modules are the simulation's, configured by the FTSIM_ environment as for the D2XX door
// (ftsim.h); --deny makes a module's node refuse to open, --unbound plugs it in with no kernel
// driver on its interfaces; FTSIM_PLUG_CONTROL's lines unplug modules and plug them back while
// the command runs. The command runs with umockdev's preload library and sees only the emulated
// bus; this process plays the devices, announces their plugging, forwards the signals it is
// sent, writes the FTSIM_STATS figures once the command has ended, and exits as the command did.
// For tests, two more files are written then:
//   FTSIM_USB_TRACE=PATH   every USB request that reached a module, one a line, in order
//   FTSIM_USB_RECORD=PATH  what the command left each channel with (ftsim_usb_write_record)
#include "ftsim.h"
#include "ftsim_usb.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kForkGuard = "libftsim_fork_guard.so";

// Atomic, which also a signal handler may use: the handler runs on whichever thread has the
// signal unblocked.
std::atomic<pid_t> child{0};
std::atomic<int> pending{0}; // sent before the command started

void forward(int signal, siginfo_t* info, void*) {
    // A signal the terminal sent to the whole group reached the command already.
    if (info->si_code != SI_USER || info->si_pid == getpid()) {
        return;
    }
    if (const pid_t command = child; command > 0) {
        const int interrupted = errno; // the main thread's waitpid looks at it
        kill(command, signal);
        errno = interrupted;
    } else {
        pending = signal;
    }
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void forwardSignals() {
    struct sigaction action {};
    action.sa_sigaction = forward;
    // Not restarted: the wait for the command returns (and goes on), so that ThreadSanitizer,
    // which holds a signal back until the call it came in returns, forwards it at once too.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : kForwarded) {
        sigaction(signal, &action, nullptr);
    }
}

sigset_t forwardedSet() {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : kForwarded) {
        sigaddset(&forwarded, signal);
    }
    return forwarded;
}

// The bus's threads (umockdev's, the plug control's watcher) leave the forwarded signals to
// this one, which waits for the command.
int startBus() {
    const sigset_t forwarded = forwardedSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &forwarded, &before);
    const int error = ftsim_usb_start();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
}

// The command starts with the signals' own actions; one sent while it starts waits for them.
pid_t startCommand(char** command) {
    const sigset_t forwarded = forwardedSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t started = fork();
    if (started == 0) {
        for (const int signal : kForwarded) {
            std::signal(signal, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execvp(command[0], command);
        std::fprintf(stderr, "usbsim: %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    child = started;
    if (started > 0 && pending != 0) {
        kill(started, pending);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return started;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
#endif

// The fork guard (fork_guard.cpp) is built beside this program.
std::string forkGuard() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return {};
    }
    const std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + kForkGuard;
}

// umockdev's library and its fork guard behind whatever the command preloads already; a
// sanitizer's runtime, which must come first, ahead of them all.
std::string preloadList() {
    std::string list;
#if defined(__SANITIZE_ADDRESS__)
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) != 0 && info.dli_fname != nullptr) {
        list = info.dli_fname;
    }
#endif
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing) {
        list += (list.empty() ? "" : ":") + std::string(existing);
    }
    list += (list.empty() ? "" : ":") + std::string(kPreload);
    if (const std::string guard = forkGuard(); !guard.empty()) {
        list += ":" + guard;
    }
    return list;
}

bool preloaded() {
    const char* list = std::getenv("LD_PRELOAD");
    return list != nullptr && std::strstr(list, kPreload) != nullptr;
}

// umockdev describes the device of a uevent it sends through /sys, which only its preload
// library maps into the test bed: this process, which announces the plugging, runs with it too.
// It maps nothing until the bus is made, and the command inherits the list as it is.
int runPreloaded(char** argv) {
    setenv("LD_PRELOAD", preloadList().c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "usbsim: cannot start again with %s: %s\n", kPreload,
                 std::strerror(errno));
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: usbsim [--deny SERIAL]... [--unbound SERIAL]... [--] COMMAND "
                         "[ARGUMENT...]\n");
    return 2;
}

int moduleNamed(const char* serial) {
    const int module = ftsim_module_index(serial);
    if (module < 0) {
        std::fprintf(stderr, "usbsim: no module %s\n", serial);
    }
    return module;
}

void writeTrace(const char* path) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "usbsim: FTSIM_USB_TRACE %s: %s\n", path, std::strerror(errno));
        return;
    }
    for (std::size_t i = 0; i < ftsim_trace_length(); ++i) {
        std::fprintf(file, "%s\n", ftsim_trace_line(i));
    }
    std::fclose(file);
}

// The command's end, for tests.
void writeWhatWasLeft() {
    if (const char* path = std::getenv("FTSIM_USB_TRACE")) {
        writeTrace(path);
    }
    if (const char* path = std::getenv("FTSIM_USB_RECORD")) {
        if (const int error = ftsim_usb_write_record(path)) {
            std::fprintf(stderr, "usbsim: FTSIM_USB_RECORD %s: %s\n", path, std::strerror(error));
        }
    }
}

int exitLike(int status) {
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv) {
    if (!preloaded()) {
        return runPreloaded(argv);
    }
    std::vector<const char*> denied, unbound;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string option = argv[first];
        if (option == "--") {
            ++first;
            break;
        }
        if ((option != "--deny" && option != "--unbound") || first + 1 >= argc) {
            return usage();
        }
        (option == "--deny" ? denied : unbound).push_back(argv[++first]);
    }
    if (first >= argc) {
        return usage();
    }
    forwardSignals();
    ftsim_set_trace(std::getenv("FTSIM_USB_TRACE") != nullptr);
    if (startBus() != 0) {
        return 1;
    }
    for (const char* serial : unbound) {
        const int module = moduleNamed(serial);
        if (module < 0) {
            return 2;
        }
        ftsim_usb_bind_serial_driver(module, 0);
    }
    for (const char* serial : denied) {
        const int module = moduleNamed(serial);
        if (module < 0) {
            return 2;
        }
        if (const int error = ftsim_usb_deny_access(module)) {
            std::fprintf(stderr, "usbsim: --deny %s: %s\n", serial, std::strerror(error));
            return 1;
        }
    }
    startCommand(argv + first);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    writeWhatWasLeft();
    ftsim_usb_stop();
    return child < 0 ? 1 : exitLike(status);
}
