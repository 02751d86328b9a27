#include "channel_lock.h"

#include <windows.h>

namespace ftsim {

namespace {

// The byte per channel that a holder locks: past the largest part's array, so that the lock
// covers none of the contents (and no view of the file maps it).
constexpr DWORD kLockedAt = DWORD{1} << 30;

} // namespace

bool ChannelLock::claim(const std::string& flashPath, int index) {
    release();
    const HANDLE file = CreateFileA(flashPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return true;
    }
    OVERLAPPED range{};
    range.Offset = kLockedAt + static_cast<DWORD>(index);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const bool heldElsewhere = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(file);
        return !heldElsewhere;
    }
    file_ = file;
    return true;
}

void ChannelLock::release() {
    if (file_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(file_)); // the lock goes with the handle
        file_ = nullptr;
    }
}

} // namespace ftsim
