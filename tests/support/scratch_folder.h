// A folder of its own under /tmp for a test or a benchmark, removed with all it holds when the
// object goes: tests that run at once never share a file, and none is left behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

class ScratchFolder {
  public:
    // prefix: the start of the folder's name, telling whose it is.
    explicit ScratchFolder(const std::string& prefix) : path(made(prefix)) {}
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

    const std::string path;

  private:
    // Nothing a test or a benchmark does goes on without its folder.
    static std::string made(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror(("mkdtemp " + pattern).c_str());
            std::abort();
        }
        return pattern;
    }
};
