// Faults in the reads of one file, for the programs linked with this library: every read() call
// of their own code goes through it (the link wraps the symbol), and reads of the armed file, known
// by its device and inode, deliver and fail as the plan says. Other files read as usual.
#pragma once

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

namespace read_faults {

struct Plan {
    // Once this many bytes of the file have been delivered, every further read fails.
    std::size_t failAfter = std::numeric_limits<std::size_t>::max();
    int error = EIO;
    // No call delivers more than this, as a slow or networked file system may.
    std::size_t mostPerCall = std::numeric_limits<std::size_t>::max();
};

// False when the file cannot be found.
bool arm(const std::string& path, const Plan& plan);
void disarm();

// Bytes of the armed file delivered and failed read calls since it was armed.
std::size_t delivered();
int failedReads();

} // namespace read_faults
