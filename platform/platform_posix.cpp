#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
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

std::string libraryError() {
    const char* text = dlerror();
    return text != nullptr ? text : "";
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

// Where a path ends up once its symbolic links are followed; the last one may name nothing yet.
int followLinks(std::string path, std::string& target) {
    constexpr int MOST_LINKS = 40; // as the kernel allows
    for (int hop = 0; hop < MOST_LINKS; ++hop) {
        struct stat found {};
        if (::lstat(path.c_str(), &found) != 0 || !S_ISLNK(found.st_mode)) {
            target = path;
            return 0;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return errno;
        link.resize(static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path =
            link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return ELOOP;
}

// A new file beside target, its permissions those of the file it replaces.
int createPartial(const std::string& target, const struct stat* replaced, std::string& partial,
                  int& descriptor) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = target.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        const std::string candidate = partialName(name, attempt);
        if (candidate.empty())
            return EEXIST;
        if (candidate == name)
            continue;
        descriptor = ::open((folder + candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            replaced != nullptr ? replaced->st_mode & 07777 : 0666);
        if (descriptor >= 0) {
            partial = folder + candidate;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

int OutputFile::open(const NativeChar* path) {
    discard();
    if (std::string(path) == "-") {
        descriptor = STDOUT_FILENO;
        return 0;
    }
    struct stat found {};
    const bool exists = ::stat(path, &found) == 0;
    if (!exists && errno != ENOENT)
        return errno;
    if (exists && S_ISDIR(found.st_mode))
        return EISDIR;
    // Opened through the path as it is: a link such as /dev/stdout leads to no name of its own.
    if (exists && !S_ISREG(found.st_mode)) {
        descriptor = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        ownDescriptor = descriptor >= 0;
        return ownDescriptor ? 0 : errno;
    }
    int error = followLinks(path, target);
    if (error != 0)
        return error;
    // Renaming over a file needs only the folder's permission: the file's own is asked too.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return errno;
    error = createPartial(target, exists ? &found : nullptr, partial, descriptor);
    ownDescriptor = error == 0;
    return error;
}

int OutputFile::commit(const void* data, std::size_t size) {
    int error = writeAll(descriptor, static_cast<const unsigned char*>(data), size);
    if (!partial.empty()) {
        if (error == 0 && ::fsync(descriptor) != 0)
            error = errno;
        if (::close(descriptor) != 0 && error == 0)
            error = errno;
        ownDescriptor = false;
        if (error == 0 && std::rename(partial.c_str(), target.c_str()) != 0)
            error = errno;
        if (error == 0)
            partial.clear();
    }
    discard();
    return error;
}

void OutputFile::discard() {
    if (ownDescriptor)
        ::close(descriptor);
    if (!partial.empty())
        ::unlink(partial.c_str());
    descriptor = -1;
    ownDescriptor = false;
    partial.clear();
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

// The condition variable runs on the monotonic clock, so that a change of the system's time
// neither cuts a wait short nor stretches it.
ReceiveEvent::ReceiveEvent() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&shared.condition, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&shared.mutex, nullptr);
}

ReceiveEvent::~ReceiveEvent() {
    pthread_cond_destroy(&shared.condition);
    pthread_mutex_destroy(&shared.mutex);
}

void* ReceiveEvent::libraryArgument() {
    return &shared;
}

void ReceiveEvent::hold() {
    pthread_mutex_lock(&shared.mutex);
}

void ReceiveEvent::letGo() {
    pthread_mutex_unlock(&shared.mutex);
}

bool ReceiveEvent::waitForSignal(std::chrono::microseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds =
        deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return pthread_cond_timedwait(&shared.condition, &shared.mutex, &deadline) == 0;
}

std::string nativeText(const std::string& text) {
    return text;
}

std::string utf8Text(const std::string& text) {
    return text;
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string errorText(int code) {
    return std::strerror(code);
}

bool isMissingFile(int code) {
    return code == ENOENT;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}

std::tm utcCalendar(std::time_t time) {
    std::tm fields{};
    gmtime_r(&time, &fields);
    return fields;
}

std::string stateHome() {
    if (const std::string state = environment("XDG_STATE_HOME"); !state.empty())
        return state;
    if (const std::string home = environment("HOME"); !home.empty())
        return home + "/.local/state";
    return {};
}

void makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700); // an existing folder is as good
    ::mkdir(path.c_str(), 0700);
}

int syncFolder(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    const int error = ::fsync(descriptor) == 0 ? 0 : errno;
    ::close(descriptor);
    return error;
}

std::FILE* openForWriting(const std::string& path, int& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    error = file != nullptr ? 0 : errno;
    return file;
}

bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

int removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return errno == ENOENT ? 0 : errno;
    return 0;
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

TerminalSize terminalSize(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return {};
    return {size.ws_row, size.ws_col};
}

bool enableTerminalSequences(std::FILE* stream) {
    return isTerminal(stream);
}

namespace {

// Where the handler reports a request: set once, before the handlers are installed.
void (*stopRequest)() = nullptr;

extern "C" void onStopSignal(int) {
    stopRequest();
}

} // namespace

void onStopRequest(void (*request)()) {
    stopRequest = request;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace platform
