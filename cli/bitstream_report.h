// What a configuration image says about itself, as lines for a terminal and as JSON: for
// `inspect` on a file and for `info` on the flash's MultiBoot layout.
#pragma once

#include "bitstream.h"
#include "multiboot.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct ReportLine {
    std::string label;
    std::string text;
};

// The image's own facts; address is where its first byte goes in the flash.
std::vector<ReportLine> bitstreamLines(const image::BitstreamInfo& info, std::uint32_t address);
nlohmann::json bitstreamJson(const image::BitstreamInfo& info, std::uint32_t address);

// "golden image at 0 (XC7K325T) starts 0x00800000, where an image for the same device sits" and
// the like.
std::vector<ReportLine> layoutLines(const image::FlashLayout& layout);
nlohmann::json layoutJson(const image::FlashLayout& layout);

// The lines with their labels in one column.
void printLines(const std::vector<ReportLine>& lines, const std::string& indent = "");
