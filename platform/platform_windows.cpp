#include "platform.h"

#include <windows.h>

#include <string>

namespace platform {

const NativeChar* d2xxLibraryName() {
    return L"Ftd2xx.dll";
}

std::wstring libftdiBackendPath() {
    return {};
}

LibraryHandle loadLibrary(const NativeChar* name) {
    // Only the application's folder and the system folder: a library planted in the current
    // directory or on PATH must not be loaded.
    return LoadLibraryExW(name, nullptr,
                          LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::string libraryError() {
    const DWORD error = GetLastError();
    return error != 0 ? "Windows error " + std::to_string(error) : std::string();
}

Symbol findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<Symbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* reserveZeroedMemory(std::size_t size) {
    // Committed pages are zero and only get physical memory when first touched.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseMemory(void* block, std::size_t) {
    if (block != nullptr)
        VirtualFree(block, 0, MEM_RELEASE);
}

void discardMemory(void* block, std::size_t size) {
    if (block == nullptr)
        return;
    // Reset pages are dropped instead of paged out; unlocking takes them out of the working set.
    VirtualAlloc(block, size, MEM_RESET, PAGE_READWRITE);
    VirtualUnlock(block, size);
}

namespace {

DWORD writeAll(HANDLE file, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD request = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD put = 0;
        if (!WriteFile(file, bytes, request, &put, nullptr))
            return GetLastError();
        bytes += put;
        size -= put;
    }
    return 0;
}

HANDLE createPartial(const std::wstring& target, std::wstring& partial) {
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
    const std::wstring name = target.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        const std::wstring candidate = partialName(name, attempt);
        if (candidate.empty()) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (candidate == name)
            continue;
        HANDLE file = CreateFileW((folder + candidate).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            partial = folder + candidate;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

int OutputFile::open(const NativeChar* path) {
    discard();
    target = path;
    if (target == L"-") {
        handle = GetStdHandle(STD_OUTPUT_HANDLE);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE
                   ? 0
                   : static_cast<int>(GetLastError());
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_DIRECTORY;
    const bool device =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
    HANDLE file = device ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr)
                         : createPartial(target, partial);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    handle = file;
    ownHandle = true;
    return 0;
}

int OutputFile::commit(const void* data, std::size_t size) {
    HANDLE file = static_cast<HANDLE>(handle);
    DWORD error = writeAll(file, static_cast<const unsigned char*>(data), size);
    if (!partial.empty()) {
        if (error == 0 && !FlushFileBuffers(file))
            error = GetLastError();
        CloseHandle(file);
        ownHandle = false;
        if (error == 0 && !MoveFileExW(partial.c_str(), target.c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            error = GetLastError();
        if (error == 0)
            partial.clear();
    }
    discard();
    return static_cast<int>(error);
}

void OutputFile::discard() {
    if (ownHandle)
        CloseHandle(static_cast<HANDLE>(handle));
    if (!partial.empty())
        DeleteFileW(partial.c_str());
    handle = nullptr;
    ownHandle = false;
    partial.clear();
}

InputFile::~InputFile() {
    close();
}

int InputFile::open(const NativeChar* path) {
    close();
    // Looked at before the open, which on a device may already act on it.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return static_cast<int>(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_DIRECTORY;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return ERROR_BAD_FILE_TYPE;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    // A pipe or a console would hold a read for as long as nothing comes from its other end.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return ERROR_BAD_FILE_TYPE;
    }
    handle = file;
    return 0;
}

int InputFile::read(void* buffer, std::size_t capacity, std::size_t& delivered) {
    delivered = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (delivered < capacity) {
        const std::size_t remaining = capacity - delivered;
        const DWORD request = remaining > 0x40000000u ? 0x40000000u : static_cast<DWORD>(remaining);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle), bytes + delivered, request, &got, nullptr))
            return static_cast<int>(GetLastError());
        if (got == 0)
            break;
        delivered += got;
    }
    return 0;
}

void InputFile::close() {
    if (handle != nullptr)
        CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
}

// An auto-reset event: each signal ends one wait, and a signal that came before the wait ends it
// at once.
ReceiveEvent::ReceiveEvent() : event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

ReceiveEvent::~ReceiveEvent() {
    if (event != nullptr)
        CloseHandle(static_cast<HANDLE>(event));
}

void* ReceiveEvent::libraryArgument() {
    return event;
}

void ReceiveEvent::hold() {}

void ReceiveEvent::letGo() {}

bool ReceiveEvent::waitForSignal(std::chrono::microseconds limit) {
    const auto milliseconds = static_cast<DWORD>((limit.count() + 999) / 1000);
    return event != nullptr &&
           WaitForSingleObject(static_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0;
}

} // namespace platform
