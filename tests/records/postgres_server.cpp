#include "postgres_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* USER = "tavik";
constexpr auto START_LIMIT = std::chrono::seconds(60);
constexpr auto STOP_LIMIT = std::chrono::seconds(30);

// waitpid with a limit; false when the process is still there at the end.
bool reap(pid_t child, std::chrono::seconds limit, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ended = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &ended, WNOHANG) == child) {
            if (status != nullptr)
                *status = ended;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

PostgresServer::PostgresServer(std::string password) : password(std::move(password)) {
    char name[] = "/tmp/tavikflash-pg-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return;
    folder = name;
    if (geteuid() == 0)
        if (const passwd* nobody = getpwnam("nobody"))
            (void)!chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
}

PostgresServer::~PostgresServer() {
    stop();
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// The program from PostgreSQL's folder, as nobody when this is root.
pid_t PostgresServer::spawn(const std::string& program, const std::string& arguments,
                            const std::string& log) {
    const std::string command =
        std::string(geteuid() == 0 ? "exec setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                   : "exec ") +
        POSTGRES_BIN "/" + program + " " + arguments;
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, STDIN_FILENO);
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

bool PostgresServer::initialise() {
    if (initialised)
        return true;
    if (folder.empty()) {
        why = "no temporary folder";
        return false;
    }
    std::string authentication = "-A trust";
    if (!password.empty()) {
        std::ofstream(folder + "/password") << password << "\n";
        authentication = "-A scram-sha-256 --pwfile=" + folder + "/password";
    }
    const pid_t initdb = spawn("initdb",
                               "-D data -U " + std::string(USER) + " " + authentication +
                                   " -E UTF8 --locale=C --no-sync",
                               folder + "/initdb.log");
    int status = 0;
    if (initdb < 0 || !reap(initdb, START_LIMIT, &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why = "initdb failed; see " + folder + "/initdb.log";
        return false;
    }
    initialised = true;
    return true;
}

bool PostgresServer::start() {
    if (running())
        return true;
    if (!initialise())
        return false;
    // No TCP at all: the socket in the folder is the only way in.
    server =
        spawn("postgres",
              "-D data -k " + folder + " -c listen_addresses= -c fsync=off -c max_connections=40",
              folder + "/server.log");
    if (server > 0 && waitUntilReady())
        return true;
    why = "the server did not start; see " + folder + "/server.log";
    stop();
    return false;
}

bool PostgresServer::waitUntilReady() {
    // A ping needs no password: the server answers it before asking for one.
    const std::string conninfo = "host=" + folder + " user=" + USER + " dbname=postgres";
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (PQping(conninfo.c_str()) == PQPING_OK)
            return true;
        if (waitpid(server, nullptr, WNOHANG) == server) {
            server = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PostgresServer::stop() {
    if (server <= 0)
        return;
    kill(server, SIGINT);
    if (!reap(server, STOP_LIMIT)) {
        kill(server, SIGKILL);
        reap(server, STOP_LIMIT);
    }
    server = -1;
}

std::string PostgresServer::address() const {
    return "postgresql:///postgres?host=" + folder + "&user=" + USER;
}
