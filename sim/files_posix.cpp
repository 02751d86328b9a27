/*
 * Keeps a file in memory through a shared mmap whose descriptor is closed at once, so view_ alone
 * tells whether anything is mapped: map() drops the old view first and sets the new one only on
 * success, and sync() and unmap() do nothing while it is null.
 */
#include "files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftsim {

int MappedFile::map(const char* path, std::size_t size, std::size_t& oldSize) {
    unmap();
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    oldSize = static_cast<std::size_t>(info.st_size);
    // A file longer than size keeps its length; only its start is mapped.
    if (error == 0 && oldSize < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = errno;
    }
    void* view = MAP_FAILED;
    if (error == 0) {
        view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // errno is read before close(), which could change it.
        error = view == MAP_FAILED ? errno : 0;
    }
    ::close(fd); // the mapping keeps the file
    if (error == 0) {
        view_ = view;
        size_ = size;
    }
    return error;
}

void MappedFile::sync() {
    if (view_ != nullptr) {
        ::msync(view_, size_, MS_SYNC);
    }
}

void MappedFile::unmap() {
    if (view_ != nullptr) {
        ::munmap(view_, size_);
        view_ = nullptr;
    }
}

std::string errorText(int error) {
    return std::strerror(error);
}

void makeFolder(const char* path) {
    ::mkdir(path, 0755);
}

std::string whereStarted(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char folder[PATH_MAX];
    // If getcwd() fails, the path stays relative.
    return ::getcwd(folder, sizeof folder) != nullptr ? std::string(folder) + "/" + path : path;
}

} // namespace ftsim
