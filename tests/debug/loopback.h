// A TCP client of the simulator's ports on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A connected socket, or -1.
inline int connect_loopback(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port of "127.0.0.1:PORT" or "tcp:PORT".
inline unsigned port_of(const std::string& where) {
    return static_cast<unsigned>(std::stoul(where.substr(where.rfind(':') + 1)));
}
