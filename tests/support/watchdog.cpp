// Runs one test with the time limit that fits it, and makes a test that hangs explain itself:
//
//   watchdog [--prefix PREFIX] [--name NAME] -- COMMAND [ARGUMENT...]
//
// The limit is looked up by the test's name (NAME, or PREFIX followed by the GoogleTest filter the
// command is given) in the table of limits (time_limits.txt) for the build. A test that
// runs past it, or ends but leaves processes running that would hold ctest's output pipe open,
// has a stack of each of its processes written to standard error before they are killed. As a
// child subreaper the watchdog also keeps the processes whose parents have ended.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long processes a finished test left behind may take to end on their own.
constexpr auto LEFT_BEHIND_GRACE = 10s;
// How long one process's stacks may take to be written.
constexpr auto STACK_LIMIT = 60s;

struct Invocation {
    std::string name;
    char** command = nullptr;
};

int usage() {
    std::fprintf(stderr,
                 "usage: watchdog [--prefix PREFIX] [--name NAME] -- COMMAND [ARGUMENT...]\n");
    return 2;
}

std::string gtestFilter(char** command) {
    constexpr const char* FLAG = "--gtest_filter=";
    for (char** argument = command; *argument != nullptr; ++argument) {
        if (std::strncmp(*argument, FLAG, std::strlen(FLAG)) == 0) {
            return *argument + std::strlen(FLAG);
        }
    }
    return {};
}

bool parse(int argc, char** argv, Invocation& invocation) {
    std::string prefix;
    int next = 1;
    for (; next + 1 < argc && std::strcmp(argv[next], "--") != 0; next += 2) {
        if (std::strcmp(argv[next], "--prefix") == 0) {
            prefix = argv[next + 1];
        } else if (std::strcmp(argv[next], "--name") == 0) {
            invocation.name = argv[next + 1];
        } else {
            return false;
        }
    }
    if (next >= argc || std::strcmp(argv[next], "--") != 0 || next + 1 >= argc) {
        return false;
    }
    invocation.command = argv + next + 1;
    if (invocation.name.empty()) {
        invocation.name = prefix + gtestFilter(invocation.command);
    }
    return true;
}

// The first pattern of the table that matches the name gives the limit: its first number in the
// normal build, its second under the sanitizers. Lines starting with # are comments. Zero when no
// pattern matches.
std::chrono::seconds limitFor(const std::string& name) {
    std::ifstream table(TIME_LIMITS);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string pattern;
        long seconds[2] = {};
        if (line.empty() || line[0] == '#' || !(fields >> pattern >> seconds[0] >> seconds[1])) {
            continue;
        }
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
            return std::chrono::seconds(seconds[SANITIZED]);
        }
    }
    return 0s;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> parentOf;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return parentOf;
    }
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command's name, in parentheses, may hold blanks and parentheses itself.
        const std::size_t nameEnd = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (nameEnd != std::string::npos &&
            std::sscanf(stat.c_str() + nameEnd + 1, " %c %d", &state, &parent) == 2) {
            parentOf[pid] = parent;
        }
    }
    closedir(proc);
    return parentOf;
}

// This process's descendants, parents before their children.
std::vector<pid_t> descendants() {
    const std::map<pid_t, pid_t> parentOf = parents();
    std::vector<pid_t> found{getpid()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : parentOf) {
            if (parent == found[i]) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

// Runs a helper with its output on standard error, and waits for it within the limit.
void runForStack(const std::vector<std::string>& arguments) {
    const pid_t helper = fork();
    if (helper == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "watchdog: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    const auto deadline = Clock::now() + STACK_LIMIT;
    while (helper > 0 && waitpid(helper, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
            std::fprintf(stderr, "watchdog: %s took longer than %llds\n", arguments[0].c_str(),
                         static_cast<long long>(STACK_LIMIT.count()));
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string commandLineOf(pid_t pid) {
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) {
        c = c == '\0' ? ' ' : c;
    }
    return line;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n");
    return first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

std::string statusField(pid_t pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return trimmed(line.substr(field.size() + 1));
        }
    }
    return {};
}

void writeStacks(const std::vector<pid_t>& processes) {
    for (const pid_t pid : processes) {
        const std::string id = std::to_string(pid);
        std::fprintf(stderr, "\nwatchdog: process %d (parent %s), %s, waiting in %s: %s\n", pid,
                     statusField(pid, "PPid").c_str(), statusField(pid, "State").c_str(),
                     trimmed(readFile("/proc/" + id + "/wchan")).c_str(),
                     trimmed(commandLineOf(pid)).c_str());
        std::fflush(stderr);
        runForStack({"gdb", "-p", id, "-batch", "-nx", "-q", "-ex", "set pagination off", "-ex",
                     "thread apply all bt 40"});
    }
}

void killAll(const std::vector<pid_t>& processes) {
    for (const pid_t pid : processes) {
        kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int exitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start(char** command) {
    const pid_t test = fork();
    if (test == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(command[0], command);
        std::fprintf(stderr, "watchdog: %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    return test;
}

// Reaps whatever has ended; true once the test itself has, its status then set.
bool reap(pid_t test, int& status) {
    bool ended = false;
    int reaped = 0;
    for (pid_t pid; (pid = waitpid(-1, &reaped, WNOHANG)) > 0;) {
        if (pid == test) {
            status = reaped;
            ended = true;
        }
    }
    return ended;
}

int stopHanging(const Invocation& invocation, const char* what, int status) {
    const std::vector<pid_t> processes = descendants();
    std::fprintf(stderr, "\nwatchdog: %s %s; the stacks of its %zu processes follow\n",
                 invocation.name.c_str(), what, processes.size());
    writeStacks(processes);
    killAll(processes);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Invocation invocation;
    if (!parse(argc, argv, invocation)) {
        return usage();
    }
    const auto limit = limitFor(invocation.name);
    if (limit == 0s) {
        std::fprintf(stderr, "watchdog: no time limit for %s in %s\n", invocation.name.c_str(),
                     TIME_LIMITS);
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t test = start(invocation.command);
    if (test < 0) {
        std::perror("watchdog: fork");
        return 1;
    }
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (!reap(test, status)) {
        if (Clock::now() > deadline) {
            const std::string what =
                "ran past its limit of " + std::to_string(limit.count()) + " s";
            return stopHanging(invocation, what.c_str(), 124);
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto graceEnd = Clock::now() + LEFT_BEHIND_GRACE;
    while (!descendants().empty()) {
        if (Clock::now() > graceEnd) {
            const int failed = exitStatusOf(status) != 0 ? exitStatusOf(status) : 1;
            return stopHanging(invocation, "ended but left processes running", failed);
        }
        reap(test, status);
        std::this_thread::sleep_for(50ms);
    }
    return exitStatusOf(status);
}
