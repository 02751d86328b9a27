/*
 * Runs a program as a child process with exactly the environment given, gathers what it writes and
 * reports how it ended. The constructor forks and keeps the reading ends of its two output
 * streams. Both waiting for a text and finishing loop over collect, which appends to the same run,
 * so output read while waiting is still in the final result. Finishing reaps the child, so signals
 * have to be sent before it.
 */
#include "tool_process.h"

#include "patience.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> environmentLines(const Environment& environment) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : environment)
        lines.push_back(name + "=" + value);
    return lines;
}

// The pointers borrow the strings' own storage, so texts must stay alive and unchanged until
// execve has read them; the null ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& arguments, const Environment& environment,
                         bool errorOnTerminal) {
    started = std::chrono::steady_clock::now();
    int outPipe[2];
    int errEnds[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (errorOnTerminal ? openpty(&errEnds[0], &errEnds[1], nullptr, nullptr, nullptr) != 0
                        : pipe2(errEnds, O_CLOEXEC) != 0)
        return;
    // openpty takes no close-on-exec flag, so it is set here.
    for (int fd : errEnds)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp = environmentLines(environment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envpPointers = pointers(envp);
    child = fork();
    if (child == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errEnds[1], STDERR_FILENO);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        execve(argvPointers[0], argvPointers.data(), envpPointers.data());
        _exit(127);
    }
    // While the parent held a writing end, reading would never come to the end of the stream.
    close(outPipe[1]);
    close(errEnds[1]);
    outFd = outPipe[0];
    errFd = errEnds[0];
}

ToolProcess::~ToolProcess() {
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (int fd : {outFd, errFd})
        if (fd >= 0)
            close(fd);
}

// Returns whether a stream is still open, which is also the answer when the wait runs out, so
// callers check the clock themselves. poll skips the negative descriptor of a stream already
// closed.
bool ToolProcess::collect(std::chrono::steady_clock::time_point deadline) {
    pollfd watched[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (outFd < 0 && errFd < 0)
        return false;
    // A negative timeout would make poll wait forever, so a passed deadline counts as 0.
    if (poll(watched, 2, static_cast<int>(std::max<long long>(0, left.count()))) <= 0)
        return true;
    int* fds[2] = {&outFd, &errFd};
    std::string* texts[2] = {&run.out, &run.err};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || watched[i].revents == 0)
            continue;
        char buffer[65536];
        const ssize_t got = read(*fds[i], buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // A pseudo-terminal whose other end closed reports EIO.
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return outFd >= 0 || errFd >= 0;
}

bool ToolProcess::waitForError(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit * PATIENCE;
    while (run.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || !collect(deadline))
            return false;
    }
    return true;
}

void ToolProcess::sendSignal(int signal) {
    if (child > 0)
        kill(child, signal);
}

ToolRun ToolProcess::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit * PATIENCE;
    // Output is drained before the wait for the exit, since a child blocked on a full pipe would
    // never end.
    while (std::chrono::steady_clock::now() < deadline && collect(deadline)) {
    }
    int status = 0;
    pid_t ended = waitpid(child, &status, WNOHANG);
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
        ended = waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        run.timedOut = true;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Keeps the destructor and sendSignal off a process number that the system may give out again.
    child = -1;
    // An exit code stays as it is; death by signal 9 gives 128 + 9 = 137.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

ToolRun runTool(const std::vector<std::string>& arguments, const Environment& environment,
                std::chrono::milliseconds limit) {
    ToolProcess process(arguments, environment);
    return process.finish(limit);
}
