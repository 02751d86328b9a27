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

} // namespace

int replaceFile(const NativeChar* path, const void* data, std::size_t size) {
    const std::wstring partial =
        std::wstring(path) + L".partial-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD error = writeAll(file, static_cast<const unsigned char*>(data), size);
    if (error == 0 && !FlushFileBuffers(file))
        error = GetLastError();
    CloseHandle(file);
    if (error == 0 &&
        !MoveFileExW(partial.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error != 0)
        DeleteFileW(partial.c_str());
    return static_cast<int>(error);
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

} // namespace platform
