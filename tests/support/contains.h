// Whether a program's output holds a text: the tests look for the words a line must have rather
// than for the whole line where the rest may change.
#pragma once

#include <string>

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
