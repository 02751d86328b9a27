// Writes what the build makes from the command line's table: the manual page from its template,
// or the bash completion.
#include "command_documents.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool written(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file.flush());
}

int usage() {
    std::cerr << "usage: tavikflash_texts manual TEMPLATE PAGE | completion SCRIPT\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "completion" && argc == 3)
        return written(argv[2], bashCompletion()) ? 0 : 1;
    if (what != "manual" || argc != 4)
        return usage();
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream page;
    page << file.rdbuf();
    std::string missing;
    const std::string made = manualPage(page.str(), missing);
    if (!missing.empty()) {
        std::cerr << argv[2] << ": no line " << missing << "\n";
        return 1;
    }
    return written(argv[3], made) ? 0 : 1;
}
