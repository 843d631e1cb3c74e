// The service manager's end of its notification socket, for tests: an AF_UNIX datagram socket
// bound to a path or to an abstract name, read with a bound on every wait.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

class Manager_Socket {
  public:
    // `name` as NOTIFY_SOCKET gives it: "/path" or "@abstract".
    explicit Manager_Socket(const std::string &name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (name[0] == '@') {
            std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        } else {
            std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        }
        bound_ = bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Manager_Socket() { close(fd_); }
    Manager_Socket(const Manager_Socket &) = delete;
    Manager_Socket &operator=(const Manager_Socket &) = delete;
    bool bound() const { return bound_; }
    // The next datagram, waiting at most five seconds; none after that.
    std::optional<std::string> receive() {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // Every datagram already waiting, without waiting for more.
    std::vector<std::string> take_waiting() {
        std::vector<std::string> taken;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            taken.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return taken;
    }
    // True when nothing is waiting.
    bool empty() {
        char byte = 0;
        return recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};
