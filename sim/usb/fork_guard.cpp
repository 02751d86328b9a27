// Preloaded by usbsim behind umockdev's library. Debian's umockdev (0.17) guards its path and
// ioctl tables with two global mutexes and registers no fork handler: when one thread forks while
// another is inside one of umockdev's wrappers (GLib autolaunching a session bus from its dconf
// worker, say), the child starts with the mutex held by a thread it does not have and hangs at its
// first open, with every signal but SIGKILL blocked. Holding both mutexes across every fork, as
// later umockdev does itself, hands the child a consistent, unlocked pair.
#include <dlfcn.h>
#include <pthread.h>

namespace {

// The ioctl lock first: only umockdev's ioctl emulation could reach a path wrapper while holding
// its lock; the path wrappers take no other lock.
constexpr const char* kLockNames[] = {"ioctl_lock", "trap_path_lock"};
constexpr int kLockCount = sizeof kLockNames / sizeof kLockNames[0];

pthread_mutex_t* locks[kLockCount] = {};

void lockAll() {
    for (pthread_mutex_t* lock : locks) {
        if (lock != nullptr) {
            pthread_mutex_lock(lock);
        }
    }
}

void unlockAll() {
    for (int i = kLockCount - 1; i >= 0; --i) {
        if (locks[i] != nullptr) {
            pthread_mutex_unlock(locks[i]);
        }
    }
}

// A umockdev that keeps its locks to itself, or none at all, leaves nothing to guard.
__attribute__((constructor)) void guardUmockdevLocksAcrossFork() {
    bool found = false;
    for (int i = 0; i < kLockCount; ++i) {
        locks[i] = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, kLockNames[i]));
        found = found || locks[i] != nullptr;
    }
    if (found) {
        pthread_atfork(lockAll, unlockAll, unlockAll);
    }
}

} // namespace
