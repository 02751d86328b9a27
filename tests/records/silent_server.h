// A listener of the test's own on the loopback that takes connections and never answers: the
// kernel completes each connection and nobody reads from it, as a server that hangs would.
#pragma once

#include <string>

class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when no listener could be set up.
    int port() const { return listening; }
    // A PostgreSQL address for it, with this password.
    std::string address(const std::string& password) const;

  private:
    int socket = -1;
    int listening = 0;
};
