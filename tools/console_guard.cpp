/*
 * Judges the Host and Origin headers of a request and the class of an address by string and bit
 * tests that share no state, so several HTTP workers can call them at once.
 */
#include "console_guard.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace drv::tools {

bool host_allowed(std::string_view host) {
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    std::string lower(name);
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "localhost") {
        return true;
    }
    in_addr parsed{};
    return !lower.empty() && inet_pton(AF_INET, lower.c_str(), &parsed) == 1;
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    return !host.empty() && origin.size() == scheme.size() + host.size() &&
           origin.substr(0, scheme.size()) == scheme && origin.substr(scheme.size()) == host;
}

bool is_loopback(unsigned address) {
    return (address >> 24) == 127u;
}

} // namespace drv::tools
