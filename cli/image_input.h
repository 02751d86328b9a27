// The image a program or verify run writes or compares, read from its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageInput {
    std::string format = "raw";
    std::vector<std::uint8_t> bytes;
    std::string design, part; // from a .bit header, else empty
};

// false with error set to one line that names the file and what is wrong: missing, a folder,
// empty, or larger than flashSize.
bool loadImageInput(const std::string& path, std::uint32_t flashSize, ImageInput& image,
                    std::string& error);
