/*
 * Reads a whole file into memory as image bytes, and tells an empty or oversized file by the count
 * delivered.
 */
#include "image_input.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <new>

bool loadImageInput(const std::string& path, std::uint32_t flashSize, ImageInput& image,
                    std::string& error) {
    platform::InputFile file;
    int status = file.open(path.c_str());
    std::size_t delivered = 0;
    try {
        // One byte beyond the flash tells a file that is too large.
        image.bytes.resize(std::size_t{flashSize} + 1);
    } catch (const std::bad_alloc&) {
        status = ENOMEM;
    }
    if (status == 0)
        status = file.read(image.bytes.data(), image.bytes.size(), delivered);
    // Failures to open, allocate and read all end here with an errno value. image.bytes may then
    // still have its full flashSize + 1 bytes, so it counts only after true is returned.
    if (status != 0) {
        error = path + ": " + std::strerror(status);
        return false;
    }
    if (delivered == 0) {
        error = path + ": the file is empty";
        return false;
    }
    if (delivered > flashSize) {
        error = path + ": larger than the flash's " + std::to_string(flashSize) + " bytes";
        return false;
    }
    image.bytes.resize(delivered);
    image.bytes.shrink_to_fit();
    return true;
}
