// tavikflash run as a process, its standard output and error collected, with a time limit on
// every wait. Standard error can be a pseudo-terminal, as in an interactive shell.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

using Environment = std::map<std::string, std::string>;

struct ToolRun {
    int exitStatus = -1; // 128 + the signal for a process a signal ended
    std::string out;
    std::string err;
    bool timedOut = false;
    double seconds = 0;
};

class ToolProcess {
  public:
    ToolProcess(const std::vector<std::string>& arguments, const Environment& environment,
                bool errorOnTerminal = false);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits until standard error holds text; false when the process ended or the limit passed
    // before.
    bool waitForError(const std::string& text, std::chrono::milliseconds limit);
    void sendSignal(int signal);
    // Waits for the end; a process still running at the limit is killed and marked timed out.
    ToolRun finish(std::chrono::milliseconds limit);

  private:
    // Reads what is there, waiting at most until the deadline; false once both streams ended.
    bool collect(std::chrono::steady_clock::time_point deadline);

    pid_t child = -1;
    int outFd = -1;
    int errFd = -1;
    ToolRun run;
    std::chrono::steady_clock::time_point started;
};

ToolRun runTool(const std::vector<std::string>& arguments, const Environment& environment,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
