#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A folder cannot hold an image; a device, pipe or socket may hold the open or a read for as long
// as nothing comes from its other end.
int refusalOf(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// 0 for a regular file, else the refusal or fstat's error.
int regularFileStatus(int descriptor) {
    struct stat found {};
    if (::fstat(descriptor, &found) != 0)
        return errno;
    return S_ISREG(found.st_mode) ? 0 : refusalOf(found.st_mode);
}

} // namespace

const NativeChar* d2xxLibraryName() {
    return "libftd2xx.so";
}

std::string libftdiBackendPath() {
    char program[4096];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0)
        return {};
    const std::string path(program, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + FLASHTOOL_LIBFTDI_BACKEND_FROM_PROGRAMS;
}

LibraryHandle loadLibrary(const NativeChar* name) {
    // A bare name makes the dynamic loader use its normal search (LD_LIBRARY_PATH, the cache,
    // the system folders), which never includes the current directory; a path is taken as it is.
    // An empty name would give the program itself.
    if (name == nullptr || *name == '\0')
        return nullptr;
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

Symbol findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<Symbol>(dlsym(library, name));
}

void* reserveZeroedMemory(std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void releaseMemory(void* block, std::size_t size) {
    if (block != nullptr)
        munmap(block, size);
}

void discardMemory(void* block, std::size_t size) {
    if (block != nullptr)
        madvise(block, size, MADV_DONTNEED);
}

namespace {

int writeAll(int descriptor, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(descriptor, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

} // namespace

int replaceFile(const NativeChar* path, const void* data, std::size_t size) {
    const std::string partial = std::string(path) + ".partial-" + std::to_string(::getpid());
    const int descriptor = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return errno;
    int error = writeAll(descriptor, static_cast<const unsigned char*>(data), size);
    if (error == 0 && ::fsync(descriptor) != 0)
        error = errno;
    if (::close(descriptor) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(partial.c_str(), path) != 0)
        error = errno;
    if (error != 0)
        ::unlink(partial.c_str());
    return error;
}

InputFile::~InputFile() {
    close();
}

int InputFile::open(const NativeChar* path) {
    close();
    // Looked at before the open, which on a device may already act on it.
    struct stat found {};
    if (::stat(path, &found) != 0)
        return errno;
    if (!S_ISREG(found.st_mode))
        return refusalOf(found.st_mode);
    // Should the path have become a FIFO meanwhile, the open still returns at once.
    const int opened = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0)
        return errno;
    const int status = regularFileStatus(opened);
    if (status != 0) {
        ::close(opened);
        return status;
    }
    descriptor = opened;
    return 0;
}

int InputFile::read(void* buffer, std::size_t capacity, std::size_t& delivered) {
    delivered = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (delivered < capacity) {
        ssize_t got = ::read(descriptor, bytes + delivered, capacity - delivered);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        delivered += static_cast<std::size_t>(got);
    }
    return 0;
}

void InputFile::close() {
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace platform
