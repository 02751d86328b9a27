/*
 * Maps a file into memory through the Win32 API and supplies the small error-text, folder and path
 * helpers that go with it. MappedFile::map opens or creates the file, makes a mapping of the
 * wanted size and keeps only the view, which sync and unmap then work on. Its failures come back
 * as GetLastError codes, with 0 for success, and errorText turns such a code into words.
 */
#include "files.h"

#include <windows.h>

namespace ftsim {

namespace {

// The handle goes when the object does.
struct OwnedHandle {
    HANDLE handle;
    ~OwnedHandle() {
        // CreateFileA reports failure as INVALID_HANDLE_VALUE but CreateFileMappingA as null, so
        // both are left unclosed.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

bool absolute(const std::string& path) {
    const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    return rooted || drive;
}

} // namespace

// Other processes may open, map and lock the file meanwhile (channel_lock.h); a mapping of a
// larger size than the file grows it with zeros.
int MappedFile::map(const char* path, std::size_t size, std::size_t& oldSize) {
    // The old view goes first, so a call that fails below leaves nothing mapped.
    unmap();
    const OwnedHandle file{CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file.handle, &length)) {
        return static_cast<int>(GetLastError());
    }
    // Read before the mapping can grow the file, so the caller can tell old bytes from new ones; a
    // file just created gives 0.
    oldSize = static_cast<std::size_t>(length.QuadPart);
    const auto wanted = static_cast<std::uint64_t>(size);
    const OwnedHandle mapping{CreateFileMappingA(file.handle, nullptr, PAGE_READWRITE,
                                                 static_cast<DWORD>(wanted >> 32),
                                                 static_cast<DWORD>(wanted), nullptr)};
    if (mapping.handle == nullptr) {
        return static_cast<int>(GetLastError());
    }
    void* view = MapViewOfFile(mapping.handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) {
        // The return value is computed before the handles' destructors run, so CloseHandle cannot
        // overwrite the error code.
        return static_cast<int>(GetLastError());
    }
    view_ = view; // the view keeps the mapping and the file
    size_ = size;
    return 0;
}

void MappedFile::sync() {
    if (view_ != nullptr) {
        FlushViewOfFile(view_, size_);
    }
}

void MappedFile::unmap() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
}

std::string errorText(int error) {
    char text[256];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                       sizeof text, nullptr);
    std::string message(text, length);
    // System messages end in a full stop and a line break. A failed lookup gives length 0, hence
    // an empty message and the numeric text below.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return !message.empty() ? message : "Windows error " + std::to_string(error);
}

void makeFolder(const char* path) {
    CreateDirectoryA(path, nullptr);
}

std::string whereStarted(const std::string& path) {
    if (path.empty() || absolute(path)) {
        return path;
    }
    char folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof folder, folder);
    // When the buffer is too small the call returns the size it needs, which fails the second
    // test, and the path stays relative.
    return length > 0 && length < sizeof folder ? std::string(folder, length) + "\\" + path : path;
}

} // namespace ftsim
