// Text as a terminal shows it: one screen row per line, however long the line or whatever bytes
// it carries, so that a block redrawn in place can go back over exactly the rows it drew.
#pragma once

#include <cstdio>
#include <string>

struct ScreenSize {
    unsigned rows = 24;
    unsigned columns = 80;
};

// The terminal's size as the stream's terminal gives it; 24 by 80 when it gives none.
ScreenSize screenSize(std::FILE* stream);

// At most columns characters of text, each control character and each byte that is not UTF-8
// shown as '?', so that the line takes one row and moves the cursor nowhere else.
std::string screenLine(const std::string& text, unsigned columns);

// The text with its control characters and bytes that are not UTF-8 shown as '?': a line of its
// own, which may wrap but moves the cursor nowhere else.
std::string printableText(const std::string& text);
