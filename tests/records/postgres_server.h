// A PostgreSQL server of the test's own: a cluster made in a temporary folder, reached through a
// unix socket there only, stopped and removed at the end. initdb and postgres refuse to run as
// root, so as root they run as nobody, the folder theirs.
#pragma once

#include <string>
#include <sys/types.h>

class PostgresServer {
  public:
    // With a password, every connection must give it; without, none is asked for.
    explicit PostgresServer(std::string password = "");
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Makes the cluster (once) and starts the server; false with the reason in problem().
    bool start();
    // A fast shutdown: clients are cut off, the data kept for the next start.
    void stop();
    bool running() const { return server > 0; }

    // postgresql:///postgres?host=FOLDER&user=... : what --record takes, without a password.
    std::string address() const;
    const std::string& problem() const { return why; }

  private:
    bool initialise();
    bool waitUntilReady();
    pid_t spawn(const std::string& program, const std::string& arguments, const std::string& log);

    std::string folder;
    std::string password;
    std::string why;
    bool initialised = false;
    pid_t server = -1;
};
