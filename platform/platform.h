// The operating-system layer: library loading, file reading and the image block's memory.
// Linux is the platform built and tested here; the Windows branch keeps the same interface.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif

using LibraryHandle = void*;
using Symbol = void (*)();

// FTDI's D2XX library under the platform's own name.
const NativeChar* d2xxLibraryName();

// The open-source USB backend's library at its fixed place beside the running program (the
// installed layout's private library folder, which the build tree mirrors); empty where the
// platform has none. Never a path from the environment: a library must not come from a place
// that someone else can write.
std::basic_string<NativeChar> libftdiBackendPath();

// Loads a library by file name from the system's trusted locations only (never the current
// directory); null when it cannot be loaded. A loaded library is never unloaded.
LibraryHandle loadLibrary(const NativeChar* name);

// Looks up an exported entry point by its 8-bit name; null when absent.
Symbol findSymbol(LibraryHandle library, const char* name);

// Large zero-filled memory whose pages are only backed once touched; null when unavailable.
void* reserveZeroedMemory(std::size_t size);
void releaseMemory(void* block, std::size_t size);
// Gives the block's pages back to the system: it stays reserved and usable, but what it held is
// no longer kept (Linux reads it as zero again).
void discardMemory(void* block, std::size_t size);

// Writes data as the whole content of the file at path: first under a name of its own beside it,
// then, once everything is on the disk, renamed over path. Readers of path see the old file or the
// new one, never a part; nothing is left behind on failure. 0, or the system's error code.
int replaceFile(const NativeChar* path, const void* data, std::size_t size);

// A file opened for reading; closed when the object goes.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // 0, or the operating system's error code. Others may write the file meanwhile, not read it,
    // where the platform has share modes. Only a regular file is opened: a directory, a device, a
    // pipe or a socket is refused at once, without waiting for anything at the other end.
    int open(const NativeChar* path);

    // Reads from the current position until the end of the file or `capacity` bytes, whichever
    // comes first; a short read is not taken as the end. 0 or the system's error code; `delivered`
    // holds the count stored either way.
    int read(void* buffer, std::size_t capacity, std::size_t& delivered);

    void close();

  private:
#ifdef _WIN32
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
};

} // namespace platform
