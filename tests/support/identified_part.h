// The part-table entry that identification bytes name, for tests that drive a part by its bytes.
#pragma once

#include "part_table.h"

#include <algorithm>
#include <initializer_list>

inline flash::Part identifiedPart(std::initializer_list<std::uint8_t> bytes) {
    flash::Identification read;
    std::copy(bytes.begin(), bytes.end(), read.bytes);
    read.length = static_cast<std::uint32_t>(bytes.size());
    return flash::findPart(read).value();
}
