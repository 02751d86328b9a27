// The files and folders the simulation keeps, as each host has them: files_posix.cpp (mmap, the
// C library's folders and errno) and files_windows.cpp (file mappings, Win32 folders and error
// codes). Paths are the bytes the environment or a test gives, as the host's narrow calls take
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ftsim {

// A file's first bytes in memory, shared with every process that maps the same file.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { unmap(); }

    // Maps the first size bytes of the file at path, created when missing and grown with zeros
    // when shorter; oldSize is its length before. 0 or the system's error code.
    int map(const char* path, std::size_t size, std::size_t& oldSize);
    bool mapped() const { return view_ != nullptr; }
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(view_); }
    // Hands what changed to the file, for the processes that read it rather than map it.
    void sync();
    void unmap();

  private:
    void* view_ = nullptr;
    std::size_t size_ = 0;
};

// The system's text for an error code that MappedFile or a folder gave.
std::string errorText(int error);
// Creates the folder; one that exists is as good.
void makeFolder(const char* path);
// A relative path names a file in the folder the program was started in, even if it changes
// folder before it ends.
std::string whereStarted(const std::string& path);

} // namespace ftsim
