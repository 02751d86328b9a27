/*
 * Binds a TCP socket to a loopback port the kernel picks and leaves its connections unaccepted.
 * The port is recorded once every setup step has succeeded, and address() builds on it.
 */
#include "silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer() {
    // The member named socket hides the function here, hence the leading colons.
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Enough room for every connection a test makes, none of them ever taken.
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(socket, 128) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        listening = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
    close(socket);
}

std::string SilentServer::address(const std::string& password) const {
    return "postgresql://qa:" + password + "@127.0.0.1:" + std::to_string(listening) + "/line";
}
