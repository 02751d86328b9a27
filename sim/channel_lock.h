// FTDI's library refuses to open a channel that another process holds. A module whose flash lives
// in a file is shared by every process that names the file, so each of its channels is claimed
// with a lock of its own on that file: a byte-range lock past the array's end, one byte per
// channel, of the open file description on Linux (channel_lock_posix.cpp), of the file handle on
// Windows (channel_lock_windows.cpp). The system lets it go when the holder closes the channel or
// dies, so a crashed run never leaves a channel locked, and no file is left beside the flash's.
#pragma once

#include <string>

namespace ftsim {

class ChannelLock {
  public:
    ChannelLock() = default;
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;
    ~ChannelLock() { release(); }

    // Channel index of the module whose flash is kept in the file at flashPath. False when
    // another process holds it; a file that cannot be opened claims nothing and refuses nothing,
    // as the flash's own use of it would have failed first.
    bool claim(const std::string& flashPath, int index);
    void release();

  private:
#ifdef _WIN32
    void* file_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace ftsim
