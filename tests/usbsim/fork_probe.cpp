// Run under usbsim: forks while another thread holds umockdev's path lock, as GLib's dconf worker
// did when it autolaunched a session bus beside a thread in umockdev's wrappers. Exits 0 when the
// child could still open a file, 1 when it hung there.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;

int childOpensAFile() {
    const int fd = open("/dev/null", O_RDONLY);
    return fd >= 0 && close(fd) == 0 ? 0 : 1;
}

// The child's exit status, or -1 when it had not ended within the limit (it is killed then).
int waitForChild(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main() {
    auto* pathLock = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, "trap_path_lock"));
    if (pathLock == nullptr) {
        std::fprintf(stderr, "fork_probe: umockdev's path lock not found (run it under usbsim)\n");
        return 2;
    }
    std::atomic<bool> held{false};
    std::thread holder([&] {
        pthread_mutex_lock(pathLock);
        held = true;
        std::this_thread::sleep_for(200ms);
        pthread_mutex_unlock(pathLock);
    });
    while (!held) {
        std::this_thread::yield();
    }
    const pid_t child = fork();
    if (child == 0) {
        _exit(childOpensAFile());
    }
    const int status = child < 0 ? -2 : waitForChild(child, std::chrono::seconds(20));
    holder.join();
    if (status == -1) {
        std::fprintf(stderr, "fork_probe: the child hung at its first open\n");
        return 1;
    }
    return status == 0 ? 0 : 1;
}
