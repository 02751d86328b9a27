#include "read_faults.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

extern "C" ssize_t __real_read(int descriptor, void* buffer, size_t count);
extern "C" ssize_t __wrap_read(int descriptor, void* buffer, size_t count);

namespace read_faults {
namespace {

// The tests that arm it read on one thread.
struct Armed {
    bool on = false;
    dev_t device = 0;
    ino_t inode = 0;
    Plan plan;
    std::size_t delivered = 0;
    int failedReads = 0;
} armed;

bool isArmedFile(int descriptor) {
    struct stat found {};
    return armed.on && fstat(descriptor, &found) == 0 && found.st_dev == armed.device &&
           found.st_ino == armed.inode;
}

} // namespace

bool arm(const std::string& path, const Plan& plan) {
    struct stat found {};
    if (stat(path.c_str(), &found) != 0)
        return false;
    armed = Armed{true, found.st_dev, found.st_ino, plan, 0, 0};
    return true;
}

void disarm() {
    armed = Armed{};
}

std::size_t delivered() {
    return armed.delivered;
}

int failedReads() {
    return armed.failedReads;
}

} // namespace read_faults

extern "C" ssize_t __wrap_read(int descriptor, void* buffer, size_t count) {
    using read_faults::armed;
    if (!read_faults::isArmedFile(descriptor))
        return __real_read(descriptor, buffer, count);
    if (armed.delivered >= armed.plan.failAfter) {
        ++armed.failedReads;
        errno = armed.plan.error;
        return -1;
    }
    const std::size_t allowed =
        std::min({count, armed.plan.mostPerCall, armed.plan.failAfter - armed.delivered});
    const ssize_t got = __real_read(descriptor, buffer, allowed);
    if (got > 0)
        armed.delivered += static_cast<std::size_t>(got);
    return got;
}
