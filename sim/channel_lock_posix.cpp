#include "channel_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ftsim {

namespace {

// The byte per channel that a holder locks: past the largest part's array, so that the lock
// covers none of the contents.
constexpr off_t kLockedAt = off_t{1} << 30;

} // namespace

bool ChannelLock::claim(const std::string& flashPath, int index) {
    release();
    const int fd = ::open(flashPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kLockedAt + index;
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        const bool heldElsewhere = errno == EAGAIN || errno == EACCES;
        ::close(fd);
        return !heldElsewhere;
    }
    fd_ = fd;
    return true;
}

void ChannelLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // the lock goes with the last descriptor of its open file description
        fd_ = -1;
    }
}

} // namespace ftsim
